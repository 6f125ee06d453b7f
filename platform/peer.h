// Who made a TCP connection to the page server: the account of the process
// that holds the connection's other end, judged by the pipe's trust rule,
// so that only the client's own user and the system may submit through
// the page. Implemented in posix/peer.cpp (the kernel's socket
// diagnostics) and win32/peer.cpp (the table of connections and their
// processes, judged by common/peer_rows.cpp).
#pragma once

#include <cstddef>

#include "platform/trust.h"

// What connection_peer_of found at the other end.
enum class peer_kind {
    own_user,    // a process of the client's own user
    system,      // root (Windows: LocalSystem)
    other_user,  // a process of any other account
    not_found,   // no process holds the other end (closed, or handed to none), or the lookup failed
    not_checked, // the system tells no owners (wine): the check cannot be made
};

// Why not_found, for the console.
enum class peer_lookup_failure {
    none,
    gone,           // the other end is closed or no process holds it any more
    unreadable,     // the table of connections could not be read
    process_closed, // the owning process could not be opened, or its account read (Windows)
    bad_address,    // the other end's address is not one that the lookup takes
};

struct connection_peer {
    peer_kind kind;
    peer_lookup_failure failure;
    // The account, judged by the pipe's rule: a uid in decimal ("65534") on
    // Linux, a string SID ("S-1-5-21-...-1001") on Windows; its name, escaped,
    // where it was looked up (on Linux only for an account not trusted, as
    // the lookup reads the user database's files). Empty where none was
    // found.
    pipe_peer account;
    // The system's error code of a failed lookup (errno, or GetLastError's);
    // 0 where none. error.h words it.
    int error;
};

// Finds the owner of the other end of a TCP connection that the page
// server accepted on local_port of a loopback address: remote_address is
// the other end's address as text ("127.0.0.2", "::1"), remote_port its
// port. An IPv4 connection's local end is 127.0.0.1, an IPv6 one's [::1],
// the only addresses served. Safe from any thread; never waits for the
// other end.
void connection_peer_of(const char* remote_address, int remote_port, int local_port, connection_peer* peer);

// The accounts whose connections may submit, at most limit, into peers:
// the client's own user first, as pipe_trusted_peers gives them. Gives how
// many were filled.
std::size_t connection_trusted_peers(pipe_peer* peers, std::size_t limit);
