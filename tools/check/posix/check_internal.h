// What the files of the POSIX checker share, and nothing else uses.
#pragma once

#include "tools/check/check.h"

#include <cstddef>
#include <cstdint>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

// ---- check.cpp

// Connects as the client does (seqpacket, without waiting for a full
// queue). Gives the descriptor, or -1 with errno set.
int connect_like_the_client(const sockaddr_un& address, socklen_t length);

// ---- check_sockets.cpp

// One Unix socket as the kernel describes it. name holds the address's
// bytes after its family (a leading zero byte for an abstract name; a path
// as bound, its ending zero byte included), name_length of them.
struct unix_socket_entry {
    unsigned type; // SOCK_STREAM, ...
    bool listening;
    bool connected; // it has a peer: a connection, perhaps one that a listener accepted
    std::uint32_t inode;
    char name[108];
    std::size_t name_length;
    // A listener's connections not yet accepted: the inodes of their
    // connecting ends, as 32-bit numbers, not aligned.
    const unsigned char* waiting;
    std::size_t waiting_count;
    unsigned queued;  // a listener's connections not yet accepted
    unsigned backlog; // and how many it queues at most
};

// Calls each for every Unix socket of this network namespace, with context.
// False when the kernel did not give the whole table.
bool each_unix_socket(void (*each)(const unix_socket_entry& entry, void* context), void* context);

// The inode of the socket fd, as the table names it.
bool socket_inode(int fd, std::uint32_t* inode);

// Whether the server took fd, our connection to the listener at address,
// off its queue of connections (accept), or has left it waiting there.
connection_acceptance accepted_yet(int fd, const sockaddr_un& address, socklen_t length);

// What is bound at the pipe's address without listening, or listens at a
// near name (see near_name), told in text. False when there is neither, or
// the table could not be read.
bool describe_neighbours(const sockaddr_un& address, socklen_t length, char* text, std::size_t size);

// ---- check_users.cpp

// Who else the server, which runs as server's uid with its pid, serves: a
// connection as the user nobody, silent, and where request is true a second
// one that sends a request of the checker's own, each only to that server.
void check_other_users(const sockaddr_un& address, socklen_t length, const ucred& server, bool request,
                       check_report report);

// Whether the server keeps, and accepted, fd: a connection of this user
// that the client's own open made to address.
void check_this_user(int fd, const sockaddr_un& address, socklen_t length, check_report report);
