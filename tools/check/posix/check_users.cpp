// The checks of kzr2-check-server on Linux of whom the server serves: this
// user, whose connection it must keep, and (as root) the user nobody, whose
// connection a server run by a user must close unread.
#include "tools/check/posix/check_internal.h"

#include "platform/pipe.h"
#include "platform/posix/internal.h"

#include <cerrno>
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
constexpr char other_user_request[] = "kzr2-check-server: a request of another user";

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

// In a child that has become the other user: makes a silent connection
// and, where a request is asked for, a second one that sends it at once,
// each to the server judged (its uid and pid) and to nothing else, and
// sees what the server does with them within the wait. A server that
// closes only the connection that sent a request waited for it, and may
// have looked at it (MSG_PEEK) before its close, which nothing shows.
[[noreturn]] void try_as_other_user(const sockaddr_un& address, socklen_t length, const ucred& server,
                                    uid_t uid, gid_t gid, bool request)
{
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        _exit(no_user);
    }
    int fds[2] = {-1, -1};
    for (int i = 0; i < (request ? 2 : 1); ++i) {
        fds[i] = connect_like_the_client(address, length);
        if (fds[i] < 0) {
            _exit(not_connected);
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(fds[i], SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != server.uid ||
            peer.pid != server.pid) {
            _exit(another_peer);
        }
    }
    // A close before the write left nothing of ours to read.
    bool closed_before_write = false;
    if (request && send(fds[1], other_user_request, sizeof other_user_request - 1, MSG_NOSIGNAL) < 0) {
        if (errno != EPIPE && errno != ECONNRESET) {
            _exit(not_connected);
        }
        closed_before_write = true;
    }
    // The wait ends once the request's connection is answered or closed,
    // or at its bound; without a request, once the silent one is closed.
    pollfd watched{fds[request ? 1 : 0], POLLIN, 0};
    const long long deadline = monotonic_ms() + refusal_wait_ms;
    bool ready = closed_before_write;
    for (long long left = refusal_wait_ms; !ready && left > 0; left = deadline - monotonic_ms()) {
        const int result = poll(&watched, 1, static_cast<int>(left));
        if (result < 0 && errno != EINTR) {
            _exit(not_connected);
        }
        ready = result > 0;
    }
    if (!request) {
        _exit(outcome_of(fds[0], false, ready, address, length));
    }
    const other_user_outcome sent_outcome =
        closed_before_write ? closed_unread : outcome_of(fds[1], true, ready, address, length);
    if (sent_outcome != closed_unread) {
        _exit(sent_outcome);
    }
    // A server that turns users away as it accepts them has closed the
    // silent connection too, or does so within the same wait.
    pollfd silent{fds[0], POLLIN, 0};
    const bool silent_ready = poll(&silent, 1, refusal_wait_ms) == 1;
    _exit(outcome_of(fds[0], false, silent_ready, address, length) == closed ? closed_unread
                                                                             : closed_unread_late);
}

} // namespace

