// The POSIX form of the platform services, for Linux.
//
// A pipe "\\.\pipe\NAME" is a SOCK_SEQPACKET socket in the abstract
// namespace under NAME: message boundaries are kept, a short read discards
// the rest of its message, and nothing is left on disk. A mutex
// "Global\NAME" is the file /dev/shm/NAME.lock; it exists while a process
// holds a shared flock on it, so the kernel ends it with its last holder.
#include "platform/mutex.h"
#include "platform/console.h"
#include "platform/loopback.h"
#include "platform/pipe.h"
#include "platform/pipe_server.h"
#include "platform/posix/internal.h"
#include "platform/posix/loopback_tables.h"
#include "platform/process.h"
#include "platform/trust.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char pipe_prefix[] = "\\\\.\\pipe\\";
const char mutex_prefix[] = "Global\\";
const char mutex_folder[] = "/dev/shm/";
// Readable by all: anyone may test or hold a mutex, and nobody writes to it.
constexpr mode_t mutex_file_mode = 0644;

// With SO_PASSCRED every message arrives with the sender's credentials, even
// an empty one; the end of the connection arrives with none. That is how an
// empty reply is told apart from a server that went away.
bool pass_credentials(int fd)
{
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

// Only a server running as our own user, or as root, may answer for the
// KZR-2 Server: anyone else could claim the name first and read requests.
bool uid_is_trusted(uid_t uid) { return uid == getuid() || uid == 0; }

bool peer_uid(int fd, uid_t* uid)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return false;
    }
    *uid = peer.uid;
    return true;
}

// Whom a server of ours serves. Run by a user, it serves that user and
// root, whose clients trust it; anyone else could otherwise have requests
// answered, as the abstract namespace lets every user connect. Run as root,
// it serves every local user, as a system server does: each user's client
// trusts root.
bool server_serves(int fd)
{
    uid_t uid = 0;
    return peer_uid(fd, &uid) && (getuid() == 0 || uid_is_trusted(uid));
}

