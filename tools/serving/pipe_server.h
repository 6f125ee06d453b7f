// The serving end of the pipe, for the stand-in and the tests, with the
// forms of pipe that they make to try the client against every server that
// it must work with. Connections are written, read and closed as pipe.h
// says. A library of its own: the client does not link it.
#pragma once

#include <cstddef>

#include "platform/handles.h"
#include "platform/pipe.h"

// Waits until a message is there and copies at most limit bytes of it into
// buffer without taking it; *count is the number copied. False when the
// peer has gone. For a server that answers before it takes the request, so
// that all it sends is in the pipe when the client reads. On Windows an
// empty message cannot be seen this way.
bool pipe_peek(pipe_handle pipe, char* buffer, std::size_t limit, std::size_t* count);

// pipe_listen claims path; invalid_pipe_handle when it is taken.
// pipe_accept blocks until a client that the server serves connects and
// gives that connection's own handle; invalid_pipe_handle when the listener
// fails or is closed. On POSIX a server run by a user serves that user and
// root, one run as root every user, and any other connection is closed
// unread. On Windows the pipe's descriptor decides who may connect.
pipe_handle pipe_listen(const char* path);
pipe_handle pipe_accept(pipe_handle listener);

// Stops serving: closes a listener that pipe_listen gave, and frees its
// path for the next pipe_listen.
void pipe_close_listener(pipe_handle listener);

// Ends a connection that pipe_accept gave on listener, as pipe_close does;
// except that where an accept waits because every instance that the pipe
// may have is connected, the freed instance goes to that accept, as a
// server with a fixed set of instances reuses them, and the name never
// vanishes between two clients.
void pipe_end_connection(pipe_handle listener, pipe_handle connection);

// The owner that later pipe_listen calls give their pipe, for tests of the
// client's trust: a SID in its string form ("S-1-5-...") or an alias (SY,
// BA, LS, NS); "none" for our own descriptor with no owner in it, as a
// careless server makes it (the system then picks one); nullptr for the
// system's default descriptor in place of ours. False where the SID is not
// valid, and on POSIX, where the peer is known by its process's user alone.
bool pipe_set_owner(const char* sid);

// Whether later pipe_listen calls make a byte-type pipe (Windows'
// PIPE_TYPE_BYTE, whose reads see no message boundaries) in place of a
// message-type one. False where the platform has none (POSIX: a seqpacket
// socket keeps every boundary).
bool pipe_set_byte_type(bool byte_type);

// At most how many instances later pipe_listen calls let their pipe have
// (Windows' nMaxInstances; 0, the default, for no limit). With all of them
// connected, a client is told the pipe is busy, and pipe_accept waits until
// a connection ends. False where the platform has no such limit (POSIX).
bool pipe_set_instance_limit(int instances);

// For tests of the checker: later pipe_listen calls also grant sid (a SID
// or an alias) GENERIC_READ | GENERIC_WRITE, or with all_rights
// GENERIC_ALL, as a careless server's descriptor does; either lets sid make
// instances of the pipe. Each call adds one grant, up to 12. False where the
// SID is not valid, past 12, and on POSIX, where a pipe has no descriptor.
bool pipe_set_extra_grant(const char* sid, bool all_rights);
