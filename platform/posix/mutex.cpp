// Named mutexes on Linux. A mutex "Global\NAME" is the file
// /dev/shm/NAME.lock; it exists while a process holds a shared flock on it,
// so the kernel ends it with its last holder.
#include "platform/mutex.h"

#include "platform/common/internal.h"
#include "platform/posix/internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char mutex_folder[] = "/dev/shm/";
// Readable by all: anyone may test or hold a mutex, and nobody writes to it.
constexpr mode_t mutex_file_mode = 0644;

bool mutex_path(const char* name, char* path, std::size_t size)
{
    const std::size_t prefix_length = sizeof mutex_prefix - 1;
    if (std::strncmp(name, mutex_prefix, prefix_length) != 0) {
        return false;
    }
    const char* base = name + prefix_length;
    if (*base == '\0' || std::strchr(base, '/') != nullptr) {
        return false;
    }
    const int written = std::snprintf(path, size, "%s%s.lock", mutex_folder, base);
    return written > 0 && static_cast<std::size_t>(written) < size;
}

// The mutex files lie in a folder every user may write to, so whatever is
// found at the path may be another user's: a link (not followed), a FIFO or
// a device (opened without blocking, then refused), or a regular file. Gives
// the open file, or -1 with errno set.
int open_mutex_file(const char* path, int flags)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | flags, mutex_file_mode);
    if (fd < 0) {
        return -1;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// How long a shared lock is tried for. Another process's existence probe
// holds its exclusive lock for a moment only; an exclusive lock held longer
// is another user's doing, and the start must not wait on it.
constexpr long long shared_lock_patience_ms = 1000;
constexpr int shared_lock_retry_ms = 10;

// Takes a shared lock without ever blocking for good. False when someone
// held an exclusive lock for the whole of the patience.
bool take_shared_lock(int fd)
{
    const long long deadline = monotonic_ms() + shared_lock_patience_ms;
    for (;;) {
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
            return true;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error != EWOULDBLOCK || monotonic_ms() >= deadline) {
            return false;
        }
        poll(nullptr, 0, shared_lock_retry_ms);
    }
}

// What a file of that mode is, for a line: "a FIFO", say; nullptr for a
// regular file.
const char* file_kind(mode_t mode)
{
    return S_ISREG(mode)    ? nullptr
           : S_ISLNK(mode)  ? "a symbolic link"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISDIR(mode)  ? "a folder"
           : S_ISSOCK(mode) ? "a socket"
                            : "a device";
}

// Why open_mutex_file gave no file at path, where it failed with error.
void describe_missing_file(const char* path, int error, mutex_absence* why)
{
    struct stat status {};
    const bool seen = lstat(path, &status) == 0;
    const char* kind = seen ? file_kind(status.st_mode) : nullptr;
    char text[128] = {};
    error_text(error, text, sizeof text);
    if (error == ENOENT) {
        why->cause = mutex_absence_cause::not_found;
        std::snprintf(why->detail, sizeof why->detail, "there is no %s", path);
    } else if (kind != nullptr) {
        why->cause = mutex_absence_cause::other_kind;
        std::snprintf(why->detail, sizeof why->detail, "%s is %s, not a regular file", path, kind);
    } else if (error == EACCES && seen) {
        char owner[160] = {};
        describe_user(status.st_uid, owner, sizeof owner);
        why->cause = mutex_absence_cause::no_access;
        std::snprintf(why->detail, sizeof why->detail,
                      "this user may not open %s, a file of %s with mode %04o (%s)", path, owner,
                      static_cast<unsigned>(status.st_mode & 07777), text);
    } else {
        why->cause = mutex_absence_cause::other;
        std::snprintf(why->detail, sizeof why->detail, "%s cannot be opened: %s", path, text);
    }
}

// A descriptor can be 0 when standard input is closed, and 0 is the null
// mutex handle, so handles carry the descriptor plus one.
mutex_handle to_mutex_handle(int fd) { return static_cast<mutex_handle>(fd) + 1; }
int to_fd(mutex_handle mutex) { return static_cast<int>(mutex - 1); }

// mutex_create, with why always given.
mutex_handle create_mutex_file(const char* name, mutex_create_failure* why)
{
    char path[256] = {};
    if (!mutex_path(name, path, sizeof path)) {
        why->cause = mutex_create_cause::other;
        return null_mutex_handle;
    }
    // Open before create: where fs.protected_regular is set, O_CREAT on a
    // file of another user in /dev/shm is refused even though it exists.
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
        fd = open_mutex_file(path, 0);
        if (fd < 0 && errno == ENOENT) {
            fd = open_mutex_file(path, O_CREAT | O_EXCL);
            // Every user must be able to open the file, to see the mutex or
            // to hold it later on, whatever umask its creator runs with: the
            // file outlives us. The umask has cut the mode that open was
            // given, so it is set again. Should that fail, the mutex still
            // works for our own user.
            if (fd >= 0) {
                fchmod(fd, mutex_file_mode);
            }
        }
        if (fd < 0 && errno != EEXIST && errno != ENOENT) {
            break;
        }
    }
    if (fd < 0) {
        const int error = errno;
        struct stat status {};
        // open_mutex_file refuses what is no regular file with EINVAL of
        // its own, which is no error of the system's.
        const bool other_kind = lstat(path, &status) == 0 && file_kind(status.st_mode) != nullptr;
        why->cause = other_kind ? mutex_create_cause::other_kind : mutex_create_cause::other;
        why->code = other_kind && error == EINVAL ? 0 : static_cast<unsigned long>(error);
        return null_mutex_handle;
    }
    // A mutex that cannot be held is not held: the caller goes on without it.
    if (!take_shared_lock(fd)) {
        const int error = errno;
        close(fd);
        why->cause = error == EWOULDBLOCK ? mutex_create_cause::locked : mutex_create_cause::other;
        why->code = error == EWOULDBLOCK ? 0 : static_cast<unsigned long>(error);
        return null_mutex_handle;
    }
    return to_mutex_handle(fd);
}

} // namespace

mutex_handle mutex_create(const char* name, mutex_create_failure* why)
{
    mutex_create_failure failure{};
    const mutex_handle mutex = create_mutex_file(name, &failure);
    if (why != nullptr) {
        *why = failure;
    }
    return mutex;
}

void mutex_close(mutex_handle mutex) { close(to_fd(mutex)); }

bool mutex_exists_why(const char* name, mutex_absence* why)
{
    *why = mutex_absence{};
    char path[256] = {};
    if (!mutex_path(name, path, sizeof path)) {
        why->cause = mutex_absence_cause::other;
        std::snprintf(why->detail, sizeof why->detail, "the name is not of the form Global\\NAME");
        return false;
    }
    const int fd = open_mutex_file(path, 0);
    if (fd < 0) {
        describe_missing_file(path, errno, why);
        return false;
    }
    // The existence test: an exclusive lock is granted only when nobody
    // holds the mutex. Closing drops it at once.
    const bool granted = flock(fd, LOCK_EX | LOCK_NB) == 0;
    const int error = errno;
    close(fd);
    if (granted) {
        why->cause = mutex_absence_cause::not_found;
        std::snprintf(why->detail, sizeof why->detail, "%s is there, but no process holds a lock on it",
                      path);
        return false;
    }
    if (error != EWOULDBLOCK) {
        char text[128] = {};
        error_text(error, text, sizeof text);
        why->cause = mutex_absence_cause::other;
        std::snprintf(why->detail, sizeof why->detail, "%s cannot be locked: %s", path, text);
        return false;
    }
    return true;
}
