// The platform services that the client and its stand-in server use: a
// message pipe to the KZR-2 Server, named mutexes, and the message boxes.
// Each platform implements this file once (posix.cpp, win32.cpp); nothing
// outside platform/ knows which one it got.
#pragma once

#include <cstddef>
#include <cstdint>

// Handles are plain integers so that both platforms fit: a file descriptor
// here, a HANDLE there. Each kind has an explicit empty value.
using pipe_handle = std::intptr_t;
using mutex_handle = std::intptr_t;

constexpr pipe_handle invalid_pipe_handle = -1; // INVALID_HANDLE_VALUE on Win32
constexpr mutex_handle null_mutex_handle = 0;

// How a pipe_write, pipe_flush or pipe_read ended.
enum class pipe_io_result { ok, failed, timed_out };

// Why pipe_connect gave no connection.
enum class pipe_refusal_cause {
    none,           // it connected
    no_server,      // nothing serves at the name
    wrong_type,     // something serves there, but not a pipe that the client speaks
    untrusted_peer, // the server runs as (Windows: the pipe is owned by) an account not trusted
    busy,           // every instance is busy (Linux: the server's backlog is full)
    access_denied,  // the pipe's descriptor refuses this user the rights that the client asks for
    other,          // any other failure, with the system's error
};

constexpr std::size_t pipe_refusal_detail_size = 512;

// detail is one line of printable ASCII, without a newline: what was seen
// and what would be accepted, with any text that others control (account
// names, the system's messages) escaped as escape_outside_text does.
struct pipe_refusal {
    pipe_refusal_cause cause;
    char detail[pipe_refusal_detail_size];
};

// Connects to a server's pipe by its Windows path ("\\.\pipe\NAME") without
// waiting for a busy pipe. Gives invalid_pipe_handle when the pipe does not
// exist, no instance is free, or the peer is not one we may trust; then, when
// why is not null, it says which (cause none and an empty detail on success).
// The checks are done before anything is written, so a refused server has
// read nothing.
pipe_handle pipe_connect(const char* path, pipe_refusal* why);

// Whom the trust rule of pipe_connect accepts, judged by an identity as the
// platform sees a pipe's peer: on POSIX the user id of the server's process
// in decimal ("1000"), on Windows the pipe object's owner as a string SID
// ("S-1-5-18"). The one rule that pipe_connect applies, exposed so that a
// check of a server can never pass one that the client refuses.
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

// Who the rule trusts, as one line of printable ASCII ("root (uid 0) or
// alice (uid 1000)"), cut to fit text (size bytes, zero-terminated).
void pipe_trusted_peers(char* text, std::size_t size);

// Copies length bytes of text that someone else controls into out (size
// bytes, zero-terminated) so that it is safe on a terminal and cannot be
// mistaken for an escape or for the line around it. The one rule, which
// the client's console lines and kzr2-check-server share: a backslash is
// written \\, a double quote \", every other byte below 0x20 or above 0x7e
// \xNN (two lower-case hex digits), and every other byte as itself. So a
// backslash in the result always begins an escape, and a quote that is
// not escaped is never the text's own. When it does not fit, it is cut
// before a whole escape and ends with "...". Gives the length written.
std::size_t escape_outside_text(const char* text, std::size_t length, char* out, std::size_t size);

// Sends count bytes as one message; count may be zero. Never raises a
// signal. Where the peer's queue is full (a peer that takes nothing off the
// pipe), it waits for room for at most timeout_ms milliseconds (negative:
// for good) and then gives timed_out, in which case the caller must close
// the handle, as a part of the message may have reached the peer (Windows)
// and what the peer left unread may still be answered.
pipe_io_result pipe_write(pipe_handle pipe, const char* bytes, std::size_t count, int timeout_ms);

// Returns once the peer has taken what was written, where the platform can
// tell (Windows' FlushFileBuffers); elsewhere it does nothing. Gives
// timed_out when the peer had not taken it after timeout_ms milliseconds
// (negative: waits for good); the flush is then cancelled, and the caller
// must close the handle. failed when the platform said the flush failed,
// which the read that follows meets as well.
pipe_io_result pipe_flush(pipe_handle pipe, int timeout_ms);

