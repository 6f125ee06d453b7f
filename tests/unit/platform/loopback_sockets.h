// Real sockets on the loopback addresses, made as other programs would make
// them, for the tests of the page server's claim of its port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Not a real family: an IPv6 socket that takes IPv4 too, on the IPv4
// loopback address as IPv6 writes it ([::ffff:127.0.0.1]).
inline constexpr int mapped_family = AF_MAX + 1;

// An IPv4 or IPv6 loopback address with a port.
struct loopback_address {
    sockaddr_storage storage{};
    socklen_t size = 0;
    bool dual_stack = false;

    loopback_address(int family, int port, bool any = false)
    {
        if (family == AF_INET6 || family == mapped_family) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<std::uint16_t>(port));
            in6->sin6_addr = any ? in6addr_any : in6addr_loopback;
            if (family == mapped_family) {
                dual_stack = true;
                in6->sin6_addr = in6addr_any;
                in6->sin6_addr.s6_addr[10] = 0xff;
                in6->sin6_addr.s6_addr[11] = 0xff;
                in6->sin6_addr.s6_addr[12] = 127;
                in6->sin6_addr.s6_addr[15] = 1;
            }
            size = sizeof *in6;
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
            in4->sin_family = AF_INET;
            in4->sin_port = htons(static_cast<std::uint16_t>(port));
            in4->sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
            size = sizeof *in4;
        }
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// A TCP socket with the given SOL_SOCKET options on, bound to address; -1
// when the bind fails.
inline int bound_socket(const loopback_address& address, std::vector<int> options)
{
    const int fd = socket(address.get()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (address.get()->sa_family == AF_INET6 && !address.dual_stack) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    for (const int option : options) {
        setsockopt(fd, SOL_SOCKET, option, &on, sizeof on);
    }
    if (bind(fd, address.get(), address.size) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A port of the family's loopback address that nothing uses at the moment.
inline int free_port(int family)
{
    const int fd = bound_socket(loopback_address(family, 0), {});
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    close(fd);
    return family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

// A connection whose local end is the loopback address at port: a socket
// bound there with options, connected to a listener of its own. Gives the
// three sockets; close_first says which end closes first, and the one that
// does is left in TIME_WAIT.
struct local_connection {
    int listener = -1;
    int local = -1; // the end at port
    int remote = -1;

    local_connection(int family, int port, std::vector<int> options, bool remote_listens_at_port,
                     bool keep_listening = false)
    {
        if (remote_listens_at_port) {
            // The end at port is the accepted one, as a server's is.
            listener = bound_socket(loopback_address(family, port), options);
            listen(listener, 1);
            const loopback_address target(family, port);
            remote = socket(target.get()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            connect(remote, target.get(), target.size);
            local = accept(listener, nullptr, nullptr);
            if (!keep_listening) {
                close(listener);
                listener = -1;
            }
        } else {
            listener = bound_socket(loopback_address(family, 0), {});
            listen(listener, 1);
            sockaddr_storage bound{};
            socklen_t size = sizeof bound;
            getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
            local = bound_socket(loopback_address(family, port), options);
            connect(local, reinterpret_cast<sockaddr*>(&bound), size);
            remote = accept(listener, nullptr, nullptr);
        }
    }
    // Closing the local end alone leaves its close under way, held by no
    // process, for as long as the remote end stays open.
    void close_local_only()
    {
        close(local);
        local = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Closing the local end first leaves it in TIME_WAIT for a minute.
    void close_local_first()
    {
        close(local);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        close(remote);
        local = remote = -1;
    }
    ~local_connection()
    {
        for (const int fd : {listener, local, remote}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

inline bool have_ipv6_loopback()
{
    const int fd = bound_socket(loopback_address(AF_INET6, 0), {});
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// A listener with SO_REUSEADDR on address (as text: "0.0.0.0",
// "::ffff:127.0.0.1", ...) at port, IPv6-only or not; -1 when it cannot be
// made.
inline int listener_on(const char* address, int port, bool v6only)
{
    sockaddr_storage storage{};
    socklen_t size = 0;
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address, &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<std::uint16_t>(port));
        size = sizeof *in4;
    } else if (inet_pton(AF_INET6, address, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<std::uint16_t>(port));
        size = sizeof *in6;
    } else {
        return -1;
    }
    const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const int only = v6only ? 1 : 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if ((storage.ss_family == AF_INET6 &&
         setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) ||
        bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Leaves a TIME_WAIT of a connection that listener accepted on family's
// loopback address at port, as a server that closes first does; the
// listener goes on listening.
inline void time_wait_at(int listener, int family, int port)
{
    const loopback_address target(family, port);
    const int browser = socket(target.get()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(browser, target.get(), target.size), 0);
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    close(accepted);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(browser);
}

// Whether user can bind [::1]:port or [::]:port with any reuse options,
// tried in a child process (run as another user than ours).
inline bool another_user_can_bind_ipv6(int port, uid_t user)
{
    const std::vector<std::vector<int>> option_sets = {
        {}, {SO_REUSEADDR}, {SO_REUSEPORT}, {SO_REUSEADDR, SO_REUSEPORT}};
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        if (setgid(user) != 0 || setuid(user) != 0) {
            _exit(2);
        }
        for (const bool any : {false, true}) {
            for (const auto& options : option_sets) {
                // Bound, it could listen as soon as ours lets go or
                // listen beside it where the kernel allows that.
                if (bound_socket(loopback_address(AF_INET6, port, any), options) >= 0) {
                    _exit(1);
                }
            }
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become another user";
    return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}
