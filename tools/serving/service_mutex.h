// A mutex as a service makes it, for the stand-in's --service-mutex.
#pragma once

#include "platform/handles.h"

// Creates a mutex, not owned, whose owner is LocalSystem and whose
// descriptor grants access to LocalSystem alone, so that a standard user
// cannot open it. null_mutex_handle where the platform has no such
// descriptor, or where the caller may not name that owner (Windows lets
// LocalSystem and holders of the restore privilege).
mutex_handle mutex_create_system_only(const char* name);
