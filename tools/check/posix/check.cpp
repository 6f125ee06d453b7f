// The checks of kzr2-check-server on Linux: the server's pipe is a
// seqpacket socket in the abstract namespace, run by a user that the client
// trusts, that closes other users' connections unread; its mutex is a file
// in /dev/shm of mode 0644 that it holds a shared lock on.
#include "tools/check/check.h"

#include "console/mutex_text.h"
#include "console/peer_text.h"
#include "console/refusal_text.h"
#include "platform/common/internal.h"
#include "platform/console.h"
#include "platform/mutex.h"
#include "platform/pipe.h"
#include "platform/posix/internal.h"
#include "platform/trust.h"
#include "tools/check/posix/check_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The contract's headings (docs/server-contract.md) that a failure points to.
const char pipe_section[] = "Linux: the pipe";
const char mutex_section[] = "Linux: a named mutex";
const char shared_section[] = "Linux: other users share `/dev/shm`";

} // namespace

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

namespace {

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

// Reports that nothing listens at the pipe's address, and what is there
// instead, from the kernel's table of Unix sockets.
void report_no_listener(const sockaddr_un& address, socklen_t length, check_report report)
{
    char shown[128] = {};
    const char* abstract_name = address.sun_path + 1;
    escape_outside_text(abstract_name, std::strlen(abstract_name), shown, sizeof shown);
    char neighbours[384] = {};
    char seen[768] = {};
    if (describe_neighbours(address, length, neighbours, sizeof neighbours)) {
        std::snprintf(seen, sizeof seen, "no server listens at the abstract socket @%s; %s", shown,
                      neighbours);
    } else {
        std::snprintf(seen, sizeof seen,
                      "no server listens at the abstract socket @%s, nor at a near name: the KZR-2 Server "
                      "is not running",
                      shown);
    }
    report(check_verdict::fail, "pipe", seen,
           "listen with a SOCK_SEQPACKET socket at the abstract name: a zero byte, then the name, the "
           "address's length covering exactly those bytes",
           pipe_section);
}

// Reports why the client's open of the pipe at address was refused, for
// every cause but a server of a user that the client does not trust.
// detail: the client's own words for it.
void report_refused_open(pipe_refusal_cause cause, const sockaddr_un& address, socklen_t length,
                         const char* detail, check_report report)
{
    switch (cause) {
    case pipe_refusal_cause::no_server: report_no_listener(address, length, report); return;
    case pipe_refusal_cause::wrong_type:
        report(check_verdict::fail, "pipe", detail,
               "make the pipe's socket a SOCK_SEQPACKET one, which keeps each message whole", pipe_section);
        return;
    case pipe_refusal_cause::busy:
        report(check_verdict::fail, "pipe", detail,
               "accept connections as they come (listen with a backlog of SOMAXCONN)", pipe_section);
        return;
    default:
        report(check_verdict::fail, "pipe", detail, "serve a SOCK_SEQPACKET socket at that abstract name",
               pipe_section);
        return;
    }
}

// Reports who runs the server behind pipe, the client's own connection,
// beside whom the client trusts, and gives its credentials. False, with
// the failure reported, where the kernel does not tell.
bool report_server_user(pipe_handle pipe, ucred* credentials, check_report report)
{
    pipe_peer peer{};
    socklen_t size = sizeof *credentials;
    if (!pipe_peer_of(pipe, &peer) ||
        getsockopt(static_cast<int>(pipe), SOL_SOCKET, SO_PEERCRED, credentials, &size) != 0) {
        report(check_verdict::fail, "server's user", "the kernel did not tell who serves the pipe",
               "serve the pipe from a process of root or of the client's user", pipe_section);
        return false;
    }
    char trusted[256] = {};
    word_pipe_trusted_peers(trusted, sizeof trusted);
    char seen[768] = {};
    std::snprintf(seen, sizeof seen, "the server (pid %ld) runs as %s (uid %s); the client trusts %s",
                  static_cast<long>(credentials->pid),
                  peer.name[0] != '\0' ? peer.name : "a user without a name", peer.identity, trusted);
    report(check_verdict::ok, "server's user", seen, nullptr, nullptr);
    return true;
}

// The pipe, who serves it, and whom it serves. The open is the client's
// own, and so is the judgement of the server's user. Gives the server's
// pid in *server_pid where one was found.
void check_pipe(const char* pipe_path, bool other_user_request, pid_t* server_pid, check_report report)
{
    sockaddr_un address{};
    socklen_t length = 0;
    if (!pipe_address(pipe_path, &address, &length)) {
        report(check_verdict::fail, "pipe", "not a pipe path", "name the pipe \\\\.\\pipe\\NAME",
               pipe_section);
        return;
    }
    pipe_refusal refusal{};
    const pipe_handle pipe = pipe_connect(pipe_path, &refusal);
    char detail[512] = {};
    word_refusal(refusal, pipe_path, detail, sizeof detail);
    if (refusal.cause != pipe_refusal_cause::none && refusal.cause != pipe_refusal_cause::untrusted_peer) {
        report_refused_open(refusal.cause, address, length, detail, report);
        return;
    }
    char seen[160] = {};
    std::snprintf(seen, sizeof seen, "a seqpacket socket listens at the abstract name @%s",
                  address.sun_path + 1);
    report(check_verdict::ok, "pipe", seen, nullptr, nullptr);
    ucred credentials{};
    if (refusal.cause == pipe_refusal_cause::untrusted_peer) {
        report(check_verdict::fail, "server's user", detail,
               "run the server as root, or as the user who runs the client", who_section);
        // Whom it serves is its own matter still, and root can see it.
        if (server_credentials(address, length, &credentials)) {
            *server_pid = credentials.pid;
            check_other_users(address, length, credentials, other_user_request, report);
        }
        return;
    }
    if (!report_server_user(pipe, &credentials, report)) {
        pipe_close(pipe);
        return;
    }
    *server_pid = credentials.pid;
    // Every server that keeps to the contract serves root, and --send tries
    // it: the wait is for the users whom a server may turn away.
    if (geteuid() != 0) {
        check_this_user(static_cast<int>(pipe), address, length, report);
    }
    pipe_close(pipe);
    check_other_users(address, length, credentials, other_user_request, report);
}

// The processes that hold a flock on the file (device, inode), from
// /proc/locks, whose lines the kernel writes and no name enters: at most
// limit pids, and how many there were. A holder in another PID namespace
// shows as pid 0.
std::size_t flock_holders(dev_t device, ino_t inode, pid_t* pids, std::size_t limit)
{
    std::FILE* table = std::fopen("/proc/locks", "re");
    if (table == nullptr) {
        return 0;
    }
    std::size_t found = 0;
    char line[256] = {};
    while (std::fgets(line, sizeof line, table) != nullptr) {
        char kind[16] = {};
        int pid = 0;
        unsigned device_major = 0;
        unsigned device_minor = 0;
        unsigned long number = 0;
        // "1: FLOCK  ADVISORY  READ 1234 08:01:5678 0 EOF"; a waiter's line
        // has "->" after the number, and is no hold.
        if (std::sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &pid, &device_major, &device_minor,
                        &number) != 5 ||
            std::strcmp(kind, "FLOCK") != 0 || number != inode || device_major != major(device) ||
            device_minor != minor(device)) {
            continue;
        }
        if (found < limit) {
            pids[found] = pid;
        }
        ++found;
    }
    std::fclose(table);
    return found;
}

