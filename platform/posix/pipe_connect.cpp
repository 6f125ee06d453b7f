// The client's open of a pipe on Linux, and why it refuses what it finds.
//
// A pipe "\\.\pipe\NAME" is a SOCK_SEQPACKET socket in the abstract
// namespace under NAME: message boundaries are kept, a short read discards
// the rest of its message, and nothing is left on disk.
#include "platform/pipe.h"

#include "platform/common/internal.h"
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
// types; nothing is sent, and a stream connection is closed at once.
pipe_socket_type other_type_at(const sockaddr_un* address, socklen_t length)
{
    const struct {
        int type;
        pipe_socket_type found;
    } others[] = {{SOCK_STREAM, pipe_socket_type::stream}, {SOCK_DGRAM, pipe_socket_type::datagram}};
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
            return other.found;
        }
    }
    return pipe_socket_type::none;
}

// The cause of a connect that failed with error; looks for a socket of
// another type there only when the caller asked why.
pipe_refusal_cause connect_cause(pipe_refusal* why, bool asked, int error, const sockaddr_un* address,
                                 socklen_t length)
{
    switch (error) {
    case ECONNREFUSED:
        if (asked) {
            why->found_type = other_type_at(address, length);
        }
        return why->found_type != pipe_socket_type::none ? pipe_refusal_cause::wrong_type
                                                         : pipe_refusal_cause::no_server;
    case ENOENT: return pipe_refusal_cause::no_server;
    case EPROTOTYPE: return pipe_refusal_cause::wrong_type;
    case EAGAIN: return pipe_refusal_cause::busy;
    default: return pipe_refusal_cause::other;
    }
}

} // namespace

const pipe_naming pipe_platform_naming = pipe_naming::abstract_socket;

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
    pipe_refusal unasked{};
    pipe_refusal* const why = asked_why != nullptr ? asked_why : &unasked;
    *why = pipe_refusal{};
    sockaddr_un address{};
    socklen_t length = 0;
    if (!pipe_address(path, &address, &length)) {
        return refuse(why, pipe_refusal_cause::other, pipe_open_step::path);
    }
    // Non-blocking for the connect alone: a server whose backlog is full has
    // no free instance, and the client does not wait for one.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return refuse(why, pipe_refusal_cause::other, pipe_open_step::socket,
                      static_cast<unsigned long>(errno));
    }
    if (!pass_credentials(fd) || connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        const int error = errno;
        close(fd);
        const pipe_refusal_cause cause = connect_cause(why, asked_why != nullptr, error, &address, length);
        return refuse(why, cause, pipe_open_step::open, static_cast<unsigned long>(error));
    }
    uid_t uid = 0;
    if (!peer_uid(fd, &uid)) {
        const int error = errno;
        close(fd);
        return refuse(why, pipe_refusal_cause::other, pipe_open_step::identify,
                      static_cast<unsigned long>(error));
    }
    if (!uid_is_trusted(uid)) {
        close(fd);
        // Only a refusal names the user: the user database is read for it.
        char identity[32] = {};
        std::snprintf(identity, sizeof identity, "%lu", static_cast<unsigned long>(uid));
        pipe_judge_peer(identity, &why->peer);
        return refuse(why, pipe_refusal_cause::untrusted_peer, pipe_open_step::trust);
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int error = errno;
        close(fd);
        return refuse(why, pipe_refusal_cause::other, pipe_open_step::mode,
                      static_cast<unsigned long>(error));
    }
    return fd;
}
