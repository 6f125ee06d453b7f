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

// What a file of that mode is.
mutex_object_kind file_kind(mode_t mode)
{
    return S_ISREG(mode)    ? mutex_object_kind::regular_file
           : S_ISLNK(mode)  ? mutex_object_kind::symbolic_link
           : S_ISFIFO(mode) ? mutex_object_kind::fifo
           : S_ISDIR(mode)  ? mutex_object_kind::folder
           : S_ISSOCK(mode) ? mutex_object_kind::socket
                            : mutex_object_kind::device;
}

// What stood at path where open_mutex_file failed there with error.
void find_missing_file(int error, mutex_absence* absence)
{
    struct stat status {};
    const bool has_status = lstat(absence->where, &status) == 0;
    absence->error = static_cast<unsigned long>(error);
    if (error == ENOENT) {
        absence->cause = mutex_absence_cause::not_found;
    } else if (has_status && !S_ISREG(status.st_mode)) {
        absence->cause = mutex_absence_cause::other_kind;
        absence->found = file_kind(status.st_mode);
        absence->error = 0; // open_mutex_file's own EINVAL, no error of the system's
    } else if (error == EACCES && has_status) {
        absence->cause = mutex_absence_cause::no_access;
        absence->found = mutex_object_kind::regular_file;
        judge_uid(status.st_uid, &absence->owner);
        absence->mode = static_cast<unsigned>(status.st_mode & 07777);
    } else {
        absence->cause = mutex_absence_cause::other;
    }
}

// A descriptor can be 0 when standard input is closed, and 0 is the null
// mutex handle, so handles carry the descriptor plus one.
mutex_handle to_mutex_handle(int fd) { return static_cast<mutex_handle>(fd) + 1; }
int to_fd(mutex_handle mutex) { return static_cast<int>(mutex - 1); }

// mutex_create, with failure always given.
mutex_handle create_mutex_file(const char* name, mutex_create_failure* failure)
{
    char path[256] = {};
    if (!mutex_path(name, path, sizeof path)) {
        failure->cause = mutex_create_cause::other;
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
        const bool other_kind = lstat(path, &status) == 0 && !S_ISREG(status.st_mode);
        failure->cause = other_kind ? mutex_create_cause::other_kind : mutex_create_cause::other;
        failure->code = other_kind && error == EINVAL ? 0 : static_cast<unsigned long>(error);
        return null_mutex_handle;
    }
    // A mutex that cannot be held is not held: the caller goes on without it.
    if (!take_shared_lock(fd)) {
        const int error = errno;
        close(fd);
        failure->cause = error == EWOULDBLOCK ? mutex_create_cause::locked : mutex_create_cause::other;
        failure->code = error == EWOULDBLOCK ? 0 : static_cast<unsigned long>(error);
        return null_mutex_handle;
    }
    return to_mutex_handle(fd);
}

} // namespace

mutex_handle mutex_create(const char* name, mutex_create_failure* failure)
{
    mutex_create_failure unasked{};
    return create_mutex_file(name, failure != nullptr ? failure : &unasked);
}

void mutex_close(mutex_handle mutex) { close(to_fd(mutex)); }

bool mutex_exists_why(const char* name, mutex_absence* absence)
{
    *absence = mutex_absence{};
    if (!mutex_path(name, absence->where, sizeof absence->where)) {
        absence->cause = mutex_absence_cause::other;
        absence->step = mutex_look_step::name;
        return false;
    }
    const int fd = open_mutex_file(absence->where, 0);
    if (fd < 0) {
        absence->step = mutex_look_step::open;
        find_missing_file(errno, absence);
        return false;
    }
    // The existence test: an exclusive lock is granted only when nobody
    // holds the mutex. Closing drops it at once.
    const bool granted = flock(fd, LOCK_EX | LOCK_NB) == 0;
    const int error = errno;
    close(fd);
    absence->step = mutex_look_step::lock;
    if (granted) {
        absence->cause = mutex_absence_cause::not_found;
        return false;
    }
    if (error != EWOULDBLOCK) {
        absence->cause = mutex_absence_cause::other;
        absence->error = static_cast<unsigned long>(error);
        return false;
    }
    *absence = mutex_absence{};
    return true;
}
