#include "link/server_link.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "console/console_note.h"
#include "console/refusal_text.h"
#include "platform/pipe.h"

pipe_handle server_pipe = invalid_pipe_handle;
std::mutex pipe_lock;

namespace {

// Set once, on the main thread, when the program begins to stop.
std::atomic<bool> link_stopping{false};

const char connect_failed_text[] = "Pipe connection failed.";
const char write_failed_text[] = "Write to pipe failed.";
const char read_failed_text[] = "Read from pipe failed.";
const char read_timed_out_text[] = "Read from pipe timed out.";

// Drops a connection that failed, so that the next exchange starts afresh,
// and puts the failure text in place of the reply. The console is told
// what the page cannot say: found where the caller knows it, else what the
// platform found. opened_now: the connection was opened for this exchange,
// so a server that closed it unread may be one that does not serve this
// user.
void fail_exchange(const char* text, char* reply, bool opened_now, const char* found = nullptr)
{
    char cause[256] = {};
    if (found != nullptr) {
        format_line(cause, sizeof cause, "%s", found);
    } else {
        word_pipe_failure(pipe_last_failure(opened_now), cause, sizeof cause);
    }
    char line[note_line_size] = {};
    format_line(line, sizeof line, "%.*s: %s", static_cast<int>(std::strlen(text) - 1), text, cause);
    say_why(note_subject::pipe, text, line);
    pipe_close(server_pipe);
    server_pipe = invalid_pipe_handle;
    std::memset(reply, 0, reply_buffer_size);
    std::memcpy(reply, text, std::strlen(text) + 1);
}

// The milliseconds left until deadline; zero once it has passed, as a
// negative time-out would mean no bound at all to the platform.
int ms_left(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// What the console calls each cause behind "Pipe connection failed.".
const char* cause_name(pipe_refusal_cause cause)
{
    switch (cause) {
    case pipe_refusal_cause::none: break;
    case pipe_refusal_cause::no_server: return "no server";
    case pipe_refusal_cause::wrong_type: return "not a pipe of the server's type";
    case pipe_refusal_cause::untrusted_peer: return "untrusted server";
    case pipe_refusal_cause::busy: return "server busy";
    case pipe_refusal_cause::access_denied: return "access denied";
    case pipe_refusal_cause::other: return "error";
    }
    return "error";
}

// The page says only "Pipe connection failed."; the console says which of
// its causes, each kind once until a submission is answered.
void say_why_refused(const pipe_refusal& refusal)
{
    char kind[note_kind_size] = {};
    format_line(kind, sizeof kind, "Pipe connection failed, %s", cause_name(refusal.cause));
    char detail[note_line_size] = {};
    word_refusal(refusal, server_pipe_path, detail, sizeof detail);
    char text[note_line_size] = {};
    format_line(text, sizeof text, "%s: %s", kind, detail);
    say_why(note_subject::pipe, kind, text);
}

// Opens the connection where none is kept. False, with the reply's text
// and the console's line, where the server refused it.
bool open_server_pipe(char* reply)
{
    pipe_refusal refusal{};
    server_pipe = pipe_connect(server_pipe_path, &refusal);
    if (server_pipe == invalid_pipe_handle) {
        say_why_refused(refusal);
        std::memcpy(reply, connect_failed_text, sizeof connect_failed_text);
        return false;
    }
    return true;
}

// A server that sent more than one message for an earlier request would
// otherwise have its extra one shown as this request's reply. One that
// keeps sending would have one shown all the same, and would hold the
// exchange: its connection is given up, the request unwritten.
bool drop_unasked_messages(char* reply, bool opened_now)
{
    if (pipe_discard_pending(server_pipe)) {
        return true;
    }
    char found[160] = {};
    format_line(found, sizeof found,
                "the server kept sending messages that were not asked for (more than %d, or for %d ms); "
                "the connection is closed unwritten",
                discard_limit_messages, discard_limit_ms);
    fail_exchange(write_failed_text, reply, opened_now, found);
    return false;
}

// Writes the request and waits for the server to take it, within the
// exchange's bound. False, with the failure in reply, where either failed.
bool hand_over_request(const char* request_text, char* reply, bool opened_now,
                       std::chrono::steady_clock::time_point deadline)
{
    const int bound_s = reply_timeout_ms / 1000;
    switch (pipe_write(server_pipe, request_text, std::strlen(request_text), reply_timeout_ms)) {
    case pipe_io_result::ok: break;
    case pipe_io_result::failed: fail_exchange(write_failed_text, reply, opened_now); return false;
    case pipe_io_result::timed_out: {
        char found[224] = {};
        format_line(found, sizeof found,
                    "timed out after %d s, as the server takes no requests off the pipe and it is full; the "
                    "connection is closed, so a reply to an earlier request is never shown for a later one",
                    bound_s);
        fail_exchange(write_failed_text, reply, opened_now, found);
        return false;
    }
    }
    if (pipe_flush(server_pipe, ms_left(deadline)) == pipe_io_result::timed_out) {
        char found[160] = {};
        format_line(
            found, sizeof found,
            "the server took no request off the pipe within %d s; the connection is closed, so a late "
            "reply is never shown",
            bound_s);
        fail_exchange(read_timed_out_text, reply, opened_now, found);
        return false;
    }
    return true;
}

// Takes the reply into reply, within the exchange's bound.
void take_reply(char* reply, bool opened_now, std::chrono::steady_clock::time_point deadline)
{
    std::size_t count = 0;
    switch (pipe_read(server_pipe, reply, reply_buffer_size - 1, &count, ms_left(deadline))) {
    case pipe_io_result::ok:
        reply[count] = '\0';
        // Only an answer ends the failures: a server that takes each new
        // connection and then closes it would otherwise have its cause said
        // on every submission.
        say_why_forget(note_subject::pipe);
        break;
    case pipe_io_result::failed: fail_exchange(read_failed_text, reply, opened_now); break;
    case pipe_io_result::timed_out: {
        char found[160] = {};
        format_line(found, sizeof found,
                    "no reply within %d s; the connection is closed, so a late one is never shown",
                    reply_timeout_ms / 1000);
        fail_exchange(read_timed_out_text, reply, opened_now, found);
        break;
    }
    }
}

} // namespace

void send_to_server(const char* request_text, char* reply)
{
    const std::lock_guard<std::mutex> hold(pipe_lock);
    std::memset(reply, 0, reply_buffer_size);
    if (link_stopping) {
        std::memcpy(reply, connect_failed_text, sizeof connect_failed_text);
        return;
    }
    const bool opened_now = server_pipe == invalid_pipe_handle;
    if ((opened_now && !open_server_pipe(reply)) || !drop_unasked_messages(reply, opened_now)) {
        return;
    }
    // One bound for the whole exchange, from the start of the write: a
    // server that takes no request off the pipe holds the write once its
    // queue is full, or the flush, as a silent one holds the read, and with
    // it every exchange queued behind this one and the stop. A step that
    // runs out drops the connection, so a late reply can never be shown for
    // a later request.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply_timeout_ms);
    if (hand_over_request(request_text, reply, opened_now, deadline)) {
        take_reply(reply, opened_now, deadline);
    }
}

void stop_server_link() { link_stopping = true; }

void close_server_pipe()
{
    if (server_pipe != invalid_pipe_handle) {
        pipe_close(server_pipe);
    }
}
