// The checks of kzr2-check-server on Linux: the server's pipe is a
// seqpacket socket in the abstract namespace, run by a user that the client
// trusts, that closes other users' connections unread; its mutex is a file
// in /dev/shm of mode 0644 that it holds a shared lock on.
#include "platform/check.h"
#include "platform/mutex.h"
#include "platform/pipe.h"
#include "platform/posix/internal.h"
#include "platform/trust.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char mutex_prefix[] = "Global\\";

// The contract's headings (docs/server-contract.md) that a failure points to.
const char pipe_section[] = "Linux: the pipe";
const char who_section[] = "Who may connect";
const char mutex_section[] = "Linux: a named mutex";

// How long a connection of another user may stay open before we take it
// that the server kept it: a server closes it as soon as it accepts it.
constexpr int refusal_wait_ms = 2000;
// The same for this user's own connection, which the server should keep:
// long enough for a server that refuses it to have closed it.
constexpr int own_refusal_wait_ms = 500;

// Connects as the client does (seqpacket, without waiting for a full
// queue). Gives the descriptor, or -1 with errno set.
int connect_like_the_client(const sockaddr_un& address, socklen_t length)
{
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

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

// Who runs the process that listens at the address, from a connection of
// our own that is closed unwritten at once. False when nothing answers.
bool server_credentials(const sockaddr_un& address, socklen_t length, ucred* credentials)
{
    const int fd = connect_like_the_client(address, length);
    if (fd < 0) {
        return false;
    }
    socklen_t size = sizeof *credentials;
    const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, credentials, &size) == 0;
    close(fd);
    return known;
}

