// What the two files of the POSIX checker share (check.cpp, and
// check_users.cpp on whom the server serves), and nothing else uses.
#pragma once

#include "platform/check.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

// The contract's heading (docs/server-contract.md) that a failure about
// whom the server serves points to.
inline constexpr char who_section[] = "Who may connect";

// ---- check.cpp

// Connects as the client does (seqpacket, without waiting for a full
// queue). Gives the descriptor, or -1 with errno set.
int connect_like_the_client(const sockaddr_un& address, socklen_t length);

// ---- check_users.cpp

// Who else the server, which runs as server_uid, serves: a connection as
// the user nobody, which sends text where it is not nullptr.
void check_other_users(const sockaddr_un& address, socklen_t length, uid_t server_uid, const char* text,
                       check_report report);

// Whether the server keeps fd, a connection of this user that the client's
// own open made.
void check_this_user(int fd, check_report report);
