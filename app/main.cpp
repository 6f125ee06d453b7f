// The client's entry: start the page server, say where it is, serve until
// Enter, then stop and let go of what the process holds.
#include <cstdio>

#include <civetweb.h>

#include "app/presence.h"
#include "link/server_link.h"
#include "platform/platform.h"
#include "web/page.h"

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
        std::fprintf(stderr, "kzr2-client: cannot hold [::1]:%d (is another program using the port?)\n",
                     client_port);
        release_client();
        return 1;
    }
    mg_context* server_context = mg_start(&callbacks, nullptr, options);
    if (server_context == nullptr) {
        std::fprintf(stderr, "kzr2-client: cannot serve on %s (is another program using the port?)\n",
                     listening_ports);
        loopback_release();
        release_client();
        return 1;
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