// The pipe, who serves it, and whether others are turned away. The open is
// the client's own, and so is the judgement of the server's user.
void check_pipe(const char* pipe_path, const char* other_user_text, check_report report)
{
    sockaddr_un address{};
    socklen_t length = 0;
    if (!pipe_address(pipe_path, &address, &length)) {
        report(check_verdict::fail, "pipe", "not a pipe path", "name the pipe \\\\.\\pipe\\NAME",
               pipe_section);
        return;
    }
    const char* abstract_name = address.sun_path + 1;
    pipe_refusal why{};
    const pipe_handle pipe = pipe_connect(pipe_path, &why);
    char seen[768] = {};
    switch (why.cause) {
    case pipe_refusal_cause::none:
    case pipe_refusal_cause::untrusted_peer: break;
    case pipe_refusal_cause::no_server:
        // The client's own detail names a socket that is bound there and
        // does not listen.
        report(check_verdict::fail, "pipe", why.detail,
               "serve a SOCK_SEQPACKET socket that listens at that abstract name", pipe_section);
        return;
    case pipe_refusal_cause::wrong_type:
        report(check_verdict::fail, "pipe", why.detail,
               "make the pipe's socket a SOCK_SEQPACKET one, which keeps each message whole", pipe_section);
        return;
    case pipe_refusal_cause::busy:
        report(check_verdict::fail, "pipe", why.detail,
               "accept connections as they come (listen with a backlog of SOMAXCONN)", pipe_section);
        return;
    default:
        report(check_verdict::fail, "pipe", why.detail, "serve a SOCK_SEQPACKET socket at that abstract name",
               pipe_section);
        return;
    }
    std::snprintf(seen, sizeof seen, "a seqpacket socket listens at the abstract name @%s", abstract_name);
    report(check_verdict::ok, "pipe", seen, nullptr, nullptr);
    ucred credentials{};
    if (why.cause == pipe_refusal_cause::untrusted_peer) {
        report(check_verdict::fail, "server's user", why.detail,
               "run the server as root, or as the user who runs the client", who_section);
        // Whom it serves is its own matter still, and root can see it.
        if (server_credentials(address, length, &credentials)) {
            check_other_users(address, length, credentials.uid, other_user_text, report);
        }
        return;
    }
    pipe_peer peer{};
    socklen_t size = sizeof credentials;
    const bool known = pipe_peer_of(pipe, &peer) &&
                       getsockopt(static_cast<int>(pipe), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0;
    if (!known) {
        pipe_close(pipe);
        report(check_verdict::fail, "server's user", "the kernel did not tell who serves the pipe",
               "serve the pipe from a process of root or of the client's user", pipe_section);
        return;
    }
    char trusted[256] = {};
    pipe_trusted_peers(trusted, sizeof trusted);
    std::snprintf(seen, sizeof seen, "the server (pid %ld) runs as %s (uid %s); the client trusts %s",
                  static_cast<long>(credentials.pid),
                  peer.name[0] != '\0' ? peer.name : "a user without a name", peer.identity, trusted);
    report(check_verdict::ok, "server's user", seen, nullptr, nullptr);
    // Every server that keeps to the contract serves root, and --send tries
    // it: the wait is for the users whom a server may turn away.
    if (geteuid() != 0) {
        check_this_user(static_cast<int>(pipe), report);
    }
    pipe_close(pipe);
    check_other_users(address, length, credentials.uid, other_user_text, report);
}

void check_mutex(const char* mutex_name, check_report report)
{
    const std::size_t prefix_length = sizeof mutex_prefix - 1;
    char path[256] = {};
    if (std::strncmp(mutex_name, mutex_prefix, prefix_length) != 0 ||
        std::snprintf(path, sizeof path, "/dev/shm/%s.lock", mutex_name + prefix_length) >=
            static_cast<int>(sizeof path)) {
        report(check_verdict::fail, "mutex file", "not a mutex name", "name the mutex Global\\NAME",
               mutex_section);
        return;
    }
    char seen[512] = {};
    struct stat status {};
    if (lstat(path, &status) != 0) {
        std::snprintf(seen, sizeof seen, "there is no %s", path);
        report(check_verdict::fail, "mutex file", seen,
               "create the file (mode 0644, whatever the umask) and hold a shared flock on it while serving",
               mutex_section);
    } else {
        char uid_text[32] = {};
        std::snprintf(uid_text, sizeof uid_text, "%lu", static_cast<unsigned long>(status.st_uid));
        pipe_peer owner_peer{};
        pipe_judge_peer(uid_text, &owner_peer);
        const char* owner = owner_peer.name[0] != '\0' ? owner_peer.name : uid_text;
        const auto mode = static_cast<unsigned>(status.st_mode & 07777);
        const char* kind = S_ISLNK(status.st_mode)    ? "a symbolic link"
                           : S_ISFIFO(status.st_mode) ? "a FIFO"
                           : S_ISDIR(status.st_mode)  ? "a folder"
                           : S_ISSOCK(status.st_mode) ? "a socket"
                           : S_ISREG(status.st_mode)  ? nullptr
                                                      : "a device";
        if (kind != nullptr) {
            std::snprintf(seen, sizeof seen, "%s is %s (of %s), not a regular file", path, kind, owner);
            report(
                check_verdict::fail, "mutex file", seen,
                "remove it, and have the server create a regular file there; the client takes anything else "
                "for no mutex",
                mutex_section);
        } else if (mode != 0644) {
            std::snprintf(seen, sizeof seen, "%s is a regular file of %s with mode %04o, not 0644", path,
                          owner, mode);
            report(
                check_verdict::fail, "mutex file", seen,
                "give the file mode 0644 with fchmod after creating it, whatever the umask: every user must "
                "be able to open it",
                mutex_section);
        } else {
            std::snprintf(seen, sizeof seen, "%s is a regular file of %s with mode 0644", path, owner);
            report(check_verdict::ok, "mutex file", seen, nullptr, nullptr);
        }
    }
    // The client's own test: the mutex exists while someone holds it. Where
    // it does not, what stood in the way is named, as a mode that keeps this
    // user out looks to the client like no server at all.
    mutex_absence absent{};
    if (mutex_exists_why(mutex_name, &absent)) {
        std::snprintf(seen, sizeof seen, "%s is held", mutex_name);
        report(check_verdict::ok, "mutex", seen, nullptr, nullptr);
        return;
    }
    const char* fix = "hold a shared flock on the file for as long as the server serves";
    switch (absent.cause) {
    case mutex_absence_cause::no_access:
        fix = "give the file mode 0644 with fchmod after creating it, whatever the umask: every user must be "
              "able to open it";
        break;
    case mutex_absence_cause::other_kind:
        fix =
            "remove it, and have the server create a regular file there; the client takes anything else for "
            "no mutex";
        break;
    default: break;
    }
    std::snprintf(seen, sizeof seen,
                  "%s is not there for this user: %s; the client would warn that the server is not running",
                  mutex_name, absent.detail);
    report(check_verdict::fail, "mutex", seen, fix, mutex_section);
}

} // namespace

void check_server(const char* pipe_path, const char* mutex_name, const char* other_user_text,
                  check_report report)
{
    check_pipe(pipe_path, other_user_text, report);
    check_mutex(mutex_name, report);
    report(check_verdict::note, "not checked",
           "that the server makes the mutex file 0644 whatever its umask (the file may be older than the "
           "server)",
           nullptr, nullptr);
}
