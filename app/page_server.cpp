#include "app/page_server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <civetweb.h>

#include "contract/contract.h"
#include "platform/loopback.h"

namespace {

// --- the start ------------------------------------------------------------------

// Any outgoing connection may have 49374 as its local end, and one closed on
// this side keeps the address from every bind for up to connection_linger_ms.
constexpr int linger_retry_interval_ms = 100;
// Room for the try after the last one, on a busy machine.
constexpr int linger_slack_ms = 1000;

// try_ipv6's context: whether the claim stays bound, and what it found.
struct ipv6_start {
    bool keep_bound;
    ipv6_claim found;
};

// One claim of [::1]; done where it is ours or the machine has no IPv6
// loopback.
address_try try_ipv6(void* context)
{
    auto* start = static_cast<ipv6_start*>(context);
    start->found = ipv6_loopback_claim(client_port, start->keep_bound);
    switch (start->found) {
    case ipv6_claim::claimed:
    case ipv6_claim::absent: return address_try::done;
    case ipv6_claim::lingering: return address_try::lingering;
    case ipv6_claim::taken: break;
    }
    return address_try::taken;
}

// try_ipv4's context: the library's start arguments, and the server once
// started.
struct ipv4_start {
    const mg_callbacks* callbacks;
    const char** options;
    mg_context* server_context;
};

// One start of the library on 127.0.0.1. It binds with SO_REUSEADDR, which
// passes the TIME_WAIT of its own closed connections but not that of a
// connection that did not allow reuse.
address_try try_ipv4(void* context)
{
    auto* start = static_cast<ipv4_start*>(context);
    start->server_context = mg_start(start->callbacks, nullptr, start->options);
    if (start->server_context != nullptr) {
        return address_try::done;
    }
    if (ipv4_loopback_busy(client_port)) {
        return address_try::lingering;
    }
    // Nothing lingers now: either it ended after the start failed, and the
    // port is free, or a program holds it.
    start->server_context = mg_start(start->callbacks, nullptr, start->options);
    return start->server_context != nullptr ? address_try::done : address_try::taken;
}

// Whether another program holds a connection on either address; if so,
// failure names the address and the connection's other end, or that the
// tables could not be read. serving: the library serves already.
bool held_by_another_program(bool serving, start_failure* failure)
{
    loopback_connection found{};
    if (!loopback_connection_held(client_port, serving, &found)) {
        return false;
    }
    if (found.local[0] != '\0') {
        std::snprintf(failure->address, sizeof failure->address, "%s", found.local);
    }
    std::snprintf(failure->connection, sizeof failure->connection, "%s", found.remote);
    failure->tables_unreadable = found.remote[0] == '\0';
    return true;
}

// Whether another program has a socket only bound where it takes either
// address's traffic; if so, failure names it. The library binds beside a
// socket that allows reuse, which can then take over a browser's connection
// by a simultaneous open. *refused_beside: the system lets no such socket
// stand beside the library's.
bool bound_by_another_program(start_failure* failure, bool* refused_beside)
{
    loopback_bound_socket found{};
    int error = 0;
    switch (loopback_bound_socket_found(client_port, &found, &error)) {
    case bound_look::none: return false;
    case bound_look::refused_beside: *refused_beside = true; return false;
    case bound_look::found:
        std::snprintf(failure->address, sizeof failure->address, "%s", found.covered);
        std::snprintf(failure->bound, sizeof failure->bound, "%s", found.bound);
        failure->bound_uid = found.uid;
        return true;
    case bound_look::unreadable: failure->bound_list_error = error; return true;
    }
    return true;
}

// Whether another program has a socket on either address, bound or
// connected. A socket that connects over and over is bound and connected in
// turn, and can slip past one round of looks, so there are several.
constexpr int look_rounds = 8;
bool socket_of_another_program(bool serving, start_failure* failure)
{
    for (int round = 0; round < look_rounds; ++round) {
        bool refused_beside = false;
        if (bound_by_another_program(failure, &refused_beside) || held_by_another_program(serving, failure)) {
            return true;
        }
        if (refused_beside) {
            return false; // nothing can be bound beside ours: one round sees all
        }
    }
    return false;
}

// Claims [::1], which browsers try first, before anything is served; held
// unserved where the library has no IPv6 (Debian's). Writes the library's
// listening_ports; false with *failure filled in when the claim failed.
bool claim_ipv6(char* listening_ports, std::size_t listening_ports_size, start_failure* failure)
{
    const bool library_serves_ipv6 = mg_check_feature(MG_FEATURES_IPV6) != 0;
    char ipv6_address[32] = {};
    std::snprintf(ipv6_address, sizeof ipv6_address, "[::1]:%d", client_port);
    ipv6_start ipv6{!library_serves_ipv6, ipv6_claim::absent};
    if (wait_out_lingering(ipv6_address, try_ipv6, &ipv6, connection_linger_ms + linger_slack_ms,
                           linger_retry_interval_ms) != address_try::done) {
        std::snprintf(failure->address, sizeof failure->address, "%s", ipv6_address);
        socket_of_another_program(false, failure);
        return false;
    }
    if (ipv6.found == ipv6_claim::claimed && library_serves_ipv6) {
        std::snprintf(listening_ports, listening_ports_size, "127.0.0.1:%d,[::1]:%d", client_port,
                      client_port);
    } else {
        std::snprintf(listening_ports, listening_ports_size, "127.0.0.1:%d", client_port);
    }
    return true;
}

// Starts the library once 127.0.0.1 is free of lingering connections; null
// with the connection that holds it in *failure, where one is found.
mg_context* start_ipv4(const mg_callbacks* callbacks, const char** options, start_failure* failure)
{
    ipv4_start ipv4{callbacks, options, nullptr};
    char ipv4_address[32] = {};
    std::snprintf(ipv4_address, sizeof ipv4_address, "127.0.0.1:%d", client_port);
    wait_out_lingering(ipv4_address, try_ipv4, &ipv4, connection_linger_ms + linger_slack_ms,
                       linger_retry_interval_ms);
    if (ipv4.server_context == nullptr) {
        held_by_another_program(false, failure);
    }
    return ipv4.server_context;
}

// --- the stop -------------------------------------------------------------------

constexpr int wake_interval_ms = 5;
constexpr int wake_wait_ms = 20;

// Set once mg_stop has returned: no more wake-ups are needed.
std::atomic<bool> library_stopped{false};

// CivetWeb 1.15's listening thread reads its stop flag only when a poll ends
// (every 2 s without traffic): empty connections made beside mg_stop end it
// at once. A touch that fails means the listener is closed, so nothing polls.
void wake_listener()
{
    while (!library_stopped && touch_loopback_port(client_port, wake_wait_ms)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wake_interval_ms));
    }
}

} // namespace