// The effective uid of process pid, from its status (whose name line the
// kernel escapes). False when it cannot be read.
bool process_uid(pid_t pid, uid_t* uid)
{
    char path[64] = {};
    std::snprintf(path, sizeof path, "/proc/%ld/status", static_cast<long>(pid));
    std::FILE* status = std::fopen(path, "re");
    if (status == nullptr) {
        return false;
    }
    bool known = false;
    char line[256] = {};
    while (!known && std::fgets(line, sizeof line, status) != nullptr) {
        unsigned long real = 0;
        unsigned long effective = 0;
        if (std::sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
            *uid = static_cast<uid_t>(effective);
            known = true;
        }
    }
    std::fclose(status);
    return known;
}

// The holders of the mutex file that can be seen, as the trust rule sees
// them.
struct mutex_holders {
    static constexpr std::size_t shown_limit = 8;
    pid_t pids[shown_limit];
    std::size_t count;  // every holder, shown or not
    std::size_t unseen; // of those shown, the ones whose user cannot be read
    bool by_server;
    bool by_trusted;
    char untrusted[256]; // the first holder of a user not trusted: "pid 42 of eve (uid 1001)"
};

mutex_holders find_holders(const struct stat& file, pid_t server_pid)
{
    mutex_holders holders{};
    holders.count = flock_holders(file.st_dev, file.st_ino, holders.pids, mutex_holders::shown_limit);
    for (std::size_t i = 0; i < holders.count && i < mutex_holders::shown_limit; ++i) {
        const pid_t pid = holders.pids[i];
        uid_t uid = 0;
        if (pid <= 0 || !process_uid(pid, &uid)) {
            ++holders.unseen;
            continue;
        }
        holders.by_server = holders.by_server || pid == server_pid;
        holders.by_trusted = holders.by_trusted || uid_is_trusted(uid);
        if (!uid_is_trusted(uid) && holders.untrusted[0] == '\0') {
            char user[160] = {};
            pipe_peer holder{};
            judge_uid(uid, &holder);
            word_peer(holder, user, sizeof user);
            std::snprintf(holders.untrusted, sizeof holders.untrusted, "pid %ld of %s",
                          static_cast<long>(pid), user);
        }
    }
    return holders;
}

