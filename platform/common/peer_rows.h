// The decision over a table of connections and their processes, as
// Windows gives one (win32/peer.cpp), apart from the system so that the
// tests of every platform can judge tables of their own making.
#pragma once

#include <cstddef>

#include "platform/peer.h"

// One end of a TCP connection: an IPv4 address as IPv6 writes it
// (::ffff:a.b.c.d), and a port in host order.
struct peer_endpoint {
    unsigned char address[16];
    int port;
};

// A row of the table: a socket's local and remote ends, whether it
// listens, and the id of the process that owns it (0 where the table names
// none, as for a closed connection).
struct peer_row {
    peer_endpoint local;
    peer_endpoint remote;
    bool listening;
    bool closing; // closed by its process: TIME_WAIT, FIN_WAIT and the like
    unsigned long pid;
};

// Whose a process's token is, as the caller read it for the decision.
enum class peer_account { own_user, system, other_user, cannot_open };
using peer_account_of = peer_account (*)(unsigned long pid, void* context);

// Judges the connection whose other end is peer and whose end of ours is
// ours: the table must know our own listener at ours (a listening row with
// own_pid), else nothing in it is trusted and the kind is not_checked.
// Then exactly one open row must have peer as its local end and ours as
// its remote end, with a process, whose account account_of tells (it is
// not asked for own_pid, which is the client's own); else not_found.
// *pid gets the row's process, 0 where none.
peer_kind judge_peer_rows(const peer_row* rows, std::size_t count, const peer_endpoint& peer,
                          const peer_endpoint& ours, unsigned long own_pid, peer_account_of account_of,
                          void* context, peer_lookup_failure* failure, unsigned long* pid);
