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

// Whom the rule trusts, at most limit of them, into peers: the client's own
// user first (POSIX: alone where it is root), then the accounts trusted
// whoever runs the client. An identity that ends in "-..." stands for every
// identity that begins with what precedes it (Windows: a service's own
// SID). Gives how many were filled.
constexpr std::size_t pipe_trusted_peer_limit = 8;
std::size_t pipe_trusted_peers(pipe_peer* peers, std::size_t limit);
