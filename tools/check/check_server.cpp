// kzr2-check-server: checks a running KZR-2 Server against the contract
// that the client relies on (docs/server-contract.md), as a user who will
// run the client. One line per check: "ok", "FAIL" or "note", what was
// seen, and for a failure the fix and where the contract says so. Exits 0
// when nothing failed, 1 when something did, 2 on a usage error.
//
// It sends nothing unless asked: --send TEXT makes the exchanges that the
// client makes, the text and then an empty request, and shows each reply,
// its length and time, and whether a second, unasked message followed.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "console/refusal_text.h"
#include "contract/contract.h"
#include "platform/console.h"
#include "platform/pipe.h"
#include "tools/check/check.h"

namespace {

const char contract_document[] = "server-contract.md";

// How long to wait for a message that nobody asked for.
constexpr int unasked_wait_ms = 200;

const char usage[] =
    "usage: kzr2-check-server [--send TEXT]\n"
    "  Checks the running KZR-2 Server against the contract that kzr2-client relies on\n"
    "  (server-contract.md). Run it as a user who runs the client; on Linux as root too,\n"
    "  which also connects as nobody. It sends nothing unless asked.\n"
    "  --send TEXT  also make exchanges as the client does: send TEXT (at most 255 bytes)\n"
    "               and show the reply, its length and time, and whether a second, unasked\n"
    "               message followed; where that passed, send an empty request on the same\n"
    "               connection (not on a byte-type pipe, which carries no empty message).\n"
    "               --send '' sends only the empty one (on a byte-type pipe, nothing: a note\n"
    "               says why). As root on Linux, nobody sends a request of the checker's\n"
    "               own (never TEXT), and a server not run as root must close that\n"
    "               connection unread.\n"
    "Exit status: 0 when no check failed, 1 when one did, 2 on a usage error.\n";

int failures = 0;

// Writes a finding's text, whose outside text was escaped where it was put
// in (escape_outside_text); a byte that slipped through is escaped here.
void write_text(const char* text)
{
    for (const char* c = text; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte > 0x7e) {
            std::printf("\\x%02x", byte);
        } else {
            std::putchar(byte);
        }
    }
}

// The bytes of a message from the server, escaped, in quotes.
void write_quoted(const char* bytes, std::size_t count)
{
    char shown[reply_limit * 4 + 1] = {};
    escape_outside_text(bytes, count, shown, sizeof shown);
    std::printf("\"%s\"", shown);
}