// A user's name, escaped; empty where the user database does not know the id.
void user_name(uid_t uid, char* name, std::size_t size)
{
    name[0] = '\0';
    passwd entry{};
    passwd* found = nullptr;
    char strings[1024] = {};
    if (getpwuid_r(uid, &entry, strings, sizeof strings, &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        escape_outside_text(found->pw_name, std::strlen(found->pw_name), name, size);
    }
}

void judge_uid(uid_t uid, pipe_peer* peer)
{
    *peer = pipe_peer{};
    std::snprintf(peer->identity, sizeof peer->identity, "%lu", static_cast<unsigned long>(uid));
    user_name(uid, peer->name, sizeof peer->name);
    peer->trusted = uid_is_trusted(uid);
}

// "alice (uid 1000)", or "uid 1000" for a user without a name.
void describe_user(uid_t uid, char* text, std::size_t size)
{
    char name[128] = {};
    user_name(uid, name, sizeof name);
    if (name[0] != '\0') {
        std::snprintf(text, size, "%s (uid %lu)", name, static_cast<unsigned long>(uid));
    } else {
        std::snprintf(text, size, "uid %lu", static_cast<unsigned long>(uid));
    }
}

// Sets why's cause and gives its detail to fill, with snprintf and
// pipe_refusal_detail_size.
char* refusal_detail(pipe_refusal* why, pipe_refusal_cause cause)
{
    *why = pipe_refusal{};
    why->cause = cause;
    return why->detail;
}

// Why this thread's last pipe_write or pipe_read failed: an errno, or 0
// when the peer closed the connection.
thread_local int last_pipe_error = 0;

// "Connection refused (ECONNREFUSED)"; strerror is not safe on threads.
void error_text(int error, char* text, std::size_t size)
{
    const char* description = strerrordesc_np(error);
    const char* name = strerrorname_np(error);
    if (description != nullptr && name != nullptr) {
        std::snprintf(text, size, "%s (%s)", description, name);
    } else {
        std::snprintf(text, size, "errno %d", error);
    }
}

// The abstract namespace keeps each socket type apart: a socket of another
// type under the name is not found by a seqpacket connect, which is refused
// as if nothing were there. Whether one is there is asked of the other two
// types; nothing is sent, and a stream connection is closed at once. Gives
// the type's name, or nullptr.
const char* other_type_at(const sockaddr_un* address, socklen_t length)
{
    const struct {
        int type;
        const char* name;
    } others[] = {{SOCK_STREAM, "a stream socket (SOCK_STREAM)"},
                  {SOCK_DGRAM, "a datagram socket (SOCK_DGRAM)"}};
    for (const auto& other : others) {
        const int fd = socket(AF_UNIX, other.type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            continue;
        }
        const int result = connect(fd, reinterpret_cast<const sockaddr*>(address), length);
        const int error = errno;
        close(fd);
        // A full backlog (EAGAIN) means a listener all the same.
        if (result == 0 || error == EAGAIN || error == EINPROGRESS) {
            return other.name;
        }
    }
    return nullptr;
}

// Says why connect failed with error, the socket being named name; looks
// for a socket of another type there only when the caller asked why.
void refuse_connect(pipe_refusal* why, bool asked, const char* name, int error, const sockaddr_un* address,
                    socklen_t length)
{
    char text[128] = {};
    error_text(error, text, sizeof text);
    const char* other_type = nullptr;
    if (error == ECONNREFUSED && asked) {
        other_type = other_type_at(address, length);
    }
    if (other_type != nullptr) {
        std::snprintf(
            refusal_detail(why, pipe_refusal_cause::wrong_type), pipe_refusal_detail_size,
            "no seqpacket socket listens at the abstract socket @%s, but %s is there; the KZR-2 Server "
            "listens with SOCK_SEQPACKET",
            name, other_type);
        return;
    }
    // A socket that is bound at the name and does not listen refuses a
    // connection as if nothing were there.
    const unsigned bound_type =
        error == ECONNREFUSED && why != nullptr ? unix_bound_type_at(address->sun_path + 1) : 0;
    switch (error) {
    case ECONNREFUSED:
    case ENOENT:
        if (bound_type != 0) {
            std::snprintf(
                refusal_detail(why, pipe_refusal_cause::no_server), pipe_refusal_detail_size,
                "no server listens at the abstract socket @%s (%s); a socket, %s, is bound there but "
                "does not listen; the KZR-2 Server listens there with SOCK_SEQPACKET",
                name, text, unix_socket_type_name(bound_type));
            break;
        }
        std::snprintf(refusal_detail(why, pipe_refusal_cause::no_server), pipe_refusal_detail_size,
                      "no server listens at the abstract socket @%s (%s); the KZR-2 Server is not running",
                      name, text);
        break;
    case EPROTOTYPE:
        std::snprintf(refusal_detail(why, pipe_refusal_cause::wrong_type), pipe_refusal_detail_size,
                      "the socket at @%s is not a seqpacket socket (%s); the KZR-2 Server listens with "
                      "SOCK_SEQPACKET",
                      name, text);
        break;
    case EAGAIN:
        std::snprintf(refusal_detail(why, pipe_refusal_cause::busy), pipe_refusal_detail_size,
                      "the server at @%s takes no more connections now (its backlog is full: %s)", name,
                      text);
        break;
    default:
        std::snprintf(refusal_detail(why, pipe_refusal_cause::other), pipe_refusal_detail_size,
                      "connect to @%s failed: %s", name, text);
        break;
    }
}

long long monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until fd is ready for events (or has hung up). False when
// timeout_ms ran out; a negative timeout waits for good. A signal neither
// ends the wait nor starts its time afresh.
bool wait_ready(int fd, short events, int timeout_ms)
{
    const long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            const long long left = deadline - monotonic_ms();
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, wait_ms);
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            return true; // let the read or write itself report the failure
        }
    }
}

bool wait_readable(int fd, int timeout_ms) { return wait_ready(fd, POLLIN, timeout_ms); }

// Takes one message into buffer; the kernel drops what does not fit. Gives
// its length (0 for an empty message), or -1 when there is none: at the end
// of the connection, or on an error such as EAGAIN under MSG_DONTWAIT.
ssize_t receive_message(int fd, char* buffer, std::size_t limit, int flags)
{
    iovec data{buffer, limit};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = 0;
    do {
        received = recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received == 0 && CMSG_FIRSTHDR(&message) == nullptr) {
        errno = 0;
        return -1; // no credentials: the peer closed the connection
    }
    return received;
}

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

} // namespace

bool pipe_address(const char* path, sockaddr_un* address, socklen_t* length)
{
    const std::size_t prefix_length = sizeof pipe_prefix - 1;
    if (std::strncmp(path, pipe_prefix, prefix_length) != 0) {
        return false;
    }
    const char* name = path + prefix_length;
    const std::size_t name_length = std::strlen(name);
    if (name_length == 0 || name_length >= sizeof address->sun_path) {
        return false;
    }
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path + 1, name, name_length);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_length);
    return true;
}

