// The page server's loopback addresses, around CivetWeb's own sockets:
// the claim of [::1] at the start, the connections that may linger on the
// port and keep an address from being bound for a while, those that other
// programs hold there and their sockets that are only bound there, the
// listening socket that the stop holds on to, and the stop's wake-up.
// Implemented in posix/loopback.cpp (with loopback_tables.cpp, which reads
// the kernel's socket tables) and win32/loopback.cpp (with
// loopback_tables.cpp, which reads the system's connection tables, and the
// two shims that CivetWeb is built with there, loopback_bind.cpp and
// loopback_poll.cpp).
#pragma once

// What loopback_claim found at [::1]:port. busy: no process holds a socket
// there; only connections that have been closed still finish there (a
// TIME_WAIT, say), they allow no reuse, and until they end by themselves,
// within connection_linger_ms, nobody can bind the address, the caller
// included. taken: a program is there, which may stay for good: a socket
// that a process holds (a live connection, or one that is only bound), a
// listener on [::1] or [::], or a connection queued at one.
enum class ipv6_loopback { claimed, absent, taken, busy };

// Binds [::1]:port, so that nobody else can serve there while the page is
// served: a browser tries [::1] first for localhost. Where only closed
// connections that allow reuse are there, it binds beside them and then
// turns reuse off, after which no socket of anyone can bind beside it. With
// keep_bound the socket stays bound, never listening, until
// loopback_release, so that a connection there is refused at once and the
// browser falls back to 127.0.0.1; without it the socket is let go at once,
// for a library that serves [::1] itself and binds it next. absent on a
// machine without an IPv6 loopback.
ipv6_loopback loopback_claim(int port, bool keep_bound);
// Lets go of what loopback_claim holds.
void loopback_release();

// Whether only closed connections keep 127.0.0.1:port from being bound: no
// process holds a socket there, no listener takes its traffic (on
// 127.0.0.1 or 0.0.0.0, as IPv4 or IPv6 writes them, or on [::]), no
// connection is queued at one, and some connection that no process holds
// any more is still closing there, as a TIME_WAIT does. Such connections end by themselves within
// connection_linger_ms; a socket that a process holds may stay for good.
bool ipv4_loopback_busy(int port);
extern const int connection_linger_ms;

// A connection whose local end is one of the page server's addresses.
struct loopback_connection {
    char local[48];  // 127.0.0.1:port or [::1]:port
    char remote[48]; // its other end; empty where a table could not be read
};

// Whether a program other than the caller holds a connection whose local
// end is 127.0.0.1:port or [::1]:port, in any state and whatever options
// its socket set (a browser may send the page's traffic over it); the first
// one found in *found. One that no process holds any more (a TIME_WAIT, a
// closing one) is none, nor, where the tables tell, one queued at a
// listener, which keeps the bind away anyway. Set caller_may_hold once the
// caller may have connections there itself; the look may then take a few
// milliseconds, and where the system's tables name no holder (under wine
// every connection is of process 0) only those of a named holder count. A
// table that cannot be read counts as such a connection, *found left empty.
bool loopback_connection_held(int port, bool caller_may_hold, loopback_connection* found);

// A socket that is only bound, neither listening nor connected, whose
// address takes the traffic of 127.0.0.1:port or [::1]:port: it may connect
// out from that address while the page is served.
struct loopback_bound_socket {
    char covered[48]; // 127.0.0.1:port or [::1]:port
    char bound[48];   // its own address: that one, or a wildcard that covers it
    unsigned uid;     // its owner
};
enum class bound_look { none, found, unreadable };

// Whether a program other than the caller has such a socket, the first one
// in *found. Where the system lists no such sockets (Linux before 6.9),
// none; unreadable, with the system's code in *error, where its list could
// not be read.
bound_look loopback_bound_socket_found(int port, loopback_bound_socket* found, int* error);

// Keeps the page server's own listening socket on 127.0.0.1:port open
// after the library closes it, until loopback_listener_release: the stop's
// wake-ups then land on a socket of ours, and no other program can bind the
// port before the stop has ended. False where it is not found.
bool loopback_listener_hold(int port);
void loopback_listener_release();

// Opens a TCP connection to 127.0.0.1:port and closes it again without
// sending a byte, waiting at most wait_ms for it to be accepted by the
// kernel. A server polling its listening sockets wakes up, and one of its
// workers that takes the connection meets the end of input at once. False
// when no connection was made (nothing listens there, or its queue is full).
bool touch_loopback_port(int port, int wait_ms);
