// Named mutexes ("Global\NAME"), used only for their existence: a mutex
// exists while at least one process holds a handle to it. Implemented in
// posix/mutex.cpp (a file in /dev/shm that its holders lock) and
// win32/mutex.cpp; mutex_exists is the same on both (common/mutex.cpp).
#pragma once

#include <cstddef>

#include "platform/handles.h"
#include "platform/trust.h"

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
// owned; null_mutex_handle on failure, and then, when failure is given, why.
mutex_handle mutex_create(const char* name, mutex_create_failure* failure = nullptr);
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

// What has the name, where it is no mutex.
enum class mutex_object_kind {
    none,
    regular_file, // POSIX: the mutex's own kind
    symbolic_link,
    fifo,
    folder,
    socket,
    device,
    event, // Windows' kinds that share the namespace
    semaphore,
    waitable_timer,
    file_mapping,
    other,
};

// The step of mutex_exists_why at which the mutex was found missing.
enum class mutex_look_step {
    none,
    name, // the name is not of the form Global\NAME
    open, // the file (POSIX) or the mutex (Windows) could not be opened
    lock, // (POSIX) the file is there, and not_found: no process holds it
};

// What mutex_exists_why found, for the caller to word. where: what was
// looked at, as the layer names it (POSIX: the file's path; Windows: the
// mutex's name), not escaped. error: the system's code, 0 where none.
// owner and mode: (POSIX) the file's, where this user may not open it.
struct mutex_absence {
    mutex_absence_cause cause;
    mutex_look_step step;
    char where[256];
    unsigned long error;
    mutex_object_kind found;
    pipe_peer owner;
    unsigned mode;
};

// As mutex_exists, and where the mutex does not exist, what was found
// instead (all zero where it does).
bool mutex_exists_why(const char* name, mutex_absence* absence);
