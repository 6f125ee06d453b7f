// The client's entry: start the page server, say where it is, serve until
// Enter, then stop and let go of what the process holds.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <civetweb.h>

#include "app/presence.h"
#include "link/server_link.h"
#include "platform/platform.h"
#include "web/page.h"

namespace {

// The start-failure box is titled as the warning box is.
const char client_caption[] = "KZR-2 Client";

// Every way the start can fail ends here: the user is told which address
// could not be served in one line (on Windows also in a box, when the
// console would vanish with it), what the process holds is let go, and the
// exit code is 1.
int fail_start(const char* address)
{
    char line[160] = {};
    std::snprintf(line, sizeof line, "kzr2-client: cannot serve on %s (is another program using the port?)",
                  address);
    report_start_failure(client_caption, line);
    loopback_release();
    release_client();
    return 1;
}

constexpr int wake_interval_ms = 5;
constexpr int wake_wait_ms = 20;

// Set once mg_stop has returned: no more wake-ups are needed.
std::atomic<bool> page_server_stopped{false};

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
    while (!page_server_stopped && touch_loopback_port(client_port, wake_wait_ms)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wake_interval_ms));
    }
}

// mg_stop, without the listening thread's wait. Without a thread for the
// wake-ups the stop still ends, only later.
void stop_page_server(mg_context* server_context)
{
    std::thread waker;
    try {
        waker = std::thread(wake_listener);
    } catch (const std::system_error&) {
        // No wake-ups: the stop ends all the same, when the poll does.
    }
    mg_stop(server_context);
    page_server_stopped = true;
    if (waker.joinable()) {
        waker.join();
    }
}

} // namespace

int main()
{
    // Loopback only: the page has no login, and anyone who reaches it can
    // drive the KZR-2 Server.
    char listening_ports[64] = {};
    const char* options[] = {"listening_ports", listening_ports, nullptr};
    mg_callbacks callbacks{};

    check_server_presence();
    announce_client();

    // Browsers try [::1] before 127.0.0.1: whoever held it would get the
    // page's traffic, so it is ours while we serve. Where the library cannot
    // serve it (Debian's is built without IPv6), it is held unserved.
    const bool library_serves_ipv6 = mg_check_feature(MG_FEATURES_IPV6) != 0;
    const ipv6_loopback ipv6 = loopback_claim(client_port, !library_serves_ipv6);
    if (ipv6 == ipv6_loopback::taken) {
        char address[32] = {};
        std::snprintf(address, sizeof address, "[::1]:%d", client_port);
        return fail_start(address);
    }
    if (ipv6 == ipv6_loopback::claimed && library_serves_ipv6) {
        std::snprintf(listening_ports, sizeof listening_ports, "127.0.0.1:%d,[::1]:%d", client_port,
                      client_port);
    } else {
        std::snprintf(listening_ports, sizeof listening_ports, "127.0.0.1:%d", client_port);
    }
    mg_context* server_context = mg_start(&callbacks, nullptr, options);
    if (server_context == nullptr) {
        return fail_start(listening_ports);
    }
    mg_set_request_handler(server_context, "/", handle_page, nullptr);

    std::printf("Server running on http://localhost:%d\nPress Enter to exit.\n", client_port);
    std::fflush(stdout);
    std::getchar();

    // Exchanges still queued for the pipe give up at once: the library
    // writes no more pages while it stops. mg_stop returns once every worker
    // has ended, so no exchange can be using the pipe when it is closed.
    stop_server_link();
    stop_page_server(server_context);
    close_server_pipe();
    loopback_release();
    release_client();
    return 0;
}
