// The client's entry: start the page server, say where it is, serve until
// Enter, then stop and let go of what the process holds.
#include <cstdio>

#include <civetweb.h>

#include "app/presence.h"
#include "link/server_link.h"
#include "platform/platform.h"
#include "web/page.h"

namespace {

// The start-failure box is titled as the warning box is.
const char client_caption[] = "KZR-2 Client";

// Every way the start can fail ends here: the user is told why in one line
// (on Windows also in a box, when the console would vanish with it), the
// client mutex is let go, and the exit code is 1.
int fail_start(const char* line)
{
    report_start_failure(client_caption, line);
    loopback_release();
    release_client();
    return 1;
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
    // page's traffic, so it is ours (served or merely held) while we serve.
    if (!loopback_claim(client_port, mg_check_feature(MG_FEATURES_IPV6) != 0, listening_ports,
                        sizeof listening_ports)) {
        char line[128] = {};
        std::snprintf(line, sizeof line, "kzr2-client: cannot hold [::1]:%d (is another program using the port?)",
                      client_port);
        return fail_start(line);
    }
    mg_context* server_context = mg_start(&callbacks, nullptr, options);
    if (server_context == nullptr) {
        char line[128] = {};
        std::snprintf(line, sizeof line,
                      "kzr2-client: cannot serve on %s (is another program using the port?)",
                      listening_ports);
        return fail_start(line);
    }
    mg_set_request_handler(server_context, "/", handle_page, nullptr);

    std::printf("Server running on http://localhost:%d\nPress Enter to exit.\n", client_port);
    std::fflush(stdout);
    std::getchar();

    // Exchanges still queued for the pipe give up at once: the library
    // writes no more pages while it stops. mg_stop returns once every worker
    // has ended, so no exchange can be using the pipe when it is closed.
    stop_server_link();
    mg_stop(server_context);
    close_server_pipe();
    loopback_release();
    release_client();
    return 0;
}
