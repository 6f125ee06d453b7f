// What the POSIX layer's parts share: the address of a pipe, so that the
// server checker looks for a server exactly where the client connects.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

// Builds the abstract address of a pipe path "\\.\pipe\NAME": a zero byte,
// then the name, the length covering exactly those bytes. False for a path
// of another form.
bool pipe_address(const char* path, sockaddr_un* address, socklen_t* length);
