// The serving end of a pipe on Linux, for the stand-in and the tests: a
// seqpacket socket that listens in the abstract namespace, where any user
// may connect, so each connection's user is judged as it is accepted.
#include "tools/serving/pipe_server.h"

#include "platform/posix/internal.h"

#include <cerrno>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Whether the server serves the user at the other end of fd: run by a
// user, that user and root; run as root, every local user, as a system
// server does.
bool server_serves(int fd)
{
    uid_t uid = 0;
    return peer_uid(fd, &uid) && (getuid() == 0 || uid_is_trusted(uid));
}

} // namespace

// A socket's listener goes on listening whatever its connections do.
void pipe_end_connection(pipe_handle /*listener*/, pipe_handle connection) { pipe_close(connection); }

void pipe_close_listener(pipe_handle listener) { pipe_close(listener); }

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

// A Unix socket's peer is known by its process's user alone.
bool pipe_set_owner(const char*) { return false; }

// A seqpacket socket keeps every message's boundary.
bool pipe_set_byte_type(bool byte_type) { return !byte_type; }

bool pipe_set_instance_limit(int instances) { return instances == 0; }

// An abstract socket has no descriptor to grant anything in.
bool pipe_set_extra_grant(const char*, bool) { return false; }
