// The serving end of the pipe, for the stand-in server and the tests, with
// the forms of pipe that they make to try the client against every server
// that it must work with. Its connections are written, read and closed as
// pipe.h says; a listener is closed by pipe_close_listener. Implemented in
// posix/pipe_server.cpp and win32/pipe_server.cpp, a library that the
// client does not link.
#pragma once

#include <cstddef>

#include "platform/handles.h"
#include "platform/pipe.h"

// Waits until a message is there and copies at most limit bytes of it into
// buffer without taking it; *count is the number copied. False when the
// peer has gone. For a test server that answers before it takes a request,
// so that everything it sends is in the pipe when the client reads. An
// empty message cannot be seen this way on Windows.
bool pipe_peek(pipe_handle pipe, char* buffer, std::size_t limit, std::size_t* count);

// The serving end, for the stand-in server and tests. pipe_listen claims the
// path (invalid_pipe_handle when it is taken); pipe_accept blocks until a
// client connects that the server serves and gives the connection's own
// handle. On POSIX a server run by a user serves that user and root, and one
// run as root every user; every other connection is closed unread. On
// Windows the pipe's descriptor decides who may connect.
pipe_handle pipe_listen(const char* path);
pipe_handle pipe_accept(pipe_handle listener);

// Stops serving: closes a listener that pipe_listen gave, and frees its
// path for the next pipe_listen.
void pipe_close_listener(pipe_handle listener);

// Ends a connection that pipe_accept gave on listener. Where every instance
// that the pipe may have is taken and an accept is waiting for one, the freed
// instance is kept for that accept in place of being closed, as a server with
// a fixed set of instances reuses them: the pipe's name then never vanishes
// between two clients. Elsewhere the same as pipe_close.
void pipe_end_connection(pipe_handle listener, pipe_handle connection);

// The owner that later pipe_listen calls give their pipe, for tests of the
// client's trust: a string SID ("S-1-5-..."), SY (LocalSystem) or BA (the
// Administrators); "none" for the platform's own descriptor with no owner
// set in it, as a careless server makes it (the system then picks one); or
// nullptr for the system's default descriptor in place of the platform's
// own. False where the SID is not valid, or where a pipe has no owner of its
// own to set (POSIX: the peer is its process's user).
bool pipe_set_owner(const char* sid);

// Whether later pipe_listen calls make a byte-type pipe (Windows'
// PIPE_TYPE_BYTE, which keeps no message boundaries: a reply is what one
// read finds) instead of a message-type one, for tests of the servers that
// a client must work with. False where the platform has no such pipe
// (POSIX: a seqpacket socket keeps every boundary).
bool pipe_set_byte_type(bool byte_type);

// At most how many instances later pipe_listen calls let their pipe have
// (Windows' nMaxInstances; 0 for no limit, the default). With all of them
// connected, a client is told the pipe is busy, and pipe_accept waits until
// a connection ends. For tests of that refusal; false where the platform has
// no such limit (POSIX).
bool pipe_set_instance_limit(int instances);

// For tests of the checker: later pipe_listen calls also grant sid (as
// pipe_set_owner takes it) GENERIC_READ | GENERIC_WRITE, or with all_rights
// GENERIC_ALL, and with either FILE_CREATE_PIPE_INSTANCE, as a careless
// server's descriptor does; each call adds one, up to 12. False where the
// SID is not valid, past 12, or where a pipe has no descriptor (POSIX).
bool pipe_set_extra_grant(const char* sid, bool all_rights);
