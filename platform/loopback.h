// The page server's loopback addresses around CivetWeb's own sockets: the
// claim of [::1], lingering connections, other programs' sockets there, and
// the stop's wake-up. posix/ and win32/ loopback.cpp and loopback_tables.cpp.
#pragma once

// What a claim of [::1]:port found. lingering: only closed connections that
// allow no reuse are there; they end within connection_linger_ms. taken: a
// socket that a process holds there, or a listener on [::1] or [::].
enum class ipv6_claim { claimed, absent, taken, lingering };

// Binds [::1]:port with reuse off, so that nobody else can serve there: a
// browser tries [::1] first. Binds beside closed connections that allow
// reuse. With keep_bound the socket stays bound, never listening, until
// ipv6_loopback_release, so that the browser falls back to 127.0.0.1 at once;
// without it, it is let go for a library that serves [::1] itself. absent on
// a machine without an IPv6 loopback.
ipv6_claim ipv6_loopback_claim(int port, bool keep_bound);
// Lets go of what ipv6_loopback_claim holds.
void ipv6_loopback_release();

// Whether only closed connections keep 127.0.0.1:port from being bound: no
// socket that a process holds, no listener that takes its traffic (on
// 127.0.0.1, 0.0.0.0 or [::]) or connection queued at one, and some closing
// connection that no process holds (a TIME_WAIT), which ends by itself
// within connection_linger_ms.
bool ipv4_loopback_busy(int port);
extern const int connection_linger_ms;

// A connection whose local end is one of the page server's addresses.
struct loopback_connection {
    char local[48];  // 127.0.0.1:port or [::1]:port
    char remote[48]; // its other end; empty where a table could not be read
};

// Whether a program other than the caller holds a connection, in any state,
// whose local end is 127.0.0.1:port or [::1]:port; the first in *found. One
// that no process holds, or one queued at a listener, is none. Set
// caller_may_hold once the caller may have connections there: the look then
// takes a few milliseconds, and where the tables name no holder (wine) only
// named holders count. A table that cannot be read counts, *found empty.
bool loopback_connection_held(int port, bool caller_may_hold, loopback_connection* found);

// A socket that is only bound, neither listening nor connected, whose
// address takes the traffic of 127.0.0.1:port or [::1]:port: it may connect
// out from that address while the page is served.
struct loopback_bound_socket {
    char covered[48]; // 127.0.0.1:port or [::1]:port
    char bound[48];   // its own address: that one, or a wildcard that covers it
    unsigned uid;     // its owner
};
enum class bound_look { none, found, unreadable, refused_beside };

// Whether a program other than the caller has such a socket, the first one
// in *found. Where the system lists no such sockets (Linux before 6.9),
// none; refused_beside where the system lets no such socket stand beside
// the library's bind (Windows); unreadable, with the system's code in
// *error, where its list could not be read.
bound_look loopback_bound_socket_found(int port, loopback_bound_socket* found, int* error);

// Opens a TCP connection to 127.0.0.1:port and closes it again without
// sending a byte, waiting at most wait_ms for it to be accepted by the
// kernel. A server polling its listening sockets wakes up, and one of its
// workers that takes the connection meets the end of input at once. False
// when no connection was made (nothing listens there, or its queue is full).
bool touch_loopback_port(int port, int wait_ms);
