// Named mutexes ("Global\NAME"), used only for their existence: a mutex
// exists while at least one process holds a handle to it. Implemented in
// posix/mutex.cpp (a file in /dev/shm that its holders lock) and
// win32/mutex.cpp; mutex_exists is the same on both (common/mutex.cpp).
#pragma once

#include <cstddef>

#include "platform/handles.h"

// Why mutex_create gave no mutex.
enum class mutex_create_cause {
    none,
    other_kind, // something of another kind has the name (Windows: an event, say; POSIX: a link, a FIFO, ...)
    locked,     // (POSIX) another process keeps the file locked, so it cannot be held
    other,      // any other failure: a name not of the form Global\NAME, no access, ...
};

// code: the system's error, 0 where the system reported none.
struct mutex_create_failure {
    mutex_create_cause cause;
    unsigned long code;
};

// Gives a handle to a new mutex, or to the existing one of that name, not
// owned; null_mutex_handle on failure, and then, when why is given, why.
mutex_handle mutex_create(const char* name, mutex_create_failure* why = nullptr);
void mutex_close(mutex_handle mutex);

// Whether a mutex of that name exists, holding nothing afterwards. One that
// we may not open exists all the same: a service's mutex grants a standard
// user no access by default (Windows says so with ERROR_ACCESS_DENIED).
bool mutex_exists(const char* name);

// Why mutex_exists_why found no mutex.
enum class mutex_absence_cause {
    none,       // the mutex exists
    not_found,  // nothing has the name, or (POSIX) a file that nobody holds
    other_kind, // something of another kind has the name (POSIX: a link, a FIFO, a folder, ...)
    no_access,  // (POSIX) this user may not open the file
    other,      // any other failure, with the system's error
};

constexpr std::size_t mutex_absence_detail_size = 256;

// detail: one line of printable ASCII, without a newline, of what was
// found; text that others control is escaped.
struct mutex_absence {
    mutex_absence_cause cause;
    char detail[mutex_absence_detail_size];
};

// As mutex_exists, and where the mutex does not exist, why (cause none and
// an empty detail where it does).
bool mutex_exists_why(const char* name, mutex_absence* why);
