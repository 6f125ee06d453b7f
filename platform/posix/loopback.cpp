// The page server's loopback addresses on Linux: [::1] claimed and held
// beside the connections that linger there, the kernel's tables asked
// whether only such connections keep an address from being bound
// (loopback_tables.cpp), and the stop's wake-up.
#include "platform/loopback.h"

#include "platform/posix/loopback_tables.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int loopback_holder = -1;

// An IPv6-only TCP socket bound to [::1]:port with the given SOL_SOCKET
// options on; -1 with errno set when the bind fails.
int bind_ipv6_loopback(int port, const int* options, std::size_t option_count)
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    bool ready = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0;
    for (std::size_t i = 0; ready && i < option_count; ++i) {
        ready = setsockopt(fd, SOL_SOCKET, options[i], &on, sizeof on) == 0;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    if (!ready || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Binds [::1]:port beside closed connections that are still finishing
// there, where they allow it: a TIME_WAIT lets a socket bind beside it
// when both allow reuse of the address, or both of the port. With the
// options off again, no socket of anyone can bind beside ours any more,
// whatever options it sets. The port option is tried last: where it was
// needed, sockets of our own user may still share the port, as the kernel
// lets one user's sockets do.
int bind_ipv6_loopback_beside_connections(int port)
{
    // Address reuse alone first, then with port reuse as well.
    static const int reuse_options[] = {SO_REUSEADDR, SO_REUSEPORT};
    for (std::size_t count = 1; count <= 2; ++count) {
        const int fd = bind_ipv6_loopback(port, reuse_options, count);
        if (fd < 0) {
            continue;
        }
        const int off = 0;
        bool held = true;
        for (std::size_t i = 0; held && i < count; ++i) {
            held = setsockopt(fd, SOL_SOCKET, reuse_options[i], &off, sizeof off) == 0;
        }
        if (held) {
            return fd;
        }
        close(fd);
    }
    return -1;
}

// Binds [::1]:port into *fd, or says what stands in the way.
ipv6_claim bind_ipv6_claim(int port, int* fd)
{
    for (int attempt = 0;; ++attempt) {
        // No reuse options: while this socket is bound, no other can bind
        // [::1]:port. V6ONLY, so that the IPv4 side stays the library's.
        *fd = bind_ipv6_loopback(port, nullptr, 0);
        if (*fd >= 0) {
            return ipv6_claim::claimed;
        }
        const int error = errno;
        if (error == EAFNOSUPPORT || error == EADDRNOTAVAIL) {
            return ipv6_claim::absent;
        }
        if (error != EADDRINUSE) {
            return ipv6_claim::taken;
        }
        // Looked at after the bind, so a connection that ended in between is
        // missing from the tables as well as a socket that is only bound.
        const loopback_users users = loopback_port_users(loopback_family::ipv6, port);
        if (users.program) {
            return ipv6_claim::taken;
        }
        if (users.lingering) {
            *fd = bind_ipv6_loopback_beside_connections(port);
            return *fd >= 0 ? ipv6_claim::claimed : ipv6_claim::lingering;
        }
        // Nothing shown: what refused the bind has ended since, or it is a
        // socket only bound, which no table shows. A second try tells.
        if (attempt == 1) {
            return ipv6_claim::taken;
        }
    }
}

// The connections on either address that a process holds, of both tables,
// that no descriptor of this process is; at most most_held of them.
constexpr std::size_t most_held = 64;
struct foreign_connections {
    held_connection each[most_held];
    std::size_t count;
    bool unreadable; // a table, a line or this process's descriptors
};

// Marks which of the connections this process holds: a descriptor of it is
// that socket. Read after the tables, so that a connection accepted meanwhile
// is found here too.
void mark_own(const held_connection* each, std::size_t count, bool* own, bool* unreadable)
{
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        *unreadable = true;
        return;
    }
    // readdir is unsafe only on a stream that threads share; this one is
    // this call's own.
    while (const dirent* entry = readdir(folder)) { // NOLINT(concurrency-mt-unsafe)
        char target[64] = {};
        const ssize_t length = readlinkat(dirfd(folder), entry->d_name, target, sizeof target - 1);
        unsigned long inode = 0;
        if (length <= 0 || std::sscanf(target, "socket:[%lu]", &inode) != 1) {
            continue;
        }
        for (std::size_t i = 0; i < count; ++i) {
            own[i] = own[i] || each[i].inode == inode;
        }
    }
    closedir(folder);
}

void find_foreign_connections(int port, foreign_connections* foreign)
{
    *foreign = foreign_connections{};
    held_connection held[most_held] = {};
    std::size_t count = 0;
    const char* const tables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
    for (const char* table : tables) {
        std::FILE* file = std::fopen(table, "re");
        if (file == nullptr) {
            // Without IPv6 there is no tcp6 table, and nothing in it.
            foreign->unreadable = foreign->unreadable || errno != ENOENT;
            continue;
        }
        char line[512] = {};
        held_connection one{};
        while (std::fgets(line, sizeof line, file) != nullptr) {
            if (!judge_held_connection_line(line, port, &one)) {
                continue;
            }
            if (one.inode == 0) {
                foreign->unreadable = true;
            } else if (count < most_held) {
                held[count++] = one;
            }
        }
        std::fclose(file);
    }
    bool own[most_held] = {};
    mark_own(held, count, own, &foreign->unreadable);
    for (std::size_t i = 0; i < count; ++i) {
        if (!own[i]) {
            foreign->each[foreign->count++] = held[i];
        }
    }
}

} // namespace