// Who holds the mutex file, judged by the trust rule: ok where the server
// or a process that the client would trust holds it, a failure where only
// users that it does not trust do, as they then tell the client that the
// server runs.
void judge_holders(const char* mutex_name, const struct stat& file, pid_t server_pid, check_report report)
{
    const mutex_holders holders = find_holders(file, server_pid);
    const bool untrusted = holders.untrusted[0] != '\0';
    char seen[640] = {};
    // Beside a trusted holder, another user's hold tells the client nothing
    // untrue.
    if (untrusted && !holders.by_trusted) {
        char trusted[200] = {};
        word_pipe_trusted_peers(trusted, sizeof trusted);
        std::snprintf(
            seen, sizeof seen,
            "%s is held by %s, a user the client does not trust (it trusts %s): that user tells the "
            "client that the server runs",
            mutex_name, holders.untrusted, trusted);
        report(check_verdict::fail, "mutex", seen,
               "hold the mutex from the server, run as root or as the client's user, and end the holds of "
               "others",
               shared_section);
        return;
    }
    if (holders.by_server) {
        std::snprintf(seen, sizeof seen, "%s is held, by the server (pid %ld)%s%s", mutex_name,
                      static_cast<long>(server_pid), untrusted ? ", and by " : "", holders.untrusted);
    } else if (holders.count > holders.unseen) {
        std::snprintf(seen, sizeof seen,
                      "%s is held, by pid %ld, a process of a trusted user but not the "
                      "server's%s",
                      mutex_name, static_cast<long>(holders.pids[0]),
                      server_pid > 0 ? "" : " (no server was found)");
    } else {
        std::snprintf(seen, sizeof seen, "%s is held (by no process seen from here)", mutex_name);
    }
    report(check_verdict::ok, "mutex", seen, nullptr, nullptr);
}

const char mode_fix[] =
    "give the file mode 0644 with fchmod after creating it, whatever the umask: every user "
    "must be able to open it";
const char other_kind_fix[] = "remove it, and have the server create a regular file there; the client takes "
                              "anything else for no mutex";

// "a FIFO" for a file of that mode, and so on; nullptr for a regular file.
const char* file_kind(mode_t mode)
{
    return S_ISLNK(mode)    ? "a symbolic link"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISDIR(mode)  ? "a folder"
           : S_ISSOCK(mode) ? "a socket"
           : S_ISREG(mode)  ? nullptr
                            : "a device";
}

