// The client's open of a pipe on Linux, and why it refuses what it finds.
//
// A pipe "\\.\pipe\NAME" is a SOCK_SEQPACKET socket in the abstract
// namespace under NAME: message boundaries are kept, a short read discards
// the rest of its message, and nothing is left on disk.
#include "platform/pipe.h"

#include "platform/common/internal.h"
#include "platform/console.h"
#include "platform/posix/internal.h"
#include "platform/trust.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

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
    switch (error) {
    case ECONNREFUSED:
    case ENOENT:
        // What else may be there (a socket bound without listening, a near
        // name) is the checker's to find.
        std::snprintf(refusal_detail(why, pipe_refusal_cause::no_server), pipe_refusal_detail_size,
                      "no server listens at the abstract socket @%s (%s); the KZR-2 Server is not running, "
                      "or not at this name (kzr2-check-server names what is there)",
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

} // namespace

// With SO_PASSCRED every message arrives with the sender's credentials, even
// an empty one; the end of the connection arrives with none. That is how an
// empty reply is told apart from a server that went away.
bool pass_credentials(int fd)
{
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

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