address_try wait_out_lingering(const char* address, address_try (*try_once)(void*), void* context,
                               int bound_ms, int interval_ms)
{
    address_try outcome = try_once(context);
    if (outcome != address_try::lingering) {
        return outcome;
    }
    std::fprintf(
        stderr, "kzr2-client: waiting for %s, which a connection of this machine still uses (at most %d s)\n",
        address, (bound_ms + 999) / 1000);
    std::fflush(stderr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (outcome == address_try::lingering && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
        outcome = try_once(context);
    }
    return outcome;
}

mg_context* start_page_server(const mg_callbacks* callbacks, const char** options, char* listening_ports,
                              std::size_t listening_ports_size, start_failure* failure)
{
    *failure = start_failure{};
    if (!claim_ipv6(listening_ports, listening_ports_size, failure)) {
        return nullptr;
    }
    // A browser sends the page's traffic over the connections it keeps, to
    // whoever holds their other end. Other programs' sockets are looked for
    // before the library binds, and again once it serves, when nobody can
    // bind beside it any more.
    std::snprintf(failure->address, sizeof failure->address, "%s", listening_ports);
    if (socket_of_another_program(false, failure)) {
        ipv6_loopback_release();
        return nullptr;
    }
    mg_context* const server_context = start_ipv4(callbacks, options, failure);
    if (server_context == nullptr) {
        ipv6_loopback_release();
        return nullptr;
    }
    if (socket_of_another_program(true, failure)) {
        stop_page_server(server_context);
        return nullptr;
    }
    *failure = start_failure{};
    return server_context;
}

void stop_page_server(mg_context* server_context)
{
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
    ipv6_loopback_release();
}
