// The checks of kzr2-check-server on Linux: the server's pipe is a
// seqpacket socket in the abstract namespace, run by a user that the client
// trusts, that closes other users' connections unread; its mutex is a file
// in /dev/shm of mode 0644 that it holds a shared lock on.
#include "platform/platform.h"
#include "platform/posix_address.h"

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
const char mutex_section[] = "Linux: a named mutex";

// How long a connection of another user may stay open before we take it
// that the server kept it: a server closes it as soon as it accepts it.
constexpr int refusal_wait_ms = 2000;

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
enum refusal_outcome : int {
    closed_unread = 0,
    kept_open = 3,
    sent_something = 4,
    not_connected = 5,
    no_user = 6
};

// In a child that has become nobody: connects, sends nothing, and waits
// for the server to close the connection.
[[noreturn]] void try_as_other_user(const sockaddr_un& address, socklen_t length, uid_t uid, gid_t gid)
{
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        _exit(no_user);
    }
    const int fd = connect_like_the_client(address, length);
    if (fd < 0) {
        _exit(not_connected);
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
    // A message, even an empty one, carries credentials; the end carries none.
    const bool closed = received < 0 ? errno != EAGAIN : received == 0 && CMSG_FIRSTHDR(&message) == nullptr;
    _exit(closed ? closed_unread : sent_something);
}

void check_refusal(const sockaddr_un& address, socklen_t length, uid_t server_uid, check_report report)
{
    const char name[] = "other users";
    if (geteuid() != 0) {
        report(check_verdict::note, name,
               "not checked: only root may connect as another user (nobody) to see the server close the "
               "connection unread",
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
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        try_as_other_user(address, length, uid, gid);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        report(check_verdict::note, name, "not checked: the connection as nobody could not be tried", nullptr,
               nullptr);
        return;
    }
    char seen[256] = {};
    switch (WEXITSTATUS(status)) {
    case closed_unread:
        std::snprintf(seen, sizeof seen, "a connection of nobody (uid %u) was closed unread",
                      static_cast<unsigned>(uid));
        report(check_verdict::ok, name, seen, nullptr, nullptr);
        return;
    case kept_open:
        std::snprintf(seen, sizeof seen, "a connection of nobody (uid %u) was still open after %d ms",
                      static_cast<unsigned>(uid), refusal_wait_ms);
        break;
    case sent_something:
        std::snprintf(seen, sizeof seen,
                      "a connection of nobody (uid %u) was sent a message it did not ask for",
                      static_cast<unsigned>(uid));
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
    report(
        check_verdict::fail, name, seen,
        "check SO_PEERCRED on every connection accepted, and close, unread, those of anyone but the server's "
        "own user or root: the abstract namespace lets every user connect",
        pipe_section);
}

// The pipe, who serves it, and whether others are turned away. The open is
// the client's own, and so is the judgement of the server's user.
void check_pipe(const char* pipe_path, check_report report)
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
    if (why.cause == pipe_refusal_cause::untrusted_peer) {
        report(check_verdict::fail, "server's user", why.detail,
               "run the server as root, or as the user who runs the client", pipe_section);
        report(check_verdict::note, "other users",
               "not checked: the server itself is not one that the client trusts", nullptr, nullptr);
        return;
    }
    pipe_peer peer{};
    ucred credentials{};
    socklen_t size = sizeof credentials;
    const bool known = pipe_peer_of(pipe, &peer) &&
                       getsockopt(static_cast<int>(pipe), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0;
    pipe_close(pipe);
    if (!known) {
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
    check_refusal(address, length, credentials.uid, report);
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
    // The client's own test: the mutex exists while someone holds it.
    if (mutex_exists(mutex_name)) {
        std::snprintf(seen, sizeof seen, "%s is held", mutex_name);
        report(check_verdict::ok, "mutex", seen, nullptr, nullptr);
    } else {
        std::snprintf(seen, sizeof seen,
                      "nobody holds %s (%s): the client would warn that the server is not running",
                      mutex_name, path);
        report(check_verdict::fail, "mutex", seen,
               "hold a shared flock on the file for as long as the server serves", mutex_section);
    }
}

} // namespace

void check_server(const char* pipe_path, const char* mutex_name, check_report report)
{
    check_pipe(pipe_path, report);
    check_mutex(mutex_name, report);
    report(check_verdict::note, "not checked",
           "that every connection of another user is closed (one was tried), and that the server makes the "
           "mutex "
           "file 0644 whatever its umask (it may be older than the server)",
           nullptr, nullptr);
}