pipe_handle pipe_connect(const char* path, pipe_refusal* asked_why)
{
    // A caller that did not ask why gets the detail written here, on the
    // stack. A thread_local scratch would sit in the static TLS at the top
    // of every thread's stack, CivetWeb's 50 idle workers included, and put
    // each of them on one more resident page.
    pipe_refusal unasked{};
    pipe_refusal* const why = asked_why != nullptr ? asked_why : &unasked;
    refusal_detail(why, pipe_refusal_cause::none);
    sockaddr_un address{};
    socklen_t length = 0;
    if (!pipe_address(path, &address, &length)) {
        std::snprintf(refusal_detail(why, pipe_refusal_cause::other), pipe_refusal_detail_size, "%s",
                      "the pipe's path is not of the form \\\\.\\pipe\\NAME");
        return invalid_pipe_handle;
    }
    // What the abstract address holds, for the detail.
    char name[128] = {};
    const char* raw_name = path + sizeof pipe_prefix - 1;
    escape_outside_text(raw_name, std::strlen(raw_name), name, sizeof name);
    char text[128] = {};
    // Non-blocking for the connect alone: a server whose backlog is full has
    // no free instance, and the client does not wait for one.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error_text(errno, text, sizeof text);
        std::snprintf(refusal_detail(why, pipe_refusal_cause::other), pipe_refusal_detail_size,
                      "no socket: %s", text);
        return invalid_pipe_handle;
    }
    if (!pass_credentials(fd) || connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        refuse_connect(why, asked_why != nullptr, name, errno, &address, length);
        close(fd);
        return invalid_pipe_handle;
    }
    uid_t uid = 0;
    if (!peer_uid(fd, &uid)) {
        error_text(errno, text, sizeof text);
        std::snprintf(refusal_detail(why, pipe_refusal_cause::other), pipe_refusal_detail_size,
                      "the server at @%s cannot be identified: %s", name, text);
        close(fd);
        return invalid_pipe_handle;
    }
    if (!uid_is_trusted(uid)) {
        char seen[160] = {};
        char trusted[200] = {};
        describe_user(uid, seen, sizeof seen);
        pipe_trusted_peers(trusted, sizeof trusted);
        std::snprintf(refusal_detail(why, pipe_refusal_cause::untrusted_peer), pipe_refusal_detail_size,
                      "the server at @%s runs as %s, a user the client does not trust; it trusts %s", name,
                      seen, trusted);
        close(fd);
        return invalid_pipe_handle;
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        error_text(errno, text, sizeof text);
        std::snprintf(refusal_detail(why, pipe_refusal_cause::other), pipe_refusal_detail_size,
                      "fcntl failed: %s", text);
        close(fd);
        return invalid_pipe_handle;
    }
    return fd;
}

bool pipe_judge_peer(const char* identity, pipe_peer* peer)
{
    *peer = pipe_peer{};
    if (identity == nullptr || *identity < '0' || *identity > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(identity, &end, 10);
    if (errno != 0 || *end != '\0' || value > static_cast<uid_t>(-1)) {
        return false;
    }
    judge_uid(static_cast<uid_t>(value), peer);
    return true;
}

bool pipe_peer_of(pipe_handle pipe, pipe_peer* peer)
{
    *peer = pipe_peer{};
    uid_t uid = 0;
    if (!peer_uid(static_cast<int>(pipe), &uid)) {
        return false;
    }
    judge_uid(uid, peer);
    return true;
}

void pipe_trusted_peers(char* text, std::size_t size)
{
    char own[160] = {};
    char root[160] = {};
    describe_user(getuid(), own, sizeof own);
    describe_user(0, root, sizeof root);
    if (getuid() == 0) {
        std::snprintf(text, size, "%s alone", root);
    } else {
        std::snprintf(text, size, "its own user %s or %s", own, root);
    }
}

pipe_io_result pipe_write(pipe_handle pipe, const char* bytes, std::size_t count, int timeout_ms)
{
    const int fd = static_cast<int>(pipe);
    const long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        // MSG_NOSIGNAL: a server that has gone must fail the write, not end
        // the process with SIGPIPE. MSG_DONTWAIT: a seqpacket message is
        // queued whole or not at all, so a send that finds the peer's queue
        // full has sent nothing, and is made again once there is room.
        const ssize_t sent = send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            last_pipe_error = EMSGSIZE; // a part of the message only
            return static_cast<std::size_t>(sent) == count ? pipe_io_result::ok : pipe_io_result::failed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            last_pipe_error = errno;
            return pipe_io_result::failed;
        }
        int left_ms = -1;
        if (timeout_ms >= 0) {
            const long long left = deadline - monotonic_ms();
            left_ms = left > 0 ? static_cast<int>(left) : 0;
        }
        if (!wait_ready(fd, POLLOUT, left_ms)) {
            last_pipe_error = ETIMEDOUT;
            return pipe_io_result::timed_out;
        }
    }
}

