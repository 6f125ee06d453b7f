// What the POSIX parts of the layer share, and beyond them only the POSIX
// parts of the checker (tools/check/posix/) and of the serving end
// (tools/serving/posix/) use. Each helper is defined in the file named
// above it.
#pragma once

#include <cstddef>

#include "platform/trust.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

// ---- pipe_connect.cpp: the pipe's address, for both ends and the checker

// Builds the abstract address of a pipe path "\\.\pipe\NAME": a zero byte,
// then the name, the length covering exactly those bytes. False for a path
// of another form. The server checker looks for a server exactly where the
// client connects.
bool pipe_address(const char* path, sockaddr_un* address, socklen_t* length);

// Has every message on fd arrive with its sender's credentials. False when
// the socket refuses.
bool pass_credentials(int fd);

// ---- pipe_io.cpp: the reads that both ends make

// Waits until fd has something to read (or has hung up). False when
// timeout_ms ran out; a negative timeout waits for good.
bool wait_readable(int fd, int timeout_ms);

// Takes one message into buffer; the kernel drops what does not fit. Gives
// its length (0 for an empty message), or -1 when there is none: at the end
// of the connection, or on an error such as EAGAIN under MSG_DONTWAIT.
ssize_t receive_message(int fd, char* buffer, std::size_t limit, int flags);

// ---- trust.cpp: the trust rule's parts that the pipe's ends and the mutex apply

// Whether a server that runs as uid may answer for the KZR-2 Server.
bool uid_is_trusted(uid_t uid);

// The user of the process at the other end of the socket fd. False when the
// kernel does not tell.
bool peer_uid(int fd, uid_t* uid);

// Fills peer with uid as the trust rule judges it, and its name.
void judge_uid(uid_t uid, pipe_peer* peer);

// ---- internal.cpp

// The sequence number of every request to the kernel's socket diagnostics.
constexpr unsigned sock_diag_sequence = 1;

// Opens a socket of the kernel's socket diagnostics and sends it one
// request: request_size bytes after the netlink header, a dump where dump
// is set. Gives the socket, for the caller to read the answer from and to
// close, or -1 with errno set.
int ask_sock_diag(const void* request, std::size_t request_size, bool dump);

// "Connection refused (ECONNREFUSED)"; strerror is not safe on threads.
void error_text(int error, char* text, std::size_t size);

// Milliseconds of a clock that only goes forward, for every bounded wait.
long long monotonic_ms();
