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

// 49374 lies in the system's range of ports for outgoing connections, so
// any connection may have it as its local end, and one that was closed on
// this side lingers (TIME_WAIT) and keeps the address from every bind,
// ours too, for up to connection_linger_ms. The start waits that out,
// never longer, and serves only once the address is its own.
constexpr int linger_retry_interval_ms = 100;
// A connection that ends just after a try is seen at the next one, an
// interval later: 1 s leaves room for a busy machine.
constexpr int linger_slack_ms = 1000;

struct ipv6_start {
    bool keep_bound;
    ipv6_loopback found;
};

address_try try_ipv6(void* context)
{
    auto* start = static_cast<ipv6_start*>(context);
    start->found = loopback_claim(client_port, start->keep_bound);
    switch (start->found) {
    case ipv6_loopback::claimed:
    case ipv6_loopback::absent: return address_try::done;
    case ipv6_loopback::busy: return address_try::lingering;
    case ipv6_loopback::taken: break;
    }
    return address_try::refused;
}

struct ipv4_start {
    const mg_callbacks* callbacks;
    const char** options;
    mg_context* server_context;
};

// The library binds with SO_REUSEADDR, which is enough beside the TIME_WAIT
// of its own closed connections but not beside that of a connection that
// did not allow reuse.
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
    return start->server_context != nullptr ? address_try::done : address_try::refused;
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
// accepted as usual, and its worker meets the end of input at once. The
// listening socket is held until the stop has ended, so every wake-up lands
// on it; should that hold be missing, a touch that fails means that the
// thread polls no more, and the wake-ups end there.
void wake_listener()
{
    while (!library_stopped && touch_loopback_port(client_port, wake_wait_ms)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wake_interval_ms));
    }
}

// Whether another program holds a connection on either address, written into
// failure as the start failure names it (the address where it is).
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

// Whether another program has a socket that is only bound where it takes
// either address's traffic, written into failure as the start failure names
// it. The library's bind passes beside one that allows reuse, as its own
// does, and it can connect out from the address to a browser's connection
// that waits for its handshake's answer, which makes the two one.
bool bound_by_another_program(start_failure* failure)
{
    loopback_bound_socket found{};
    int error = 0;
    switch (loopback_bound_socket_found(client_port, &found, &error)) {
    case bound_look::none: return false;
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
// connected. Its socket may switch between the two, each connect that fails
// leaving it bound again, faster than one look sees both: the looks are
// made look_rounds times.
constexpr int look_rounds = 8;
bool socket_of_another_program(bool serving, start_failure* failure)
{
    for (int round = 0; round < look_rounds; ++round) {
        if (bound_by_another_program(failure) || held_by_another_program(serving, failure)) {
            return true;
        }
    }
    return false;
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
    // Browsers try [::1] before 127.0.0.1: whoever held it would get the
    // page's traffic, so it is ours before anything is served. Where the
    // library cannot serve it (Debian's is built without IPv6), it is held
    // unserved.
    const bool library_serves_ipv6 = mg_check_feature(MG_FEATURES_IPV6) != 0;
    char ipv6_address[32] = {};
    std::snprintf(ipv6_address, sizeof ipv6_address, "[::1]:%d", client_port);
    ipv6_start ipv6{!library_serves_ipv6, ipv6_loopback::absent};
    if (wait_out_lingering(ipv6_address, try_ipv6, &ipv6, connection_linger_ms + linger_slack_ms,
                           linger_retry_interval_ms) != address_try::done) {
        std::snprintf(failure->address, sizeof failure->address, "%s", ipv6_address);
        socket_of_another_program(false, failure);
        return nullptr;
    }
    if (ipv6.found == ipv6_loopback::claimed && library_serves_ipv6) {
        std::snprintf(listening_ports, listening_ports_size, "127.0.0.1:%d,[::1]:%d", client_port,
                      client_port);
    } else {
        std::snprintf(listening_ports, listening_ports_size, "127.0.0.1:%d", client_port);
    }
    // A browser keeps its connections open and sends the page's traffic over
    // them, to whoever holds their other end: a connection that another
    // program holds on either address fails the start, whatever options let
    // the library bind beside it, and so does a socket that is only bound
    // there. Looked for before the start, while the client has no connection
    // there, and once it serves, when no other program can get a new one or
    // bind beside the listener.
    std::snprintf(failure->address, sizeof failure->address, "%s", listening_ports);
    if (socket_of_another_program(false, failure)) {
        loopback_release();
        return nullptr;
    }
    ipv4_start ipv4{callbacks, options, nullptr};
    char ipv4_address[32] = {};
    std::snprintf(ipv4_address, sizeof ipv4_address, "127.0.0.1:%d", client_port);
    wait_out_lingering(ipv4_address, try_ipv4, &ipv4, connection_linger_ms + linger_slack_ms,
                       linger_retry_interval_ms);
    if (ipv4.server_context == nullptr) {
        held_by_another_program(false, failure);
        loopback_release();
        return nullptr;
    }
    if (socket_of_another_program(true, failure)) {
        stop_page_server(ipv4.server_context);
        return nullptr;
    }
    *failure = start_failure{};
    return ipv4.server_context;
}

void stop_page_server(mg_context* server_context)
{
    // The port stays ours until the stop has ended: a program that waits to
    // take it the moment the library lets go would otherwise get the
    // wake-ups below.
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
    loopback_release();
}
