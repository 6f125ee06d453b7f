// What the kernel's tables of sockets show, for the POSIX layer's parts:
// who stands at a loopback address's port (the client's claim of its
// port), and a Unix socket that is bound at a pipe's name without
// listening (the client's refusal line, and the server checker's).
#pragma once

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

// The type of a Unix socket (SOCK_STREAM, ...) that is bound at the
// abstract name (without its leading zero byte) and does not listen, as
// /proc/net/unix shows it; 0 when there is none. Such a socket refuses a
// connection as if nothing were there.
unsigned unix_bound_type_at(const char* abstract_name);

// "stream (SOCK_STREAM)", and so on, for a line about a socket of type.
const char* unix_socket_type_name(unsigned type);
