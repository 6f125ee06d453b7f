#include "app/presence.h"

#include <cstdio>

#include "console/mutex_text.h"
#include "contract/contract.h"
#include "platform/console.h"
#include "platform/mutex.h"

namespace {

const char warning_text[] = "Warning: KZR-2 Server is not running.";

} // namespace

const char client_caption[] = "KZR-2 Client";
mutex_handle client_mutex = null_mutex_handle;

void check_server_presence()
{
    mutex_absence absence{};
    if (!mutex_exists_why(server_mutex_name, &absence)) {
        // The box says only that the server is not running; the console
        // names what was found in the mutex's place, for whoever runs the
        // server. Nothing is served yet, so the line may wait for the console.
        char found[256] = {};
        word_mutex_absence(absence, found, sizeof found);
        std::fprintf(stderr, "kzr2-client: no server mutex %s: %s\n", server_mutex_name, found);
        std::fflush(stderr);
        show_warning_box(client_caption, warning_text);
    }
}

void announce_client()
{
    mutex_create_failure failure{};
    client_mutex = mutex_create(client_mutex_name, &failure);
    if (client_mutex != null_mutex_handle) {
        return;
    }
    // The client serves all the same; whoever looks for the mutex learns
    // here why it is missing. Nothing is served yet, so the line may wait
    // for the console.
    const char* found = failure.cause == mutex_create_cause::other_kind
                            ? "an object of another kind has that name"
                        : failure.cause == mutex_create_cause::locked ? "another process keeps it locked"
                                                                      : "the system refused it";
    char code[48] = {};
    if (failure.code != 0) {
        std::snprintf(code, sizeof code, " (system error %lu)", failure.code);
    }
    std::fprintf(stderr, "kzr2-client: the client runs without its mutex %s: %s%s\n", client_mutex_name,
                 found, code);
    std::fflush(stderr);
}

void release_client()
{
    if (client_mutex != null_mutex_handle) {
        mutex_close(client_mutex);
        client_mutex = null_mutex_handle;
    }
}