// Reports on the mutex file at path, as lstat gave it in file: its kind,
// its mode and its owner.
void judge_mutex_file(const char* path, const struct stat& file, check_report report)
{
    char uid_text[32] = {};
    std::snprintf(uid_text, sizeof uid_text, "%lu", static_cast<unsigned long>(file.st_uid));
    pipe_peer owner_peer{};
    pipe_judge_peer(uid_text, &owner_peer);
    char uid_named[48] = {};
    std::snprintf(uid_named, sizeof uid_named, "uid %s", uid_text);
    const char* owner = owner_peer.name[0] != '\0' ? owner_peer.name : uid_named;
    const auto mode = static_cast<unsigned>(file.st_mode & 07777);
    char seen[512] = {};
    if (const char* kind = file_kind(file.st_mode)) {
        std::snprintf(seen, sizeof seen, "%s is %s (of %s), not a regular file", path, kind, owner);
        report(check_verdict::fail, "mutex file", seen, other_kind_fix, mutex_section);
    } else if (mode != 0644) {
        std::snprintf(seen, sizeof seen, "%s is a regular file of %s with mode %04o, not 0644", path, owner,
                      mode);
        report(check_verdict::fail, "mutex file", seen, mode_fix, mutex_section);
    } else if (!owner_peer.trusted) {
        char trusted[200] = {};
        char user[160] = {};
        word_pipe_trusted_peers(trusted, sizeof trusted);
        word_peer(owner_peer, user, sizeof user);
        // The contract lets a server take the file that an earlier one
        // made; its owner may change its mode all the same.
        std::snprintf(seen, sizeof seen,
                      "%s is a regular file of mode 0644, of %s, a user the client does not trust (it "
                      "trusts %s): that user may change its mode and so make the mutex absent for others; "
                      "root may remove it while no server runs, and the server then makes it anew",
                      path, user, trusted);
        report(check_verdict::note, "mutex file", seen, nullptr, nullptr);
    } else {
        std::snprintf(seen, sizeof seen, "%s is a regular file of %s with mode 0644", path, owner);
        report(check_verdict::ok, "mutex file", seen, nullptr, nullptr);
    }
}

// Reports that the client's own test finds no mutex, and what stood in the
// way: a mode that keeps this user out looks to the client like no server.
void report_mutex_absent(const char* mutex_name, const mutex_absence& absent, check_report report)
{
    const char* fix = "hold a shared flock on the file for as long as the server serves";
    if (absent.cause == mutex_absence_cause::no_access) {
        fix = mode_fix;
    } else if (absent.cause == mutex_absence_cause::other_kind) {
        fix = other_kind_fix;
    }
    char absent_text[256] = {};
    word_mutex_absence(absent, absent_text, sizeof absent_text);
    char seen[512] = {};
    std::snprintf(seen, sizeof seen,
                  "%s is not there for this user: %s; the client would warn that the server is not running",
                  mutex_name, absent_text);
    report(check_verdict::fail, "mutex", seen, fix, mutex_section);
}

// The mutex file, and the mutex as the client tests it: it exists while
// someone holds it.
void check_mutex(const char* mutex_name, pid_t server_pid, check_report report)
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
    struct stat file {};
    if (lstat(path, &file) == 0) {
        judge_mutex_file(path, file, report);
    } else {
        char seen[320] = {};
        std::snprintf(seen, sizeof seen, "there is no %s", path);
        report(check_verdict::fail, "mutex file", seen,
               "create the file (mode 0644, whatever the umask) and hold a shared flock on it while serving",
               mutex_section);
    }
    mutex_absence absent{};
    if (mutex_exists_why(mutex_name, &absent)) {
        judge_holders(mutex_name, file, server_pid, report);
    } else {
        report_mutex_absent(mutex_name, absent, report);
    }
}

} // namespace

void check_server(const char* pipe_path, const char* mutex_name, bool other_user_request, check_report report)
{
    pid_t server_pid = 0;
    check_pipe(pipe_path, other_user_request, &server_pid, report);
    check_mutex(mutex_name, server_pid, report);
    report(check_verdict::note, "not checked",
           "that the server makes the mutex file 0644 whatever its umask (the file may be older than the "
           "server)",
           nullptr, nullptr);
}
