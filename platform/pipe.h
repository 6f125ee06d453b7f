// The client's end of the message pipe to the KZR-2 Server: the open, with
// the cause of every refusal, and the exchange over it, each step bounded
// in time. Implemented per platform in pipe_connect.cpp (the open) and
// pipe_io.cpp (the exchange) of posix/ and win32/; whom the open accepts as
// a server is trust.h's rule, and the serving end is
// tools/serving/pipe_server.h.
#pragma once

#include <cstddef>

#include "platform/handles.h"
#include "platform/trust.h"

// How a pipe_write, pipe_flush or pipe_read ended.
enum class pipe_io_result { ok, failed, timed_out };

// Why pipe_connect gave no connection.
enum class pipe_refusal_cause {
    none,           // it connected
    no_server,      // nothing serves at the name
    wrong_type,     // something serves there, but not a pipe that the client speaks
    untrusted_peer, // the server runs as (Windows: the pipe is owned by) an account not trusted
    busy,           // every instance is busy (Linux: the server's backlog is full)
    access_denied,  // the pipe's descriptor refuses this user the rights that the client asks for
    other,          // any other failure, with the system's error
};

// The step of the open that failed.
enum class pipe_open_step {
    none,
    path,     // the path is not of the form "\\.\pipe\NAME"
    socket,   // POSIX: no socket could be made
    open,     // the connect (POSIX) or CreateFile (Windows)
    identify, // the server's user (POSIX) or the pipe's owner (Windows) could not be read
    trust,    // the peer is not one the rule trusts
    mode,     // POSIX: fcntl; Windows: the message read mode
};

// A socket of another type found at the pipe's name (POSIX).
enum class pipe_socket_type { none, stream, datagram };

// What pipe_connect found, for the caller to word: error is the system's
// code (errno, or GetLastError), zero where there is none; found_type the
// socket of another type at the name; peer whom the trust rule refused,
// with an empty identity for a pipe without an owner.
struct pipe_refusal {
    pipe_refusal_cause cause;
    pipe_open_step step;
    unsigned long error;
    pipe_socket_type found_type;
    pipe_peer peer;
};

// What the platform's pipe is, for the words of a refusal: an abstract
// socket "@NAME" (POSIX) or a named pipe "\\.\pipe\NAME" (Windows).
enum class pipe_naming { abstract_socket, named_pipe };
extern const pipe_naming pipe_platform_naming;

// Connects to a server's pipe by its Windows path ("\\.\pipe\NAME") without
// waiting for a busy pipe. Gives invalid_pipe_handle when the pipe does not
// exist, no instance is free, or the peer is not one we may trust; then, when
// why is not null, it says which (cause none on success).
// The checks are done before anything is written, so a refused server has
// read nothing.
pipe_handle pipe_connect(const char* path, pipe_refusal* why);

// Sends count bytes as one message; count may be zero. Never raises a
// signal. Where the peer's queue is full (a peer that takes nothing off the
// pipe), it waits for room for at most timeout_ms milliseconds (negative:
// for good) and then gives timed_out, in which case the caller must close
// the handle, as a part of the message may have reached the peer (Windows)
// and what the peer left unread may still be answered.
pipe_io_result pipe_write(pipe_handle pipe, const char* bytes, std::size_t count, int timeout_ms);

// Returns once the peer has taken what was written, where the platform can
// tell (Windows' FlushFileBuffers); elsewhere it does nothing. Gives
// timed_out when the peer had not taken it after timeout_ms milliseconds
// (negative: waits for good); the flush is then cancelled, and the caller
// must close the handle. failed when the platform said the flush failed,
// which the read that follows meets as well.
pipe_io_result pipe_flush(pipe_handle pipe, int timeout_ms);

// Takes one message, of which at most limit bytes land in buffer and the
// rest is discarded, so that it can never be read as part of a later message.
// *count is the number of bytes stored (zero for an empty message). A
// byte-type pipe (Windows) has no messages: the read takes at most limit
// bytes of what has arrived, and what is left waits for
// pipe_discard_pending. A peer that closed the connection is a failure;
// timed_out after timeout_ms milliseconds without a message, in which case
// the caller must close the handle because a late reply could still arrive
// on it.
pipe_io_result pipe_read(pipe_handle pipe, char* buffer, std::size_t limit, std::size_t* count,
                         int timeout_ms);

// What this thread's last failed pipe_write, pipe_flush or pipe_read found,
// for the caller to word. error is the system's code of the failed step, 0
// where the peer closed the connection. The rest is said only of a
// connection opened for the exchange that failed, where the platform can
// tell (Linux): closed_unread, the peer closed it without reading what was
// written (a server that does not serve this user); empty_unanswered, it
// closed it without a reply to an empty request, which the kernel cannot
// tell apart from one that was read; user, this process's user as the
// server judged it (the uid in decimal) where either is set.
struct pipe_failure {
    unsigned long error;
    bool closed_unread;
    bool empty_unanswered;
    char user[24];
};

// opened_now: the connection was opened for the exchange that failed, so
// the peer has answered nothing on it yet.
pipe_failure pipe_last_failure(bool opened_now);

// Whether an empty write reaches the peer as an empty message: false for a
// byte-type pipe (Windows), where it reaches the peer as nothing at all.
bool pipe_carries_empty_messages(pipe_handle pipe);

// Drops every message that is waiting unread, so that a message the peer
// sent unasked is never taken for the answer to the next request. Gives up
// on a peer that keeps sending: false when more than
// discard_limit_messages messages (on Windows, reads of a few kilobytes)
// waited, or some still waited after discard_limit_ms. The connection is
// then of no use, as whatever the next read takes may be one more of them.
constexpr int discard_limit_messages = 256;
constexpr int discard_limit_ms = 1000;
bool pipe_discard_pending(pipe_handle pipe);

void pipe_close(pipe_handle pipe);
