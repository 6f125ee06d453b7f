// The exchange over a pipe on Linux. A seqpacket socket queues a message
// whole or not at all, and a read takes one message, the kernel dropping
// what does not fit; so each step is one call, bounded by a poll.
#include "platform/pipe.h"

#include "platform/posix/internal.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Why this thread's last pipe_write or pipe_read failed, for
// pipe_last_failure: an errno, or 0 when the peer closed the connection.
thread_local int last_pipe_error = 0;
// Whether this thread's last pipe_write sent an empty message, which a
// server that closes the connection unread leaves no trace of.
thread_local bool last_write_empty = false;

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

} // namespace

bool wait_readable(int fd, int timeout_ms) { return wait_ready(fd, POLLIN, timeout_ms); }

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

pipe_io_result pipe_write(pipe_handle pipe, const char* bytes, std::size_t count, int timeout_ms)
{
    const int fd = static_cast<int>(pipe);
    const long long deadline = monotonic_ms() + timeout_ms;
    last_write_empty = count == 0;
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

pipe_failure pipe_last_failure(bool opened_now)
{
    pipe_failure failure{};
    failure.error = static_cast<unsigned long>(last_pipe_error);
    // A server closes, unread, the connections of users that it does not
    // serve: its close discards what we wrote (ECONNRESET), or comes before
    // our write (EPIPE). On a connection opened for this exchange nothing
    // was written before, so the server never read a byte of ours.
    failure.closed_unread = opened_now && (last_pipe_error == ECONNRESET || last_pipe_error == EPIPE);
    // The kernel resets a connection closed with a message unread only
    // where the message holds a byte.
    failure.empty_unanswered = opened_now && last_pipe_error == 0 && last_write_empty;
    if (failure.closed_unread || failure.empty_unanswered) {
        std::snprintf(failure.user, sizeof failure.user, "%lu", static_cast<unsigned long>(geteuid()));
    }
    return failure;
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
