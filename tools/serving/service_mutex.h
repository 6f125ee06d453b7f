// A mutex as a service makes it, for the stand-in's --service-mutex.
// Implemented in posix/service_mutex.cpp and win32/service_mutex.cpp.
#pragma once

#include "platform/handles.h"

// A mutex, not owned, as a service running as LocalSystem makes it by
// default: LocalSystem is its owner and the only one granted access, so a
// standard user cannot open it. For tests; null_mutex_handle where the
// platform has no such descriptor or the caller may not name that owner
// (Windows lets only LocalSystem and holders of the restore privilege).
mutex_handle mutex_create_system_only(const char* name);
