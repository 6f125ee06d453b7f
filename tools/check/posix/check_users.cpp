// The checks of kzr2-check-server on Linux of whom the server serves: this
// user, whose connection it must keep, and (as root) the user nobody, whose
// connection a server run by a user must close unread.
#include "tools/check/posix/check_internal.h"

#include "platform/pipe.h"
#include "platform/posix/internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How long a connection of another user may stay open before we take it
// that the server kept it: a server closes it as soon as it accepts it.
constexpr int refusal_wait_ms = 2000;
// The same for this user's own connection, which the server should keep:
// long enough for a server that refuses it to have closed it.
constexpr int own_refusal_wait_ms = 500;

// What the connection as another user sends, where a request is asked for:
// the checker's own text, never the text given to --send, which goes only
// where this user's client would send it.
constexpr char other_user_request_text[] = "kzr2-check-server: a request of another user";

// The outcomes of the connections made as another user, as the child's exit code.
enum other_user_outcome : int {
    closed_unread = 0,      // a request and a silent connection were both closed unread
    closed_unread_late = 1, // a request was closed unread, a silent connection kept: the server waited
    closed = 2,             // a silent connection was closed
    kept_open = 3,          // still open after the wait, with no message
    sent_something = 4,
    not_connected = 5,
    no_user = 6,
    answered = 7,      // a request got a reply
    read_closed = 8,   // a request was read, and the connection closed without a reply
    not_accepted = 9,  // the connection still waited in the listener's queue after the wait
    another_peer = 10, // what listened was not the server judged: nothing was sent
};

// What became of a connection within the wait: its outcome as above, from
// the request's side where sent is true.
other_user_outcome outcome_of(int fd, bool sent, bool ready, const sockaddr_un& address, socklen_t length)
{
    if (!ready) {
        return accepted_yet(fd, address, length) == connection_acceptance::waiting ? not_accepted : kept_open;
    }
    char byte = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    iovec data{&byte, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = recvmsg(fd, &message, MSG_DONTWAIT);
    // A message, even an empty one, carries credentials; the end carries
    // none. A close that discards what we wrote resets the connection.
    if (received < 0) {
        return errno == ECONNRESET ? closed_unread : errno == EAGAIN ? kept_open : not_connected;
    }
    if (received == 0 && CMSG_FIRSTHDR(&message) == nullptr) {
        return sent ? read_closed : closed;
    }
    return sent ? answered : sent_something;
}

// In the child: connects as the client does, to the server judged (its uid
// and pid) and to nothing else, or ends the child.
int connect_to_judged_server(const sockaddr_un& address, socklen_t length, const ucred& server)
{
    const int fd = connect_like_the_client(address, length);
    if (fd < 0) {
        _exit(not_connected);
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != server.uid ||
        peer.pid != server.pid) {
        _exit(another_peer);
    }
    return fd;
}

// In the child: whether fd is answered or closed within refusal_wait_ms.
bool ready_within_wait(int fd)
{
    pollfd watched{fd, POLLIN, 0};
    const long long deadline = monotonic_ms() + refusal_wait_ms;
    for (long long left = refusal_wait_ms; left > 0; left = deadline - monotonic_ms()) {
        const int result = poll(&watched, 1, static_cast<int>(left));
        if (result < 0 && errno != EINTR) {
            _exit(not_connected);
        }
        if (result > 0) {
            return true;
        }
    }
    return false;
}

// In a child that has become the other user: makes a silent connection
// and, where a request is asked for, a second one that sends it at once,
// and sees what the server does with them within the wait. A server that
// closes only the connection that sent a request waited for it, and may
// have looked at it (MSG_PEEK) before its close, which nothing shows.
[[noreturn]] void try_as_other_user(const sockaddr_un& address, socklen_t length, const ucred& server,
                                    uid_t uid, gid_t gid, bool request)
{
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        _exit(no_user);
    }
    const int silent = connect_to_judged_server(address, length, server);
    if (!request) {
        _exit(outcome_of(silent, false, ready_within_wait(silent), address, length));
    }
    const int sender = connect_to_judged_server(address, length, server);
    if (send(sender, other_user_request_text, sizeof other_user_request_text - 1, MSG_NOSIGNAL) < 0) {
        if (errno != EPIPE && errno != ECONNRESET) {
            _exit(not_connected);
        }
        // Closed before the write: nothing of ours was read.
    } else {
        const other_user_outcome sent_outcome =
            outcome_of(sender, true, ready_within_wait(sender), address, length);
        if (sent_outcome != closed_unread) {
            _exit(sent_outcome);
        }
    }
    // A server that turns users away as it accepts them has closed the
    // silent connection too, or does so within the same wait.
    pollfd watched{silent, POLLIN, 0};
    const bool silent_ready = poll(&watched, 1, refusal_wait_ms) == 1;
    _exit(outcome_of(silent, false, silent_ready, address, length) == closed ? closed_unread
                                                                             : closed_unread_late);
}