// "ok   NAME: SEEN" or "FAIL NAME: SEEN; fix: FIX (see "SECTION" in server-contract.md)".
void print_finding(check_verdict verdict, const char* name, const char* seen, const char* fix,
                   const char* section)
{
    const char* word = verdict == check_verdict::ok     ? "ok  "
                       : verdict == check_verdict::fail ? "FAIL"
                                                        : "note";
    std::printf("%s ", word);
    write_text(name);
    std::printf(": ");
    write_text(seen);
    if (verdict == check_verdict::fail) {
        ++failures;
        if (fix != nullptr) {
            std::printf("; fix: ");
            write_text(fix);
        }
        if (section != nullptr) {
            std::printf(" (see \"");
            write_text(section);
            std::printf("\" in %s)", contract_document);
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

const char exchange_section[] = "The exchange";
const char answer_fix[] = "answer each request with one reply, within 30 s";

// Milliseconds since started, and what is left of the client's bound.
double ms_since(std::chrono::steady_clock::time_point started)
{
    const auto spent = std::chrono::steady_clock::now() - started;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(spent).count()) / 1000.0;
}
int ms_left(std::chrono::steady_clock::time_point started)
{
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    return spent >= reply_timeout_ms ? 0 : reply_timeout_ms - static_cast<int>(spent);
}

// Where pipe still waits in the server's queue (only Linux can see it),
// reports that the server never accepted it, after failure, the client's
// text for what it saw, and gives true.
bool report_never_accepted(pipe_handle pipe, const char* name, const char* failure)
{
    if (check_pipe_accepted(server_pipe_path, pipe) != connection_acceptance::waiting) {
        return false;
    }
    char seen[384] = {};
    std::snprintf(seen, sizeof seen,
                  "%s: the connection still waited in the server's queue, never accepted, as the server "
                  "does not accept a connection while it serves another (a running client's, say)",
                  failure);
    print_finding(check_verdict::fail, name, seen, serving_fix, serving_section);
    return true;
}

// Reports the failure of a request's write, as written says it ended.
void report_write_failure(pipe_handle pipe, const char* name, pipe_io_result written, bool opened_now)
{
    char cause[256] = {};
    bool turned_away = false;
    if (written == pipe_io_result::timed_out) {
        if (report_never_accepted(pipe, name, "\"Write to pipe failed.\"")) {
            return;
        }
        std::snprintf(cause, sizeof cause, "the server took no request off the pipe within %d s",
                      reply_timeout_ms / 1000);
    } else {
        turned_away = word_pipe_failure(pipe_last_failure(opened_now), cause, sizeof cause);
    }
    char seen[384] = {};
    std::snprintf(seen, sizeof seen, "\"Write to pipe failed.\": %s", cause);
    print_finding(check_verdict::fail, name, seen,
                  turned_away ? serve_fix : "take each request as one message while the connection is open",
                  turned_away ? who_section : exchange_section);
}

// Reports the failure of the wait for a reply, as result says it ended.
// took_ms: from the start of the write to the end.
void report_read_failure(pipe_handle pipe, const char* name, pipe_io_result result, bool empty_request,
                         bool opened_now, double took_ms)
{
    if (result == pipe_io_result::timed_out) {
        char timed_out[128] = {};
        std::snprintf(timed_out, sizeof timed_out,
                      "\"Read from pipe timed out.\": no reply came in the %d s that the client waits",
                      reply_timeout_ms / 1000);
        if (report_never_accepted(pipe, name, timed_out)) {
            return;
        }
        // The time taken says nothing here: it is the client's bound.
        print_finding(check_verdict::fail, name, timed_out,
                      empty_request ? "answer an empty request too, with one reply" : answer_fix,
                      exchange_section);
        return;
    }
    char seen[384] = {};
    char cause[256] = {};
    if (word_pipe_failure(pipe_last_failure(opened_now), cause, sizeof cause)) {
        std::snprintf(seen, sizeof seen, "\"Read from pipe failed.\": %s", cause);
        print_finding(check_verdict::fail, name, seen, serve_fix, who_section);
        return;
    }
    std::snprintf(
        seen, sizeof seen,
        "\"Read from pipe failed.\": the server closed the connection without a reply after %.1f ms",
        took_ms);
    print_finding(check_verdict::fail, name, seen,
                  empty_request
                      ? "take an empty message for an empty request, not for the end of the connection (on "
                        "Linux, by the credentials that SO_PASSCRED attaches to every message: the end "
                        "carries none)"
                      : answer_fix,
                  exchange_section);
}

// One exchange on pipe as the client's link makes it: drop what waits
// unread, one write, flush, one read of at most 511 bytes within 30 s. name
// is the finding's; opened_now, that the connection was opened for it.
// Reports a failure; on success reports nothing and gives the reply, its
// length in *count and the time it took in *took_ms.
bool exchange_once(pipe_handle pipe, const char* name, const char* text, bool opened_now, char* reply,
                   std::size_t* count, double* took_ms)
{
    pipe_discard_pending(pipe);
    // One bound for the whole exchange, from the start of the write, as the
    // client keeps it.
    const auto started = std::chrono::steady_clock::now();
    const pipe_io_result written = pipe_write(pipe, text, std::strlen(text), reply_timeout_ms);
    if (written != pipe_io_result::ok) {
        report_write_failure(pipe, name, written, opened_now);
        return false;
    }
    pipe_io_result result = pipe_flush(pipe, ms_left(started));
    if (result != pipe_io_result::timed_out) {
        result = pipe_read(pipe, reply, reply_limit, count, ms_left(started));
    }
    *took_ms = ms_since(started);
    if (result != pipe_io_result::ok) {
        report_read_failure(pipe, name, result, text[0] == '\0', opened_now, *took_ms);
        return false;
    }
    return true;
}

void print_reply(const char* name, const char* reply, std::size_t count, double took_ms)
{
    std::printf("ok   %s: reply of %zu bytes in %.1f ms: ", name, count, took_ms);
    write_quoted(reply, count);
    std::printf("\n");
    if (count == reply_limit) {
        std::printf(
            "note %s: the reply fills the 511 bytes that the client takes; the rest of a longer one is "
            "dropped\n",
            name);
    }
    std::fflush(stdout);
}

// Whether a message that nobody asked for follows the reply within a short
// wait; true when none did and the connection stayed open.
bool nothing_unasked(pipe_handle pipe)
{
    char extra[reply_limit + 1] = {};
    std::size_t extra_count = 0;
    switch (pipe_read(pipe, extra, reply_limit, &extra_count, unasked_wait_ms)) {
    case pipe_io_result::timed_out: {
        char seen[96] = {};
        std::snprintf(seen, sizeof seen, "nothing followed the reply within %d ms", unasked_wait_ms);
        print_finding(check_verdict::ok, "second message", seen, nullptr, nullptr);
        return true;
    }
    case pipe_io_result::ok: {
        std::printf("FAIL second message: %zu more bytes followed, unasked: ", extra_count);
        write_quoted(extra, extra_count);
        std::printf("; fix: send one reply per request (the client drops the rest before its next request) "
                    "(see \"%s\" in %s)\n",
                    exchange_section, contract_document);
        std::fflush(stdout);
        ++failures;
        return false;
    }
    case pipe_io_result::failed: break;
    }
    print_finding(
        check_verdict::fail, "second message",
        "the server closed the connection after its reply; the client keeps its connection, so its "
        "next submission would show \"Write to pipe failed.\" or \"Read from pipe failed.\" and the "
        "one after it connect afresh: every second submission fails",
        "keep the connection open for the client's next request", exchange_section);
    return false;
}

// What a byte-type pipe costs the client, which the server cannot mend: an
// empty submission waits out the client's whole bound.
const char byte_type_cost[] =
    "not sent: on a byte-type pipe an empty request reaches the server as nothing, so that no server can "
    "answer it, and every empty submission of the client shows \"Read from pipe timed out.\" after 30 s; a "
    "message-type pipe carries it";

// The exchanges of --send, as the client makes them on one connection: the
// text, a short wait for a message that nobody asked for, and then, where
// all of that passed and the text was not empty already, an empty request,
// which a server may take for the end of the connection.
void send_exchanges(const char* text)
{
    pipe_refusal refusal{};
    const pipe_handle pipe = pipe_connect(server_pipe_path, &refusal);
    if (pipe == invalid_pipe_handle) {
        char detail[512] = {};
        word_refusal(refusal, server_pipe_path, detail, sizeof detail);
        char seen[640] = {};
        std::snprintf(seen, sizeof seen, "\"Pipe connection failed.\": %s", detail);
        print_finding(check_verdict::fail, "send", seen, "see the checks above", exchange_section);
        return;
    }
    char reply[reply_limit + 1] = {};
    std::size_t count = 0;
    double took_ms = 0;
    if (text[0] == '\0' && !pipe_carries_empty_messages(pipe)) {
        // No server could answer it: the cost is the pipe type's.
        print_finding(check_verdict::note, "send", byte_type_cost, nullptr, nullptr);
        pipe_close(pipe);
        return;
    }
    if (exchange_once(pipe, "send", text, true, reply, &count, &took_ms)) {
        print_reply("send", reply, count, took_ms);
        if (nothing_unasked(pipe) && text[0] != '\0') {
            if (!pipe_carries_empty_messages(pipe)) {
                print_finding(check_verdict::note, "empty request", byte_type_cost, nullptr, nullptr);
            } else {
                std::memset(reply, 0, sizeof reply);
                if (exchange_once(pipe, "empty request", "", false, reply, &count, &took_ms)) {
                    print_reply("empty request", reply, count, took_ms);
                }
            }
        }
    }
    pipe_close(pipe);
}

} // namespace

int main(int argc, char** argv)
{
    const char* text = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 && argc == 2) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--send") == 0 && i + 1 < argc && text == nullptr) {
            text = argv[++i];
            continue;
        }
        std::fputs(usage, stderr);
        return 2;
    }
    if (text != nullptr && std::strlen(text) > request_limit) {
        std::fprintf(stderr, "kzr2-check-server: the text has %zu bytes; the client sends at most %zu\n",
                     std::strlen(text), request_limit);
        return 2;
    }
    check_server(server_pipe_path, server_mutex_name, text != nullptr, print_finding);
    if (text != nullptr) {
        send_exchanges(text);
    } else {
        print_finding(check_verdict::note, "send",
                      "nothing was sent (--send TEXT makes the client's exchanges)", nullptr, nullptr);
    }
    if (failures > 0) {
        std::fprintf(stderr, "kzr2-check-server: %d check%s failed; see %s\n", failures,
                     failures == 1 ? "" : "s", contract_document);
        return 1;
    }
    return 0;
}
