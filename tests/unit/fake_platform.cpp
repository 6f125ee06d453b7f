#include "fake_platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "console/refusal_text.h"
#include "platform/error.h"
#include "platform/mutex.h"

fake_server fake;

void reset_fake()
{
    const std::lock_guard<std::mutex> hold(fake.lock);
    fake.connect_ok = true;
    fake.refusal_cause = pipe_refusal_cause::no_server;
    fake.refusal_detail = "nothing there";
    fake.write_result = pipe_io_result::ok;
    fake.flush_result = pipe_io_result::ok;
    fake.read_result = pipe_io_result::ok;
    fake.echo = true;
    fake.fixed_reply.clear();
    fake.write_delay_ms = fake.flush_delay_ms = fake.read_delay_ms = 0;
    fake.keeps_sending = false;
    fake.connects = fake.closes = fake.open_handles = fake.writes = fake.flushes = fake.reads = 0;
    fake.last_request.clear();
    fake.last_read_limit = 0;
    fake.last_write_timeout_ms = fake.last_flush_timeout_ms = fake.last_timeout_ms = 0;
    fake.peer = connection_peer{peer_kind::own_user, peer_lookup_failure::none, {"1000", "alice", true}, 0};
    fake.peer_lookups = 0;
    fake.peer_remote_address.clear();
    fake.queued.clear();
    fake.unasked.clear();
}

void connection_peer_of(const char* remote_address, int, int, connection_peer* peer)
{
    const std::lock_guard<std::mutex> hold(fake.lock);
    ++fake.peer_lookups;
    fake.peer_remote_address = remote_address;
    *peer = fake.peer;
}

const pipe_naming pipe_platform_naming = pipe_naming::abstract_socket;

std::size_t pipe_trusted_peers(pipe_peer* peers, std::size_t limit)
{
    const pipe_peer trusted[] = {{"1000", "alice", true}, {"0", "root", true}};
    std::size_t count = 0;
    for (; count < limit && count < sizeof trusted / sizeof trusted[0]; ++count) {
        peers[count] = trusted[count];
    }
    return count;
}

std::size_t connection_trusted_peers(pipe_peer* peers, std::size_t limit)
{
    return pipe_trusted_peers(peers, limit);
}

void system_error_text(unsigned long error, char* text, std::size_t size)
{
    std::snprintf(text, size, "error %lu", error);
}

pipe_handle pipe_connect(const char*, pipe_refusal* why)
{
    const std::lock_guard<std::mutex> hold(fake.lock);
    ++fake.connects;
    if (why != nullptr) {
        *why = pipe_refusal{};
    }
    if (!fake.connect_ok) {
        if (why != nullptr) {
            why->cause = fake.refusal_cause;
        }
        return invalid_pipe_handle;
    }
    ++fake.open_handles;
    return 100 + fake.connects;
}

// The scripted words of a refusal, so that a test sees where the link puts
// them.
void word_refusal(const pipe_refusal&, const char*, char* text, std::size_t size)
{
    const std::lock_guard<std::mutex> hold(fake.lock);
    std::snprintf(text, size, "%s", fake.refusal_detail.c_str());
}

// A step scripted to time out returns at once, as the platform would at
// its bound: the link's handling of it is under test, not the wait.
pipe_io_result pipe_write(pipe_handle, const char* bytes, std::size_t count, int timeout_ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(fake.write_delay_ms));
    const std::lock_guard<std::mutex> hold(fake.lock);
    ++fake.writes;
    fake.last_request.assign(bytes, count);
    fake.last_write_timeout_ms = timeout_ms;
    if (fake.write_result == pipe_io_result::ok) {
        fake.queued.emplace_back(bytes, count);
    }
    return fake.write_result;
}

pipe_io_result pipe_flush(pipe_handle, int timeout_ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(fake.flush_delay_ms));
    const std::lock_guard<std::mutex> hold(fake.lock);
    ++fake.flushes;
    fake.last_flush_timeout_ms = timeout_ms;
    return fake.flush_result;
}

// Carries which connection failed as the code, for word_pipe_failure's
// scripted words, so that a test sees what the link told it.
pipe_failure pipe_last_failure(bool opened_now)
{
    pipe_failure failure{};
    failure.error = opened_now ? 1 : 2;
    return failure;
}

bool word_pipe_failure(const pipe_failure& failure, char* text, std::size_t size)
{
    std::snprintf(text, size, "scripted failure on a connection %s",
                  failure.error == 1 ? "opened now" : "kept");
    return false;
}

pipe_io_result pipe_read(pipe_handle, char* buffer, std::size_t limit, std::size_t* count, int timeout_ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(fake.read_delay_ms));
    const std::lock_guard<std::mutex> hold(fake.lock);
    ++fake.reads;
    fake.last_read_limit = limit;
    fake.last_timeout_ms = timeout_ms;
    *count = 0;
    if (fake.read_result != pipe_io_result::ok) {
        return fake.read_result;
    }
    std::string reply = fake.fixed_reply;
    if (!fake.unasked.empty()) {
        reply = fake.unasked.front();
        fake.unasked.pop_front();
    } else if (fake.echo && !fake.queued.empty()) {
        reply = "echo: " + fake.queued.front();
        fake.queued.pop_front();
    }
    *count = std::min(limit, reply.size());
    std::memcpy(buffer, reply.data(), *count);
    return pipe_io_result::ok;
}

bool pipe_discard_pending(pipe_handle)
{
    const std::lock_guard<std::mutex> hold(fake.lock);
    fake.unasked.clear();
    return !fake.keeps_sending;
}

void pipe_close(pipe_handle)
{
    const std::lock_guard<std::mutex> hold(fake.lock);
    ++fake.closes;
    --fake.open_handles;
    fake.queued.clear(); // what the old connection held goes with it
    fake.unasked.clear();
}

// The link never touches mutexes. It never warns either: the warning box
// is the console's (console.h), linked in as it is.
mutex_handle mutex_create(const char*, mutex_create_failure*) { return null_mutex_handle; }
void mutex_close(mutex_handle) {}