// A socket cannot tell whether the peer has taken a message: the read that
// follows waits for the reply instead.
pipe_io_result pipe_flush(pipe_handle, int) { return pipe_io_result::ok; }

pipe_io_result pipe_read(pipe_handle pipe, char* buffer, std::size_t limit, std::size_t* count,
                         int timeout_ms)
{
    const int fd = static_cast<int>(pipe);
    *count = 0;
    if (!wait_readable(fd, timeout_ms)) {
        return pipe_io_result::timed_out;
    }
    const ssize_t received = receive_message(fd, buffer, limit, 0);
    if (received < 0) {
        last_pipe_error = errno;
        return pipe_io_result::failed;
    }
    *count = static_cast<std::size_t>(received);
    return pipe_io_result::ok;
}

bool pipe_last_error(char* text, std::size_t size, bool opened_now)
{
    // A server closes, unread, the connections of users that it does not
    // serve: its close discards what we wrote (ECONNRESET), or comes before
    // our write (EPIPE). One that read and then closed gives the end of the
    // connection instead. On a connection opened for this exchange nothing
    // was written before, so the server never read a byte of ours.
    if (opened_now && (last_pipe_error == ECONNRESET || last_pipe_error == EPIPE)) {
        std::snprintf(text, size,
                      "the server closed the connection before reading: it does not serve uid %lu",
                      static_cast<unsigned long>(geteuid()));
        return true;
    }
    if (last_pipe_error == 0) {
        std::snprintf(text, size, "the server closed the connection");
    } else {
        error_text(last_pipe_error, text, size);
    }
    return false;
}

// Every message of a seqpacket socket, an empty one too, reaches the peer.
bool pipe_carries_empty_messages(pipe_handle) { return true; }

bool pipe_discard_pending(pipe_handle pipe)
{
    // A one-byte buffer takes a whole message: the kernel drops the rest.
    // Stops at the first moment nothing waits, or at the end of the
    // connection, which is left for the read to meet. Once the bound is
    // reached, the next message is only looked at.
    const int fd = static_cast<int>(pipe);
    const long long deadline = monotonic_ms() + discard_limit_ms;
    char byte = 0;
    for (int dropped = 0;; ++dropped) {
        const bool bound_reached = dropped >= discard_limit_messages || monotonic_ms() >= deadline;
        if (receive_message(fd, &byte, 1, MSG_DONTWAIT | (bound_reached ? MSG_PEEK : 0)) < 0) {
            return true;
        }
        if (bound_reached) {
            return false;
        }
    }
}

void pipe_close(pipe_handle pipe) { close(static_cast<int>(pipe)); }

// A socket's listener goes on listening whatever its connections do.
void pipe_end_connection(pipe_handle /*listener*/, pipe_handle connection) { pipe_close(connection); }

bool pipe_peek(pipe_handle pipe, char* buffer, std::size_t limit, std::size_t* count)
{
    const int fd = static_cast<int>(pipe);
    *count = 0;
    wait_readable(fd, -1);
    const ssize_t received = receive_message(fd, buffer, limit, MSG_PEEK);
    if (received < 0) {
        return false;
    }
    *count = static_cast<std::size_t>(received);
    return true;
}

pipe_handle pipe_listen(const char* path)
{
    sockaddr_un address{};
    socklen_t length = 0;
    if (!pipe_address(path, &address, &length)) {
        return invalid_pipe_handle;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return invalid_pipe_handle;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, SOMAXCONN) != 0) {
        close(fd);
        return invalid_pipe_handle;
    }
    return fd;
}

