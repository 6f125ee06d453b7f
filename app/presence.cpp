#include "app/presence.h"

#include <cstdio>

#include "platform/console.h"
#include "platform/mutex.h"

namespace {

const char server_mutex_name[] = "Global\\KZR-2 Server";
const char client_mutex_name[] = "Global\\KZR-2 Client";
const char warning_caption[] = "KZR-2 Client";
const char warning_text[] = "Warning: KZR-2 Server is not running.";

} // namespace

mutex_handle client_mutex = null_mutex_handle;

void check_server_presence()
{
    mutex_absence why{};
    if (!mutex_exists_why(server_mutex_name, &why)) {
        // The box says only that the server is not running; the console
        // names what was found in the mutex's place, for whoever runs the
        // server. Nothing is served yet, so the line may wait for the console.
        std::fprintf(stderr, "kzr2-client: no server mutex %s: %s\n", server_mutex_name, why.detail);
        std::fflush(stderr);
        show_warning_box(warning_caption, warning_text);
    }
}

void announce_client() { client_mutex = mutex_create(client_mutex_name); }

void release_client()
{
    if (client_mutex != null_mutex_handle) {
        mutex_close(client_mutex);
        client_mutex = null_mutex_handle;
    }
}