// Takes one message, of which at most limit bytes land in buffer and the
// rest is discarded, so that it can never be read as part of a later message.
// *count is the number of bytes stored (zero for an empty message). A
// byte-type pipe (Windows) has no messages: the read takes at most limit
// bytes of what has arrived, and what is left waits for
// pipe_discard_pending. A peer that closed the connection is a failure;
// timed_out after timeout_ms milliseconds without a message, in which case
// the caller must close the handle because a late reply could still arrive
// on it.
pipe_io_result pipe_read(pipe_handle pipe, char* buffer, std::size_t limit, std::size_t* count,
                         int timeout_ms);

// Describes, as one line of printable ASCII in text (size bytes), why this
// thread's last pipe_write, pipe_flush or pipe_read failed: the platform's
// error and its text, or that the peer closed the connection. opened_now:
// the connection was opened for the exchange that failed, so the peer has
// answered nothing on it yet. Where the platform can tell that such a peer
// closed it without reading what was written to it (Linux: a server that
// does not serve this user), the text says so and this gives true.
bool pipe_last_error(char* text, std::size_t size, bool opened_now);

// Whether an empty write reaches the peer as an empty message: false for a
// byte-type pipe (Windows), where it reaches the peer as nothing at all.
bool pipe_carries_empty_messages(pipe_handle pipe);

// Drops every message that is waiting unread, so that a message the peer
// sent unasked is never taken for the answer to the next request. Gives up
// on a peer that keeps sending: false when more than
// discard_limit_messages messages (on Windows, reads of a few kilobytes)
// waited, or some still waited after discard_limit_ms. The connection is
// then of no use, as whatever the next read takes may be one more of them.
constexpr int discard_limit_messages = 256;
constexpr int discard_limit_ms = 1000;
bool pipe_discard_pending(pipe_handle pipe);

void pipe_close(pipe_handle pipe);

// Waits until a message is there and copies at most limit bytes of it into
// buffer without taking it; *count is the number copied. False when the
// peer has gone. For a test server that answers before it takes a request,
// so that everything it sends is in the pipe when the client reads. An
// empty message cannot be seen this way on Windows.
bool pipe_peek(pipe_handle pipe, char* buffer, std::size_t limit, std::size_t* count);

// The serving end, for the stand-in server and tests. pipe_listen claims the
// path (invalid_pipe_handle when it is taken); pipe_accept blocks until a
// client connects that the server serves and gives the connection's own
// handle. On POSIX a server run by a user serves that user and root, and one
// run as root every user; every other connection is closed unread. On
// Windows the pipe's descriptor decides who may connect.
pipe_handle pipe_listen(const char* path);
pipe_handle pipe_accept(pipe_handle listener);

// Ends a connection that pipe_accept gave on listener. Where every instance
// that the pipe may have is taken and an accept is waiting for one, the freed
// instance is kept for that accept in place of being closed, as a server with
// a fixed set of instances reuses them: the pipe's name then never vanishes
// between two clients. Elsewhere the same as pipe_close.
void pipe_end_connection(pipe_handle listener, pipe_handle connection);

// The owner that later pipe_listen calls give their pipe, for tests of the
// client's trust: a string SID ("S-1-5-..."), SY (LocalSystem) or BA (the
// Administrators); "none" for the platform's own descriptor with no owner
// set in it, as a careless server makes it (the system then picks one); or
// nullptr for the system's default descriptor in place of the platform's
// own. False where the SID is not valid, or where a pipe has no owner of its
// own to set (POSIX: the peer is its process's user).
bool pipe_set_owner(const char* sid);

// Whether later pipe_listen calls make a byte-type pipe (Windows'
// PIPE_TYPE_BYTE, which keeps no message boundaries: a reply is what one
// read finds) instead of a message-type one, for tests of the servers that
// a client must work with. False where the platform has no such pipe
// (POSIX: a seqpacket socket keeps every boundary).
bool pipe_set_byte_type(bool byte_type);

// At most how many instances later pipe_listen calls let their pipe have
// (Windows' nMaxInstances; 0 for no limit, the default). With all of them
// connected, a client is told the pipe is busy, and pipe_accept waits until
// a connection ends. For tests of that refusal; false where the platform has
// no such limit (POSIX).
bool pipe_set_instance_limit(int instances);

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

// Keeps the page server's own listening socket on 127.0.0.1:port open
// after the library closes it, until loopback_listener_release: the stop's
// wake-ups then land on a socket of ours, and no other program can bind the
// port before the stop has ended. False where it is not found.
bool loopback_listener_hold(int port);
void loopback_listener_release();

