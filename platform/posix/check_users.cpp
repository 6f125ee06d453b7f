// The checks of kzr2-check-server on Linux of whom the server serves: this
// user, whose connection it must keep, and (as root) the user nobody, whose
// connection a server run by a user must close unread.
#include "platform/posix/check_internal.h"

#include "platform/pipe.h"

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

// The outcomes of a connection made as another user, as the child's exit code.
enum other_user_outcome : int {
    closed_unread = 0, // closed before reading: a request was discarded, or came too late to be written
    closed = 2,        // a silent connection was closed
    kept_open = 3,     // still open after the wait, with no message
    sent_something = 4,
    not_connected = 5,
    no_user = 6,
    answered = 7,    // a request got a reply
    read_closed = 8, // a request was read, and the connection closed without a reply
};

// In a child that has become the other user: connects as the client does,
// sends text where there is one, and sees what the server does with the
// connection within the wait.
[[noreturn]] void try_as_other_user(const sockaddr_un& address, socklen_t length, uid_t uid, gid_t gid,
                                    const char* text)
{
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        _exit(no_user);
    }
    const int fd = connect_like_the_client(address, length);
    if (fd < 0) {
        _exit(not_connected);
    }
    if (text != nullptr && send(fd, text, std::strlen(text), MSG_NOSIGNAL) < 0) {
        // Closed before the write: nothing of ours was there to read.
        _exit(errno == EPIPE || errno == ECONNRESET ? closed_unread : not_connected);
    }
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, refusal_wait_ms) != 1) {
        _exit(kept_open);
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
        _exit(errno == ECONNRESET ? closed_unread : errno == EAGAIN ? kept_open : not_connected);
    }
    if (received == 0 && CMSG_FIRSTHDR(&message) == nullptr) {
        _exit(text == nullptr ? closed : read_closed);
    }
    _exit(text == nullptr ? sent_something : answered);
}

} // namespace

// Who else the server serves. A server run by a user must close, unread,
// the connections of everyone but that user and root; one run as root
// serves every local user unless it narrows that, so there either outcome
// passes, and a refusal is named. Only root can connect as another user.
void check_other_users(const sockaddr_un& address, socklen_t length, uid_t server_uid, const char* text,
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
    if (nobody->pw_uid == server_uid || nobody->pw_uid == getuid()) {
        report(check_verdict::note, name, "not checked: the server or this program runs as nobody", nullptr,
               nullptr);
        return;
    }
    if (server_uid == 0 && text == nullptr) {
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
        try_as_other_user(address, length, uid, gid, text);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        report(check_verdict::note, name, "not checked: the connection as nobody could not be tried", nullptr,
               nullptr);
        return;
    }
    const bool system_server = server_uid == 0;
    const auto id = static_cast<unsigned>(uid);
    char seen[384] = {};
    check_verdict verdict = check_verdict::fail;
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
                          "reading",
                          id);
        }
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
                          text == nullptr ? "silent connection" : "request's connection", id,
                          refusal_wait_ms);
        } else {
            verdict = check_verdict::note;
            std::snprintf(seen, sizeof seen,
                          "a request of nobody (uid %u) got no reply within %d ms, and its connection stayed "
                          "open",
                          id, refusal_wait_ms);
        }
        break;
    case sent_something:
        std::snprintf(seen, sizeof seen,
                      "a silent connection of nobody (uid %u) was sent a message it did not ask for", id);
        break;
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
    report(
        check_verdict::fail, name, seen,
        "check SO_PEERCRED on every connection accepted, and close, unread, those of anyone but the server's "
        "own user or root (a server run as root may serve every user): the abstract namespace lets every "
        "user connect",
        who_section);
}

// Whether the server keeps a connection of this user, as the client's own
// open left it: one that closes it unread does not serve this user, and
// every submission of the client would fail. Nothing is written.
void check_this_user(int fd, check_report report)
{
    const auto uid = static_cast<unsigned long>(geteuid());
    char seen[256] = {};
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, own_refusal_wait_ms) != 1) {
        std::snprintf(seen, sizeof seen, "a connection of this user (uid %lu) was still open after %d ms",
                      uid, own_refusal_wait_ms);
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
