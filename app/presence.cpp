#include "app/presence.h"

namespace {

const char server_mutex_name[] = "Global\\KZR-2 Server";
const char client_mutex_name[] = "Global\\KZR-2 Client";
const char warning_caption[] = "KZR-2 Client";
const char warning_text[] = "Warning: KZR-2 Server is not running.";

} // namespace

mutex_handle client_mutex = null_mutex_handle;

void check_server_presence()
{
    if (!mutex_exists(server_mutex_name)) {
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