pipe_handle pipe_accept(pipe_handle listener)
{
    for (;;) {
        const int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // The abstract namespace has no permissions: any user can
            // connect, so a connection of a user that we do not serve is
            // closed unread and never handed to the server.
            if (server_serves(fd) && pass_credentials(fd)) {
                return fd;
            }
            close(fd);
            continue;
        }
        if (errno != EINTR && errno != ECONNABORTED) {
            return invalid_pipe_handle;
        }
    }
}

mutex_handle mutex_open(const char* name)
{
    char path[256] = {};
    if (!mutex_path(name, path, sizeof path)) {
        return null_mutex_handle;
    }
    const int fd = open_mutex_file(path, 0);
    if (fd < 0) {
        return null_mutex_handle;
    }
    // An exclusive lock is granted only when nobody holds the mutex: then the
    // file is a leftover and the mutex does not exist. Closing drops the probe.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
        close(fd);
        return null_mutex_handle;
    }
    // Like a Win32 handle, ours keeps the mutex alive until it is closed.
    // Where an exclusive lock stays in the way, the mutex exists all the same
    // and the handle is given without a hold.
    take_shared_lock(fd);
    return to_mutex_handle(fd);
}

mutex_handle mutex_create(const char* name)
{
    char path[256] = {};
    if (!mutex_path(name, path, sizeof path)) {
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
        return null_mutex_handle;
    }
    // A mutex that cannot be held is not held: the caller goes on without it.
    if (!take_shared_lock(fd)) {
        close(fd);
        return null_mutex_handle;
    }
    return to_mutex_handle(fd);
}

void mutex_close(mutex_handle mutex) { close(to_fd(mutex)); }

bool mutex_exists(const char* name)
{
    mutex_absence why{};
    return mutex_exists_why(name, &why);
}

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

// A file in /dev/shm has no descriptor of that kind.
mutex_handle mutex_create_system_only(const char*) { return null_mutex_handle; }

// The console stands in for the box: the caption and the text on standard
// error, and Enter for OK. The whole line is taken, so that a later read of
// standard input starts afresh. End of input dismisses the box at once.
void show_warning_box(const char* caption, const char* text)
{
    std::fprintf(stderr, "%s: %s\nPress Enter to continue.\n", caption, text);
    std::fflush(stderr);
    int c = 0;
    do {
        c = std::getchar();
    } while (c != '\n' && c != EOF);
}

// A Unix socket's peer is known by its process's user alone.
bool pipe_set_owner(const char*) { return false; }

// A seqpacket socket keeps every message's boundary.
bool pipe_set_byte_type(bool byte_type) { return !byte_type; }

bool pipe_set_instance_limit(int instances) { return instances == 0; }

// An abstract socket has no descriptor to grant anything in.
bool pipe_set_extra_grant(const char*, bool) { return false; }

