// Named mutexes on Windows: kernel objects of the Global\ namespace, which
// exist while some process has a handle to them open.
#include "platform/mutex.h"

#include "platform/win32/internal.h"

#include <cstdio>

mutex_handle mutex_create(const char* name, mutex_create_failure* failure)
{
    if (failure != nullptr) {
        *failure = mutex_create_failure{};
    }
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr && failure != nullptr) {
        const DWORD error = GetLastError();
        failure->cause =
            error == ERROR_INVALID_HANDLE ? mutex_create_cause::other_kind : mutex_create_cause::other;
        failure->code = error;
    }
    return from_handle(mutex);
}

void mutex_close(mutex_handle mutex) { CloseHandle(to_handle(mutex)); }

namespace {

// What kind of object, other than a mutex, has the name: asked of each kind
// that shares the namespace, with a right that every holder of a handle has.
mutex_object_kind other_object_kind(const char* name)
{
    const struct {
        HANDLE (*open)(const char* name);
        mutex_object_kind kind;
    } kinds[] = {
        {[](const char* n) { return OpenEventA(SYNCHRONIZE, FALSE, n); }, mutex_object_kind::event},
        {[](const char* n) { return OpenSemaphoreA(SYNCHRONIZE, FALSE, n); }, mutex_object_kind::semaphore},
        {[](const char* n) { return OpenWaitableTimerA(SYNCHRONIZE, FALSE, n); },
         mutex_object_kind::waitable_timer},
        {[](const char* n) { return OpenFileMappingA(FILE_MAP_READ, FALSE, n); },
         mutex_object_kind::file_mapping},
    };
    for (const auto& candidate : kinds) {
        const HANDLE found = candidate.open(name);
        if (found != nullptr) {
            CloseHandle(found);
            return candidate.kind;
        }
        if (GetLastError() == ERROR_ACCESS_DENIED) {
            return candidate.kind;
        }
    }
    return mutex_object_kind::other;
}

} // namespace

// Access denied means that the mutex is there: a service that creates it
// with its default descriptor grants a standard user nothing. Not found, or
// an object of that name that is no mutex, means no server.
bool mutex_exists_why(const char* name, mutex_absence* absence)
{
    *absence = mutex_absence{};
    const HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (mutex != nullptr) {
        CloseHandle(mutex);
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
        return true;
    }
    std::snprintf(absence->where, sizeof absence->where, "%s", name);
    absence->step = mutex_look_step::open;
    absence->error = error;
    switch (error) {
    case ERROR_FILE_NOT_FOUND: absence->cause = mutex_absence_cause::not_found; break;
    case ERROR_INVALID_HANDLE:
        absence->cause = mutex_absence_cause::other_kind;
        absence->found = other_object_kind(name);
        break;
    default: absence->cause = mutex_absence_cause::other; break;
    }
    return false;
}
