// The client's entry: warns when the server is not running, announces the
// client, serves the page until Enter, then stops and lets go of what the
// process holds.
#include <cstdio>
#include <cstring>

#include <civetweb.h>

#include "app/page_server.h"
#include "app/presence.h"
#include "contract/contract.h"
#include "link/server_link.h"
#include "platform/console.h"
#include "web/page.h"

namespace {

// Says in one line which address could not be served and why (on Windows
// also in a box, as the console may vanish with the process), lets go of
// what the process holds, and gives the exit code, 1.
int fail_start(const start_failure& failure)
{
    char line[256] = {};
    if (failure.tables_unreadable) {
        std::snprintf(line, sizeof line,
                      "kzr2-client: cannot serve on %s (the system's tables of connections cannot be read)",
                      failure.address);
    } else if (failure.bound_list_error != 0) {
        std::snprintf(
            line, sizeof line,
            "kzr2-client: cannot serve on %s (the system's list of bound sockets cannot be read: error %d)",
            failure.address, failure.bound_list_error);
    } else if (failure.bound[0] != '\0') {
        const bool there = std::strcmp(failure.bound, failure.address) == 0;
        std::snprintf(line, sizeof line,
                      "kzr2-client: cannot serve on %s (another program has a socket bound %s%s, of uid %u)",
                      failure.address, there ? "there" : "to ", there ? "" : failure.bound,
                      failure.bound_uid);
    } else if (failure.connection[0] != '\0') {
        std::snprintf(line, sizeof line,
                      "kzr2-client: cannot serve on %s (another program holds a connection there, with %s)",
                      failure.address, failure.connection);
    } else {
        std::snprintf(line, sizeof line,
                      "kzr2-client: cannot serve on %s (is another program using the port?)",
                      failure.address);
    }
    report_start_failure(client_caption, line);
    release_client();
    return 1;
}

} // namespace

int main()
{
    // Loopback only: the page has no login, and anyone who reaches it can
    // drive the KZR-2 Server. start_page_server fills in the addresses.
    char listening_ports[64] = {};
    const char* options[] = {"listening_ports", listening_ports, nullptr};
    mg_callbacks callbacks{};

    check_server_presence();
    announce_client();

    start_failure failure{};
    mg_context* server_context =
        start_page_server(&callbacks, options, listening_ports, sizeof listening_ports, &failure);
    if (server_context == nullptr) {
        return fail_start(failure);
    }
    mg_set_request_handler(server_context, "/", handle_page, nullptr);

    std::printf("Server running on http://localhost:%d\nPress Enter to exit.\n", client_port);
    std::fflush(stdout);
    std::getchar();

    // Queued exchanges give up at once, as no page is sent while the library
    // stops; the stop returns once every worker has ended, so no exchange
    // uses the pipe when it is closed.
    stop_server_link();
    stop_page_server(server_context);
    close_server_pipe();
    release_client();
    return 0;
}