// Named mutexes ("Global\NAME"), used only for their existence: a mutex
// exists while at least one process holds a handle to it.
//
// mutex_open gives a handle when the mutex exists, null_mutex_handle
// otherwise. mutex_create gives a handle to a new mutex, or to the existing
// one of that name, not owned; null_mutex_handle on failure.
mutex_handle mutex_open(const char* name);
mutex_handle mutex_create(const char* name);
void mutex_close(mutex_handle mutex);

// Whether a mutex of that name exists, holding nothing afterwards. One that
// we may not open exists all the same: a service's mutex grants a standard
// user no access by default (Windows says so with ERROR_ACCESS_DENIED).
bool mutex_exists(const char* name);

// Why mutex_exists_why found no mutex.
enum class mutex_absence_cause {
    none,       // the mutex exists
    not_found,  // nothing has the name, or (POSIX) a file that nobody holds
    other_kind, // something of another kind has the name (POSIX: a link, a FIFO, a folder, ...)
    no_access,  // (POSIX) this user may not open the file
    other,      // any other failure, with the system's error
};

constexpr std::size_t mutex_absence_detail_size = 256;

// detail: one line of printable ASCII, without a newline, of what was
// found; text that others control is escaped.
struct mutex_absence {
    mutex_absence_cause cause;
    char detail[mutex_absence_detail_size];
};

// As mutex_exists, and where the mutex does not exist, why (cause none and
// an empty detail where it does).
bool mutex_exists_why(const char* name, mutex_absence* why);

// A mutex, not owned, as a service running as LocalSystem makes it by
// default: LocalSystem is its owner and the only one granted access, so a
// standard user cannot open it. For tests; null_mutex_handle where the
// platform has no such descriptor or the caller may not name that owner
// (Windows lets only LocalSystem and holders of the restore privilege).
mutex_handle mutex_create_system_only(const char* name);

// Shows a modal warning with a single OK and returns when it is dismissed.
void show_warning_box(const char* caption, const char* text);

// Tells the user that the program cannot start: line (one line, without its
// newline) goes to standard error. On Windows, when the process is alone on
// its console (started by a double-click, say), that console closes with it
// and takes the line along, so the line is also shown in an error box,
// titled caption, and this returns once the box is dismissed.
void report_start_failure(const char* caption, const char* line);

// Opens a TCP connection to 127.0.0.1:port and closes it again without
// sending a byte, waiting at most wait_ms for it to be accepted by the
// kernel. A server polling its listening sockets wakes up, and one of its
// workers that takes the connection meets the end of input at once. False
// when no connection was made (nothing listens there, or its queue is full).
bool touch_loopback_port(int port, int wait_ms);

// Runs the program argv[0], looked up as the shell would, with the
// arguments argv[1..] (argv ends with nullptr) and this process's standard
// streams, and waits for it to end. Gives its exit code (128 plus the
// signal's number when a signal ended it, as shells say), or -1 when it
// could not be started. For the stand-in, which runs the client once it
// serves.
int run_program(char* const* argv);

// ---- Checks of a KZR-2 Server against its contract (kzr2-check-server) ----
// Implemented apart from the services above (check_posix.cpp,
// check_win32.cpp), so that only the checker links them.

enum class check_verdict { ok, fail, note };

// One finding. name: the check, a few fixed words ("pipe", "mutex", ...).
// seen: what was found, in one line; text of others in it (account names,
// the system's messages) is escaped with escape_outside_text. fix: for a failure, what the server
// must do, and section: the heading of the contract document that says so;
// both nullptr otherwise.
using check_report = void (*)(check_verdict verdict, const char* name, const char* seen, const char* fix,
                              const char* section);

// Checks from outside, as a user who will run the client, the server that
// serves pipe_path and holds mutex_name, and reports each finding in turn.
// Writes nothing to the pipe as this user: every connection of its own is
// closed unwritten. Where it connects as another user to see that user
// turned away (POSIX, as root), that connection sends other_user_text when
// it is not nullptr, and nothing otherwise.
void check_server(const char* pipe_path, const char* mutex_name, const char* other_user_text,
                  check_report report);

// For tests of the checker: later pipe_listen calls also grant sid (as
// pipe_set_owner takes it) GENERIC_READ | GENERIC_WRITE, or with all_rights
// GENERIC_ALL, and with either FILE_CREATE_PIPE_INSTANCE, as a careless
// server's descriptor does. False where the SID is not valid, or where a
// pipe has no descriptor (POSIX).
bool pipe_set_extra_grant(const char* sid, bool all_rights);