// The findings' name.
const char other_users[] = "other users";

// The fix for a server that serves users whom it must turn away.
const char peercred_fix[] =
    "check SO_PEERCRED on every connection accepted, and close, unread, those of anyone but the server's own "
    "user or root (a server run as root may serve every user): the abstract namespace lets every user "
    "connect";

// A finding about whom the server serves, in the making.
struct other_user_finding {
    check_verdict verdict;
    const char* fix;
    const char* section;
    char seen[512];
};

// Gives the finding its verdict, and its text from format.
__attribute__((format(printf, 3, 4))) void set_finding(other_user_finding* finding, check_verdict verdict,
                                                       const char* format, ...)
{
    finding->verdict = verdict;
    std::va_list arguments;
    va_start(arguments, format);
    // The analyzer misses the va_start above.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    std::vsnprintf(finding->seen, sizeof finding->seen, format, arguments);
    va_end(arguments);
}

// The findings where nobody's connections were closed: turned away, as a
// server run by a user must, or as one run as root may.
void judge_turned_away(other_user_outcome outcome, bool system_server, unsigned id,
                       other_user_finding* finding)
{
    switch (outcome) {
    case closed_unread:
        if (system_server) {
            set_finding(finding, check_verdict::note,
                        "the server, run as root, does not serve nobody (uid %u): it closed a request's "
                        "connection before reading it; a client of uid %u shows \"Write to pipe failed.\" "
                        "or \"Read from pipe failed.\"",
                        id, id);
        } else {
            set_finding(finding, check_verdict::ok,
                        "a request of nobody (uid %u) was turned away: the connection was closed before "
                        "reading, as was a silent one",
                        id);
        }
        return;
    case closed_unread_late:
        set_finding(finding, system_server ? check_verdict::note : check_verdict::fail,
                    "a request of nobody (uid %u) was closed unread, but only once it came: a silent "
                    "connection of nobody stayed open for %d ms, so the server waits for a request before "
                    "it turns the user away, and may look at it first (MSG_PEEK), which nothing shows",
                    id, refusal_wait_ms);
        finding->fix =
            "check SO_PEERCRED as soon as a connection is accepted, and close those of users that the server "
            "does not serve then, before waiting for a request or looking at one";
        return;
    default:
        set_finding(finding, check_verdict::ok,
                    "a silent connection of nobody (uid %u) was closed; one that sends a request was not "
                    "tried (--send TEXT tries it)",
                    id);
        return;
    }
}

// The findings where nobody's request was taken, or its connection kept:
// served, as a server run as root may, and one run by a user must not.
void judge_served(other_user_outcome outcome, bool system_server, bool request, unsigned id,
                  other_user_finding* finding)
{
    const char* as_root_may = system_server ? ", as a server run as root may serve every local user" : "";
    switch (outcome) {
    case answered:
        set_finding(finding, system_server ? check_verdict::ok : check_verdict::fail,
                    "a request of nobody (uid %u) was answered%s", id, as_root_may);
        return;
    case read_closed:
        set_finding(finding, system_server ? check_verdict::ok : check_verdict::fail,
                    "a request of nobody (uid %u) was read, and the connection closed without a reply%s", id,
                    as_root_may);
        return;
    default:
        if (system_server) {
            set_finding(finding, check_verdict::note,
                        "a request of nobody (uid %u) got no reply within %d ms, and its connection stayed "
                        "open",
                        id, refusal_wait_ms);
        } else {
            set_finding(finding, check_verdict::fail, "a %s of nobody (uid %u) was still open after %d ms",
                        request ? "request's connection" : "silent connection", id, refusal_wait_ms);
        }
        return;
    }
}