namespace {

int loopback_holder = -1;
int listener_holder = -1;

// An IPv6-only TCP socket bound to [::1]:port with the given SOL_SOCKET
// options on; -1 with errno set when the bind fails.
int bind_ipv6_loopback(int port, const int* options, std::size_t option_count)
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    bool ready = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0;
    for (std::size_t i = 0; ready && i < option_count; ++i) {
        ready = setsockopt(fd, SOL_SOCKET, options[i], &on, sizeof on) == 0;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    if (!ready || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Binds [::1]:port beside closed connections that are still finishing
// there, where they allow it: a TIME_WAIT lets a socket bind beside it
// when both allow reuse of the address, or both of the port. With the
// options off again, no socket of anyone can bind beside ours any more,
// whatever options it sets. The port option is tried last: where it was
// needed, sockets of our own user may still share the port, as the kernel
// lets one user's sockets do.
int bind_ipv6_loopback_beside_connections(int port)
{
    // Address reuse alone first, then with port reuse as well.
    static const int reuse_options[] = {SO_REUSEADDR, SO_REUSEPORT};
    for (std::size_t count = 1; count <= 2; ++count) {
        const int fd = bind_ipv6_loopback(port, reuse_options, count);
        if (fd < 0) {
            continue;
        }
        const int off = 0;
        bool held = true;
        for (std::size_t i = 0; held && i < count; ++i) {
            held = setsockopt(fd, SOL_SOCKET, reuse_options[i], &off, sizeof off) == 0;
        }
        if (held) {
            return fd;
        }
        close(fd);
    }
    return -1;
}

// What one try to bind [::1]:port met.
enum class ipv6_try { bound, no_ipv6, program, lingering, nothing_shown };

// Binds [::1]:port into *fd, or says what stands in the way.
ipv6_try try_ipv6_loopback(int port, int* fd)
{
    // No SO_REUSEADDR or SO_REUSEPORT: while this socket is bound, no other
    // can bind [::1]:port, whatever options it sets. V6ONLY, so that the
    // IPv4 side stays the library's.
    *fd = bind_ipv6_loopback(port, nullptr, 0);
    if (*fd >= 0) {
        return ipv6_try::bound;
    }
    const int error = errno;
    if (error == EAFNOSUPPORT || error == EADDRNOTAVAIL) {
        return ipv6_try::no_ipv6;
    }
    if (error != EADDRINUSE) {
        return ipv6_try::program;
    }
    // Looked at after the bind, so a connection that ended in between is
    // missing from the tables as well as a socket that is only bound.
    const loopback_users users = loopback_port_users(loopback_family::ipv6, port);
    if (users.program) {
        return ipv6_try::program;
    }
    if (!users.lingering) {
        return ipv6_try::nothing_shown;
    }
    *fd = bind_ipv6_loopback_beside_connections(port);
    return *fd >= 0 ? ipv6_try::bound : ipv6_try::lingering;
}

// The listening socket of ours that is bound to 127.0.0.1:port, duplicated;
// -1 when there is none.
int duplicate_own_listener(int port)
{
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return -1;
    }
    int found = -1;
    while (found < 0) {
        // readdir is unsafe only on a stream that threads share; this one
        // is this call's own.
        const dirent* entry = readdir(folder); // NOLINT(concurrency-mt-unsafe)
        if (entry == nullptr) {
            break;
        }
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(folder)) {
            continue;
        }
        // Duplicated before it is looked at: a descriptor that another
        // thread closes meanwhile may be given to another file, and the look
        // must be at the very socket that is kept.
        const int copy = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            continue;
        }
        sockaddr_in address{};
        socklen_t size = sizeof address;
        int listening = 0;
        socklen_t listening_size = sizeof listening;
        if (getsockname(copy, reinterpret_cast<sockaddr*>(&address), &size) == 0 && size == sizeof address &&
            address.sin_family == AF_INET && address.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
            address.sin_port == htons(static_cast<std::uint16_t>(port)) &&
            getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_size) == 0 && listening != 0) {
            found = copy;
        } else {
            close(copy);
        }
    }
    closedir(folder);
    return found;
}

} // namespace

ipv6_loopback loopback_claim(int port, bool keep_bound)
{
    int fd = -1;
    ipv6_try outcome = try_ipv6_loopback(port, &fd);
    if (outcome == ipv6_try::nothing_shown) {
        // What refused the bind has ended since, or it is a socket that is
        // only bound, which no table shows: a program's. Another try tells.
        outcome = try_ipv6_loopback(port, &fd);
    }
    switch (outcome) {
    case ipv6_try::bound: break;
    case ipv6_try::no_ipv6: return ipv6_loopback::absent;
    case ipv6_try::lingering: return ipv6_loopback::busy;
    case ipv6_try::program:
    case ipv6_try::nothing_shown: return ipv6_loopback::taken;
    }
    if (keep_bound) {
        loopback_holder = fd;
    } else {
        close(fd);
    }
    return ipv6_loopback::claimed;
}

void loopback_release()
{
    if (loopback_holder >= 0) {
        close(loopback_holder);
        loopback_holder = -1;
    }
}

// Linux keeps a closed connection in TIME_WAIT for 60 s.
const int connection_linger_ms = 60000;

bool ipv4_loopback_busy(int port)
{
    const loopback_users users = loopback_port_users(loopback_family::ipv4, port);
    return users.lingering && !users.program;
}

bool loopback_listener_hold(int port)
{
    loopback_listener_release();
    listener_holder = duplicate_own_listener(port);
    return listener_holder >= 0;
}

void loopback_listener_release()
{
    if (listener_holder >= 0) {
        close(listener_holder);
        listener_holder = -1;
    }
}

// A console program on Linux runs in a terminal that outlives it, so the
// line on standard error is enough.
void report_start_failure(const char* /*caption*/, const char* line)
{
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
}

bool touch_loopback_port(int port, int wait_ms)
{
    // Non-blocking: a listener whose queue is full drops the handshake, and a
    // blocking connect would then retry for seconds.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        connected = poll(&entry, 1, wait_ms) == 1 &&
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    close(fd);
    return connected;
}

int run_program(char* const* argv)
{
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}