bool loopback_connection_held(int port, bool caller_may_hold, loopback_connection* found)
{
    *found = loopback_connection{};
    foreign_connections first{};
    find_foreign_connections(port, &first);
    if (first.unreadable) {
        return true;
    }
    const held_connection* held = first.count > 0 ? &first.each[0] : nullptr;
    foreign_connections again{};
    if (held != nullptr && caller_may_hold) {
        // A socket of ours that is being accepted, or closed, has no
        // descriptor for a moment; another program's is there both times.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        find_foreign_connections(port, &again);
        if (again.unreadable) {
            return true;
        }
        held = nullptr;
        for (std::size_t i = 0; held == nullptr && i < again.count; ++i) {
            for (std::size_t j = 0; held == nullptr && j < first.count; ++j) {
                held = again.each[i].inode == first.each[j].inode ? &again.each[i] : nullptr;
            }
        }
    }
    if (held == nullptr) {
        return false;
    }
    std::snprintf(found->local, sizeof found->local, "%s", held->local);
    std::snprintf(found->remote, sizeof found->remote, "%s", held->remote);
    return true;
}

bound_look loopback_bound_socket_found(int port, loopback_bound_socket* found, int* error)
{
    *found = loopback_bound_socket{};
    *error = 0;
    // Ours is the claim's socket on [::1] that is held unserved.
    bound_socket bound[most_held] = {};
    const int count = loopback_bound_sockets(port, bound, most_held);
    if (count < 0) {
        *error = errno;
        return bound_look::unreadable;
    }
    held_connection sockets[most_held] = {};
    for (int i = 0; i < count; ++i) {
        sockets[i].inode = bound[i].inode;
    }
    bool own[most_held] = {};
    bool unreadable = false;
    mark_own(sockets, static_cast<std::size_t>(count), own, &unreadable);
    if (unreadable) {
        *error = errno;
        return bound_look::unreadable;
    }
    for (int i = 0; i < count; ++i) {
        if (!own[i]) {
            std::snprintf(found->covered, sizeof found->covered, "%s", bound[i].covered);
            std::snprintf(found->bound, sizeof found->bound, "%s", bound[i].bound);
            found->uid = bound[i].uid;
            return bound_look::found;
        }
    }
    return bound_look::none;
}

ipv6_claim ipv6_loopback_claim(int port, bool keep_bound)
{
    int fd = -1;
    const ipv6_claim outcome = bind_ipv6_claim(port, &fd);
    if (outcome != ipv6_claim::claimed) {
        return outcome;
    }
    if (keep_bound) {
        loopback_holder = fd;
    } else {
        close(fd);
    }
    return ipv6_claim::claimed;
}

void ipv6_loopback_release()
{
    if (loopback_holder >= 0) {
        close(loopback_holder);
        loopback_holder = -1;
    }
}

// TIME_WAIT: 60 s on a wheel level of 512 jiffies (4096 at HZ 1000): up to 5.12 s + 1 jiffy late at HZ 100.
const int connection_linger_ms = 60000 + 5120 + 10;

bool ipv4_loopback_busy(int port)
{
    const loopback_users users = loopback_port_users(loopback_family::ipv4, port);
    return users.lingering && !users.program;
}

bool touch_loopback_port(int port, int wait_ms)
{
    // Non-blocking: a listener whose queue is full drops the handshake, and a
    // blocking connect would then retry for seconds.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        connected = poll(&entry, 1, wait_ms) == 1 &&
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    close(fd);
    return connected;
}