// Reports what became of nobody's connections (outcome, the child's exit
// code) to a server that runs as server_uid.
void report_other_user(int outcome, uid_t server_uid, bool request, uid_t uid, check_report report)
{
    const auto id = static_cast<unsigned>(uid);
    const bool system_server = server_uid == 0;
    other_user_finding finding{check_verdict::fail, peercred_fix, who_section, {}};
    switch (outcome) {
    case closed_unread:
    case closed_unread_late:
    case closed:
        judge_turned_away(static_cast<other_user_outcome>(outcome), system_server, id, &finding);
        break;
    case answered:
    case read_closed:
    case kept_open:
        judge_served(static_cast<other_user_outcome>(outcome), system_server, request, id, &finding);
        break;
    case not_accepted:
        set_finding(&finding, check_verdict::fail,
                    "a connection of nobody (uid %u) still waited in the server's queue after %d ms, never "
                    "accepted: the server does not accept a connection while it serves another",
                    id, refusal_wait_ms);
        finding.fix = serving_fix;
        finding.section = serving_section;
        break;
    case sent_something:
        set_finding(&finding, check_verdict::fail,
                    "a silent connection of nobody (uid %u) was sent a message it did not ask for", id);
        break;
    case another_peer:
        report(check_verdict::note, other_users,
               "not checked: what listens at the name, as nobody connected, was not the server seen "
               "before (another uid or pid); nothing was sent",
               nullptr, nullptr);
        return;
    case not_connected:
        report(check_verdict::note, other_users,
               "not checked: nobody could not connect (the queue may be full)", nullptr, nullptr);
        return;
    default:
        report(check_verdict::note, other_users, "not checked: this program could not become nobody", nullptr,
               nullptr);
        return;
    }
    const bool failed = finding.verdict == check_verdict::fail;
    report(finding.verdict, other_users, finding.seen, failed ? finding.fix : nullptr,
           failed ? finding.section : nullptr);
}

// Finds nobody, the other user, and gives nullptr with its ids, or why its
// connections are not tried: only root can connect as another user, and a
// silent connection kept open or closed by a server run as root tells
// nothing, as it may serve every user or narrow that.
const char* find_other_user(uid_t server_uid, bool request, uid_t* uid, gid_t* gid)
{
    if (geteuid() != 0) {
        return "not checked: only root may connect as another user (nobody) to see whom the server serves";
    }
    passwd entry{};
    passwd* nobody = nullptr;
    char buffer[2048] = {};
    if (getpwnam_r("nobody", &entry, buffer, sizeof buffer, &nobody) != 0 || nobody == nullptr) {
        return "not checked: this machine has no user nobody";
    }
    if (nobody->pw_uid == server_uid || nobody->pw_uid == getuid()) {
        return "not checked: the server or this program runs as nobody";
    }
    if (server_uid == 0 && !request) {
        return "not tried: a server run as root may serve nobody or not, and only a request tells which "
               "(--send TEXT sends one as nobody)";
    }
    *uid = nobody->pw_uid;
    *gid = nobody->pw_gid;
    return nullptr;
}

} // namespace

// Who else the server serves. A server run by a user must close, unread,
// the connections of everyone but that user and root; one run as root
// serves every local user unless it narrows that, so there either outcome
// passes, and a refusal is named.
void check_other_users(const sockaddr_un& address, socklen_t length, const ucred& server, bool request,
                       check_report report)
{
    uid_t uid = 0;
    gid_t gid = 0;
    if (const char* untried = find_other_user(server.uid, request, &uid, &gid)) {
        report(check_verdict::note, other_users, untried, nullptr, nullptr);
        return;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        try_as_other_user(address, length, server, uid, gid, request);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        report(check_verdict::note, other_users, "not checked: the connection as nobody could not be tried",
               nullptr, nullptr);
        return;
    }
    report_other_user(WEXITSTATUS(status), server.uid, request, uid, report);
}

// Whether the server keeps a connection of this user, as the client's own
// open left it: one that closes it unread does not serve this user, and
// every submission of the client would fail. Nothing is written.
void check_this_user(int fd, const sockaddr_un& address, socklen_t length, check_report report)
{
    const auto uid = static_cast<unsigned long>(geteuid());
    char seen[320] = {};
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, own_refusal_wait_ms) != 1) {
        const connection_acceptance accepted = accepted_yet(fd, address, length);
        if (accepted == connection_acceptance::waiting) {
            std::snprintf(seen, sizeof seen,
                          "a connection of this user (uid %lu) still waited in the server's queue after %d "
                          "ms, never accepted: the server does not accept a connection while it serves "
                          "another (a running client's, say), and this one's requests would time out",
                          uid, own_refusal_wait_ms);
            report(check_verdict::fail, "this user", seen, serving_fix, serving_section);
            return;
        }
        std::snprintf(seen, sizeof seen, "a connection of this user (uid %lu) was %sstill open after %d ms",
                      uid, accepted == connection_acceptance::accepted ? "accepted and " : "",
                      own_refusal_wait_ms);
        report(check_verdict::ok, "this user", seen, nullptr, nullptr);
        return;
    }
    char byte = 0;
    std::size_t count = 0;
    if (pipe_read(fd, &byte, 1, &count, 0) == pipe_io_result::ok) {
        report(check_verdict::note, "this user",
               "the server sent a message before any request; the client drops it before its first one",
               nullptr, nullptr);
        return;
    }
    std::snprintf(
        seen, sizeof seen,
        "the server closed a connection of this user (uid %lu), before any request: it does not serve "
        "uid %lu, and every submission of the client would fail",
        uid, uid);
    report(check_verdict::fail, "this user", seen, serve_fix, who_section);
}
