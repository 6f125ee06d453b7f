#include "app/page_server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <civetweb.h>

#include "platform/platform.h"
#include "web/page.h"

namespace {

// --- [::1] --------------------------------------------------------------------

constexpr int ipv6_claim_interval_ms = 10;
// A program's socket, found where the connections were, may stay for good.
constexpr int ipv6_taken_interval_ms = 1000;

std::thread ipv6_claimer;
std::atomic<bool> ipv6_claim_ended{false};

// Only connections stood on [::1]:49374 at start, and while they last
// nobody can bind it; the first moment they have ended, it is ours. The
// sooner that is seen the better, as another program might be waiting for
// that moment too.
void keep_claiming_ipv6()
{
    while (!ipv6_claim_ended) {
        const ipv6_loopback found = loopback_claim(client_port, true);
        if (found == ipv6_loopback::claimed || found == ipv6_loopback::absent) {
            return;
        }
        const int interval_ms =
            found == ipv6_loopback::taken ? ipv6_taken_interval_ms : ipv6_claim_interval_ms;
        for (int slept_ms = 0; slept_ms < interval_ms && !ipv6_claim_ended;
             slept_ms += ipv6_claim_interval_ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ipv6_claim_interval_ms));
        }
    }
}

void start_claiming_ipv6()
{
    try {
        ipv6_claimer = std::thread(keep_claiming_ipv6);
    } catch (const std::system_error&) {
        // No thread: [::1] stays as the connections leave it, unclaimed.
    }
}

void release_addresses()
{
    ipv6_claim_ended = true;
    if (ipv6_claimer.joinable()) {
        ipv6_claimer.join();
    }
    loopback_release();
}

// --- 127.0.0.1 ----------------------------------------------------------------

constexpr int ipv4_retry_interval_ms = 100;

// The library binds with SO_REUSEADDR, which is enough beside the TIME_WAIT
// of its own closed connections but not beside that of a connection that
// did not allow reuse, such as an outgoing one to which the system gave
// this port. Such a connection ends by itself, so the start waits for it,
// for as long as a TIME_WAIT lasts, rather than blame a program.
mg_context* start_library(const mg_callbacks* callbacks, const char** options, const char* listening_ports)
{
    mg_context* server_context = mg_start(callbacks, nullptr, options);
    if (server_context != nullptr || !ipv4_loopback_busy(client_port)) {
        return server_context;
    }
    std::fprintf(
        stderr, "kzr2-client: waiting for %s, which a connection of this machine still uses (at most %d s)\n",
        listening_ports, connection_linger_ms / 1000);
    std::fflush(stderr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connection_linger_ms) +
                          std::chrono::seconds(1);
    while (server_context == nullptr && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ipv4_retry_interval_ms));
        // Looked at first: a start that fails once the connections are gone
        // has met a program, and waiting longer would not help.
        const bool busy = ipv4_loopback_busy(client_port);
        server_context = mg_start(callbacks, nullptr, options);
        if (!busy) {
            break;
        }
    }
    return server_context;
}

// --- the stop -------------------------------------------------------------------

constexpr int wake_interval_ms = 5;
constexpr int wake_wait_ms = 20;

// Set once mg_stop has returned: no more wake-ups are needed.
std::atomic<bool> library_stopped{false};

// CivetWeb 1.15's listening thread looks at its stop flag only when a poll
// of its sockets ends, which without traffic is every 2 s. mg_stop sets the
// flag and then waits, so a connection made beside it, after the flag is
// set, ends that poll at once. A wake-up that comes before the flag is
// accepted as usual, and its worker meets the end of input at once. A touch
// that fails means that the thread polls no more (the socket is closed, or
// its queue is full while the thread waits for a worker), so the wake-ups
// end there and never reach a program that takes the port meanwhile.
void wake_listener()
{
    while (!library_stopped && touch_loopback_port(client_port, wake_wait_ms)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wake_interval_ms));
    }
}

} // namespace

mg_context* start_page_server(const mg_callbacks* callbacks, const char** options, char* listening_ports,
                              std::size_t listening_ports_size, char* failed_address,
                              std::size_t failed_address_size)
{
    // Browsers try [::1] before 127.0.0.1: whoever held it would get the
    // page's traffic, so it is ours while we serve. Where the library cannot
    // serve it (Debian's is built without IPv6), it is held unserved.
    const bool library_serves_ipv6 = mg_check_feature(MG_FEATURES_IPV6) != 0;
    const ipv6_loopback ipv6 = loopback_claim(client_port, !library_serves_ipv6);
    if (ipv6 == ipv6_loopback::taken) {
        std::snprintf(failed_address, failed_address_size, "[::1]:%d", client_port);
        return nullptr;
    }
    // Where connections keep [::1] from us for now, the library cannot serve
    // it either; it is held unserved from the moment they end.
    if (ipv6 == ipv6_loopback::busy) {
        start_claiming_ipv6();
    }
    if (ipv6 == ipv6_loopback::claimed && library_serves_ipv6) {
        std::snprintf(listening_ports, listening_ports_size, "127.0.0.1:%d,[::1]:%d", client_port,
                      client_port);
    } else {
        std::snprintf(listening_ports, listening_ports_size, "127.0.0.1:%d", client_port);
    }
    mg_context* server_context = start_library(callbacks, options, listening_ports);
    if (server_context == nullptr) {
        std::snprintf(failed_address, failed_address_size, "%s", listening_ports);
        release_addresses();
    }
    return server_context;
}

void stop_page_server(mg_context* server_context)
{
    loopback_listener_hold(client_port);
    std::thread waker;
    try {
        waker = std::thread(wake_listener);
    } catch (const std::system_error&) {
        // No wake-ups: the stop ends all the same, when the poll does.
    }
    mg_stop(server_context);
    library_stopped = true;
    if (waker.joinable()) {
        waker.join();
    }
    loopback_listener_release();
    release_addresses();
}
