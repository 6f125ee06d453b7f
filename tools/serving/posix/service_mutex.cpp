// A service's mutex on Linux, where there is none.
#include "tools/serving/service_mutex.h"

// A file in /dev/shm has no descriptor of that kind.
mutex_handle mutex_create_system_only(const char*) { return null_mutex_handle; }
