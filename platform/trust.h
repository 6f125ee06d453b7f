// Who may be the KZR-2 Server: the one rule by which pipe_connect accepts or
// refuses the peer of a pipe, exposed so that a check of a server can never
// pass one that the client refuses. Implemented in posix/trust.cpp (the
// server's user) and win32/trust.cpp (the pipe's owner).
#pragma once

#include <cstddef>

#include "platform/handles.h"

// Whom the trust rule of pipe_connect accepts, judged by an identity as the
// platform sees a pipe's peer: on POSIX the user id of the server's process
// in decimal ("1000"), on Windows the pipe object's owner as a string SID
// ("S-1-5-18").
struct pipe_peer {
    char identity[96]; // as given, or as read from a connected pipe
    char name[128];    // the account's name, escaped; empty where it does not resolve
    bool trusted;
};

// Judges identity as pipe_connect would and fills peer. False when identity
// is not of the platform's form.
bool pipe_judge_peer(const char* identity, pipe_peer* peer);

// The peer of a connected pipe (one that pipe_connect gave), judged. False
// when it cannot be read.
bool pipe_peer_of(pipe_handle pipe, pipe_peer* peer);

// The account of peer as the platform names it: "alice (uid 1000)" or
// "uid 1000" (POSIX), "S-1-5-18 (NT AUTHORITY\SYSTEM)" or the SID alone
// (Windows).
void pipe_describe_peer(const pipe_peer& peer, char* text, std::size_t size);

// Who the rule trusts, as one line of printable ASCII ("root (uid 0) or
// alice (uid 1000)"), cut to fit text (size bytes, zero-terminated).
void pipe_trusted_peers(char* text, std::size_t size);
