// What the kernel's TCP tables show at a loopback address's port, for the
// client's claim of its port (loopback.cpp). Private to the POSIX layer;
// the unit tests judge the tables' lines with it.
#pragma once

#include <cstddef>

struct inet_diag_msg;

// The loopback addresses that the client claims.
enum class loopback_family { ipv4, ipv6 }; // 127.0.0.1, [::1]

// What the TCP tables show at one loopback address and port.
struct loopback_users {
    // A program is there: a socket that a process holds, a listener whose
    // address takes this address's traffic, or a connection queued at one.
    // It may stay for good.
    bool program = false;
    // A connection there that no process holds and that is closing (a
    // TIME_WAIT, say): it ends by itself.
    bool lingering = false;
};

// Adds to users what one line of /proc/net/tcp or /proc/net/tcp6 says
// about address at port. A line that is neither the header nor a socket
// as the kernel writes one counts as a program: what cannot be read is
// not taken to end by itself.
void judge_tcp_table_line(const char* line, loopback_family address, int port, loopback_users* users);

// Both tables, judged line by line. A table that exists but cannot be read
// counts as a program.
loopback_users loopback_port_users(loopback_family address, int port);

// A connection whose local end is 127.0.0.1 or [::1] at the port, that a
// process holds: its socket's inode and both ends ("127.0.0.1:49374",
// "[::1]:49374"; an IPv4 address that IPv6 writes as IPv4).
struct held_connection {
    unsigned long inode;
    char local[48];
    char remote[48];
};

// Whether line, of /proc/net/tcp or /proc/net/tcp6, is a connection (in any
// state but listening) whose local end is either address at port and that a
// process holds (its inode is not 0), given into *found. A line that is
// neither the header nor a socket as the kernel writes one gives true too,
// with inode 0 and both ends empty: what cannot be read is not passed over.
bool judge_held_connection_line(const char* line, int port, held_connection* found);

// A socket that is only bound (neither listening nor connected) whose
// address takes the traffic of 127.0.0.1 or [::1] at the port: its inode,
// its owner, its address, and the client's address that it covers
// ("127.0.0.1:49374", "[::1]:49374").
struct bound_socket {
    unsigned long inode;
    unsigned uid;
    char bound[48];
    char covered[48];
};

// Whether message, one answer of the kernel's dump of TCP sockets
// (NETLINK_SOCK_DIAG), is a socket only bound at port to an address that
// a listener there would take either address's traffic from (as for the
// tables' lines); given into *found.
bool judge_bound_socket(const inet_diag_msg& message, int port, bound_socket* found);

// The sockets that are only bound at port, of both families, that the
// kernel lists: kernels from 6.9 do, older ones list none. At most most
// of them in each; their number, or -1 with errno set where the kernel's
// answer cannot be read. A kernel without the socket dump lists none.
int loopback_bound_sockets(int port, bound_socket* each, std::size_t most);
