// Named mutexes on Windows: kernel objects of the Global\ namespace, which
// exist while some process has a handle to them open.
#include "platform/mutex.h"

#include "platform/common/internal.h"
#include "platform/console.h"
#include "platform/win32/internal.h"

#include <cstdio>
#include <cstring>

mutex_handle mutex_create(const char* name, mutex_create_failure* why)
{
    if (why != nullptr) {
        *why = mutex_create_failure{};
    }
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr && why != nullptr) {
        const DWORD error = GetLastError();
        why->cause =
            error == ERROR_INVALID_HANDLE ? mutex_create_cause::other_kind : mutex_create_cause::other;
        why->code = error;
    }
    return from_handle(mutex);
}

void mutex_close(mutex_handle mutex) { CloseHandle(to_handle(mutex)); }

namespace {

// What kind of object, other than a mutex, has the name: asked of each kind
// that shares the namespace, with a right that every holder of a handle has.
const char* other_object_kind(const char* name)
{
    const struct {
        HANDLE (*open)(const char* name);
        const char* kind;
    } kinds[] = {
        {[](const char* n) { return OpenEventA(SYNCHRONIZE, FALSE, n); }, "an event"},
        {[](const char* n) { return OpenSemaphoreA(SYNCHRONIZE, FALSE, n); }, "a semaphore"},
        {[](const char* n) { return OpenWaitableTimerA(SYNCHRONIZE, FALSE, n); }, "a waitable timer"},
        {[](const char* n) { return OpenFileMappingA(FILE_MAP_READ, FALSE, n); }, "a file mapping"},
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
    return "an object of another kind";
}

} // namespace

// Access denied means that the mutex is there: a service that creates it
// with its default descriptor grants a standard user nothing. Not found, or
// an object of that name that is no mutex, means no server.
bool mutex_exists_why(const char* name, mutex_absence* why)
{
    *why = mutex_absence{};
    const HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (mutex != nullptr) {
        CloseHandle(mutex);
        return true;
    }
    const DWORD error = GetLastError();
    // The namespace's prefix is written as it is, as a pipe's is; the name
    // after it is escaped.
    const std::size_t prefix_length =
        std::strncmp(name, mutex_prefix, sizeof mutex_prefix - 1) == 0 ? sizeof mutex_prefix - 1 : 0;
    char shown[160] = {};
    std::memcpy(shown, name, prefix_length);
    escape_outside_text(name + prefix_length, std::strlen(name + prefix_length), shown + prefix_length,
                        sizeof shown - prefix_length);
    switch (error) {
    case ERROR_ACCESS_DENIED: return true;
    case ERROR_FILE_NOT_FOUND:
        why->cause = mutex_absence_cause::not_found;
        std::snprintf(why->detail, sizeof why->detail, "there is no mutex %s (ERROR_FILE_NOT_FOUND)", shown);
        break;
    case ERROR_INVALID_HANDLE:
        why->cause = mutex_absence_cause::other_kind;
        std::snprintf(why->detail, sizeof why->detail, "%s is %s, not a mutex (ERROR_INVALID_HANDLE)", shown,
                      other_object_kind(name));
        break;
    default: {
        char text[200] = {};
        error_text(error, text, sizeof text);
        why->cause = mutex_absence_cause::other;
        std::snprintf(why->detail, sizeof why->detail, "the mutex %s cannot be opened: %s", shown, text);
        break;
    }
    }
    return false;
}