// Who else the server serves. A server run by a user must close, unread,
// the connections of everyone but that user and root; one run as root
// serves every local user unless it narrows that, so there either outcome
// passes, and a refusal is named. Only root can connect as another user.
void check_other_users(const sockaddr_un& address, socklen_t length, const ucred& server, bool request,
                       check_report report)
{
    const char name[] = "other users";
    if (geteuid() != 0) {
        report(check_verdict::note, name,
               "not checked: only root may connect as another user (nobody) to see whom the server serves",
               nullptr, nullptr);
        return;
    }
    passwd entry{};
    passwd* nobody = nullptr;
    char buffer[2048] = {};
    if (getpwnam_r("nobody", &entry, buffer, sizeof buffer, &nobody) != 0 || nobody == nullptr) {
        report(check_verdict::note, name, "not checked: this machine has no user nobody", nullptr, nullptr);
        return;
    }
    if (nobody->pw_uid == server.uid || nobody->pw_uid == getuid()) {
        report(check_verdict::note, name, "not checked: the server or this program runs as nobody", nullptr,
               nullptr);
        return;
    }
    if (server.uid == 0 && !request) {
        // A server run as root may serve every user or narrow that, so a
        // silent connection kept open or closed tells nothing either way.
        report(check_verdict::note, name,
               "not tried: a server run as root may serve nobody or not, and only a request tells which "
               "(--send TEXT sends one as nobody)",
               nullptr, nullptr);
        return;
    }
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        try_as_other_user(address, length, server, uid, gid, request);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        report(check_verdict::note, name, "not checked: the connection as nobody could not be tried", nullptr,
               nullptr);
        return;
    }
    const bool system_server = server.uid == 0;
    const auto id = static_cast<unsigned>(uid);
    char seen[512] = {};
    check_verdict verdict = check_verdict::fail;
    const char* fix =
        "check SO_PEERCRED on every connection accepted, and close, unread, those of anyone but the server's "
        "own user or root (a server run as root may serve every user): the abstract namespace lets every "
        "user connect";
    const char* section = who_section;
    switch (WEXITSTATUS(status)) {
    case closed_unread:
        if (system_server) {
            verdict = check_verdict::note;
            std::snprintf(seen, sizeof seen,
                          "the server, run as root, does not serve nobody (uid %u): it closed a request's "
                          "connection before reading it; a client of uid %u shows \"Write to pipe failed.\" "
                          "or \"Read from pipe failed.\"",
                          id, id);
        } else {
            verdict = check_verdict::ok;
            std::snprintf(seen, sizeof seen,
                          "a request of nobody (uid %u) was turned away: the connection was closed before "
                          "reading, as was a silent one",
                          id);
        }
        break;
    case closed_unread_late:
        std::snprintf(seen, sizeof seen,
                      "a request of nobody (uid %u) was closed unread, but only once it came: a silent "
                      "connection of nobody stayed open for %d ms, so the server waits for a request before "
                      "it turns the user away, and may look at it first (MSG_PEEK), which nothing shows",
                      id, refusal_wait_ms);
        verdict = system_server ? check_verdict::note : check_verdict::fail;
        fix =
            "check SO_PEERCRED as soon as a connection is accepted, and close those of users that the server "
            "does not serve then, before waiting for a request or looking at one";
        break;
    case closed:
        verdict = check_verdict::ok;
        std::snprintf(
            seen, sizeof seen,
            "a silent connection of nobody (uid %u) was closed; one that sends a request was not tried "
            "(--send TEXT tries it)",
            id);
        break;
    case answered:
        verdict = system_server ? check_verdict::ok : check_verdict::fail;
        std::snprintf(seen, sizeof seen, "a request of nobody (uid %u) was answered%s", id,
                      system_server ? ", as a server run as root may serve every local user" : "");
        break;
    case read_closed:
        verdict = system_server ? check_verdict::ok : check_verdict::fail;
        std::snprintf(seen, sizeof seen,
                      "a request of nobody (uid %u) was read, and the connection closed without a reply%s",
                      id, system_server ? ", as a server run as root may serve every local user" : "");
        break;
    case kept_open:
        if (!system_server) {
            std::snprintf(seen, sizeof seen, "a %s of nobody (uid %u) was still open after %d ms",
                          request ? "request's connection" : "silent connection", id, refusal_wait_ms);
        } else {
            verdict = check_verdict::note;
            std::snprintf(seen, sizeof seen,
                          "a request of nobody (uid %u) got no reply within %d ms, and its connection stayed "
                          "open",
                          id, refusal_wait_ms);
        }
        break;
    case not_accepted:
        std::snprintf(seen, sizeof seen,
                      "a connection of nobody (uid %u) still waited in the server's queue after %d ms, never "
                      "accepted: the server does not accept a connection while it serves another",
                      id, refusal_wait_ms);
        fix = "keep accepting while connections are open, and serve each connection on its own (a thread for "
              "each, or one poll loop over the listener and every connection)";
        section = serving_section;
        break;
    case sent_something:
        std::snprintf(seen, sizeof seen,
                      "a silent connection of nobody (uid %u) was sent a message it did not ask for", id);
        break;
    case another_peer:
        report(check_verdict::note, name,
               "not checked: what listens at the name, as nobody connected, was not the server seen "
               "before (another uid or pid); nothing was sent",
               nullptr, nullptr);
        return;
    case not_connected:
        report(check_verdict::note, name, "not checked: nobody could not connect (the queue may be full)",
               nullptr, nullptr);
        return;
    default:
        report(check_verdict::note, name, "not checked: this program could not become nobody", nullptr,
               nullptr);
        return;
    }
    if (verdict != check_verdict::fail) {
        report(verdict, name, seen, nullptr, nullptr);
        return;
    }
    report(check_verdict::fail, name, seen, fix, section);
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
            report(check_verdict::fail, "this user", seen,
                   "keep accepting while connections are open, and serve each connection on its own (a "
                   "thread for each, or one poll loop over the listener and every connection)",
                   serving_section);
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
    report(check_verdict::fail, "this user", seen,
           "serve this user: a server run by a user serves that user and root, one run as root every local "
           "user, "
           "unless it narrows that on purpose",
           who_section);
}
