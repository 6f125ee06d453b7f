// The kernel's tables of TCP sockets, as the claim of the loopback
// addresses reads them.
#include "platform/posix/loopback_tables.h"

#include "platform/posix/internal.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Every address is kept as 16 bytes, an IPv4 one as IPv6 writes it
// (::ffff:a.b.c.d), so that one rule judges both tables, and the IPv4
// traffic of a dual-stack socket as that of an IPv4 one.
struct ip_address {
    unsigned char bytes[16];
};

constexpr ip_address ipv6_any = {};
constexpr ip_address ipv6_loopback = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constexpr ip_address ipv4_any = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}};
constexpr ip_address ipv4_loopback = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}};

bool same(const ip_address& a, const ip_address& b)
{
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

const ip_address& address_of(loopback_family family)
{
    return family == loopback_family::ipv4 ? ipv4_loopback : ipv6_loopback;
}

// Whether a listener bound to listener gets the connections made to
// family's loopback address: that address itself, or a wildcard that
// covers it. An IPv6 socket on :: takes IPv4 too unless it is IPv6-only,
// which the tables do not say; it counts for both. On Linux the start
// claims [::1] first and holds it, and a listener on ::, IPv6-only or not,
// fails that claim, so one can meet the claim of 127.0.0.1 only where the
// machine has no IPv6 loopback: there, counting it errs only toward a
// start failure beside a program that uses the port anyway.
bool takes_traffic_of(const ip_address& listener, loopback_family family)
{
    if (family == loopback_family::ipv6) {
        return same(listener, ipv6_any) || same(listener, ipv6_loopback);
    }
    return same(listener, ipv4_any) || same(listener, ipv4_loopback) || same(listener, ipv6_any);
}

// The tables write an address as its 32-bit words, each in hexadecimal as
// the host reads it from memory: a word copied back into memory gives the
// address's bytes in order, whatever the host's byte order. 8 digits are
// an IPv4 address, 32 an IPv6 one.
bool parse_address(const char* hex, ip_address* address)
{
    const std::size_t length = std::strlen(hex);
    if (length != 8 && length != 32) {
        return false;
    }
    *address = length == 8 ? ipv4_any : ipv6_any;
    unsigned char* bytes = length == 8 ? address->bytes + 12 : address->bytes;
    for (std::size_t word = 0; word < length / 8; ++word) {
        char digits[9] = {};
        std::memcpy(digits, hex + word * 8, 8);
        char* end = nullptr;
        const auto value = static_cast<std::uint32_t>(std::strtoul(digits, &end, 16));
        if (end != digits + 8) {
            return false;
        }
        std::memcpy(bytes + word * 4, &value, sizeof value);
    }
    return true;
}

// TCP's states as the tables write them.
enum tcp_state : unsigned {
    tcp_fin_wait1 = 0x04,
    tcp_fin_wait2 = 0x05,
    tcp_time_wait = 0x06,
    tcp_close = 0x07,
    tcp_last_ack = 0x09,
    tcp_listen = 0x0a,
    tcp_closing = 0x0b,
    // How kernels from 6.9 ask their socket dump for sockets that are only
    // bound; those list them as closed (tcp_close).
    tcp_bound_inactive = 0x0d,
};

// The states in which a socket that no process holds ends by itself: its
// close is under way, or done and waiting out TIME_WAIT. In any other
// state (established, half-open, its peer closed) such a socket is a
// connection that a listener has not yet handed to its program, and so
// that program's.
bool ends_by_itself(unsigned state)
{
    switch (state) {
    case tcp_fin_wait1:
    case tcp_fin_wait2:
    case tcp_time_wait:
    case tcp_close:
    case tcp_last_ack:
    case tcp_closing: return true;
    default: return false;
    }
}

bool is_header_or_blank(const char* line)
{
    char first[3] = {};
    return line[std::strspn(line, " \t\r\n")] == '\0' ||
           (std::sscanf(line, " %2s", first) == 1 && std::strcmp(first, "sl") == 0);
}

// address:port as a URL writes it: 127.0.0.1:49374 for an IPv4 address
// (IPv6 writing it or not), [::1]:49374 for an IPv6 one.
void format_end(const ip_address& address, unsigned port, char* text, std::size_t size)
{
    char shown[INET6_ADDRSTRLEN] = {};
    if (std::memcmp(address.bytes, ipv4_any.bytes, 12) == 0) {
        inet_ntop(AF_INET, address.bytes + 12, shown, sizeof shown);
        std::snprintf(text, size, "%s:%u", shown, port);
    } else {
        inet_ntop(AF_INET6, address.bytes, shown, sizeof shown);
        std::snprintf(text, size, "[%s]:%u", shown, port);
    }
}

} // namespace

void judge_tcp_table_line(const char* line, loopback_family family, int port, loopback_users* users)
{
    char local[40] = {};
    unsigned local_port = 0;
    unsigned state = 0;
    unsigned long inode = 0;
    // "sl: local:port remote:port st tx:rx tr:when retrnsmt uid timeout
    // inode ..."
    if (std::sscanf(line, " %*u: %39[0-9A-Fa-f]:%4x %*[0-9A-Fa-f]:%*x %2x %*x:%*x %*x:%*x %*x %*d %*d %lu",
                    local, &local_port, &state, &inode) != 4) {
        users->program = users->program || !is_header_or_blank(line);
        return;
    }
    ip_address address{};
    if (!parse_address(local, &address)) {
        users->program = true;
        return;
    }
    if (local_port != static_cast<unsigned>(port)) {
        return;
    }
    if (state == tcp_listen) {
        users->program = users->program || takes_traffic_of(address, family);
        return;
    }
    // A connection's local end is an address of its own, never a wildcard.
    if (!same(address, address_of(family))) {
        return;
    }
    if (inode == 0 && ends_by_itself(state)) {
        users->lingering = true;
    } else {
        users->program = true;
    }
}

loopback_users loopback_port_users(loopback_family family, int port)
{
    // Every socket that listens or has a connection, TIME_WAIT included,
    // but none that is only bound. Both tables: IPv6 sockets take IPv4
    // traffic too.
    const char* const tables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
    loopback_users users{};
    for (const char* table : tables) {
        std::FILE* file = std::fopen(table, "re");
        if (file == nullptr) {
            // Without IPv6 there is no tcp6 table, and nothing in it.
            users.program = users.program || errno != ENOENT;
            continue;
        }
        char line[512] = {};
        while (std::fgets(line, sizeof line, file) != nullptr) {
            judge_tcp_table_line(line, family, port, &users);
        }
        std::fclose(file);
    }
    return users;
}

bool judge_held_connection_line(const char* line, int port, held_connection* found)
{
    char local[40] = {};
    char remote[40] = {};
    unsigned local_port = 0;
    unsigned remote_port = 0;
    unsigned state = 0;
    unsigned long inode = 0;
    *found = held_connection{};
    if (std::sscanf(line, " %*u: %39[0-9A-Fa-f]:%4x %39[0-9A-Fa-f]:%4x %2x %*x:%*x %*x:%*x %*x %*d %*d %lu",
                    local, &local_port, remote, &remote_port, &state, &inode) != 6) {
        return !is_header_or_blank(line);
    }
    ip_address local_address{};
    ip_address remote_address{};
    if (!parse_address(local, &local_address) || !parse_address(remote, &remote_address)) {
        return true;
    }
    if (local_port != static_cast<unsigned>(port) || state == tcp_listen || inode == 0 ||
        !(same(local_address, ipv4_loopback) || same(local_address, ipv6_loopback))) {
        return false;
    }
    found->inode = inode;
    format_end(local_address, local_port, found->local, sizeof found->local);
    format_end(remote_address, remote_port, found->remote, sizeof found->remote);
    return true;
}

bool judge_bound_socket(const inet_diag_msg& message, int port, bound_socket* found)
{
    *found = bound_socket{};
    ip_address address = ipv6_any;
    if (message.idiag_family == AF_INET) {
        address = ipv4_any;
        std::memcpy(address.bytes + 12, message.id.idiag_src, 4);
    } else if (message.idiag_family == AF_INET6) {
        std::memcpy(address.bytes, message.id.idiag_src, sizeof address.bytes);
    } else {
        return false;
    }
    const bool only_bound = message.idiag_state == tcp_close || message.idiag_state == tcp_bound_inactive;
    if (!only_bound || ntohs(message.id.idiag_sport) != port) {
        return false;
    }
    const bool takes_ipv6 = takes_traffic_of(address, loopback_family::ipv6);
    if (!takes_ipv6 && !takes_traffic_of(address, loopback_family::ipv4)) {
        return false;
    }
    // [::] covers both; IPv6-only or not, it covers [::1].
    const loopback_family covered = takes_ipv6 ? loopback_family::ipv6 : loopback_family::ipv4;
    found->inode = message.idiag_inode;
    found->uid = message.idiag_uid;
    format_end(address, static_cast<unsigned>(port), found->bound, sizeof found->bound);
    format_end(address_of(covered), static_cast<unsigned>(port), found->covered, sizeof found->covered);
    return true;
}

namespace {

// Adds to each the sockets of family that the kernel's dump lists as only
// bound at port; false with errno set where the dump cannot be read.
bool add_bound_sockets(int family, int port, bound_socket* each, std::size_t most, std::size_t* count)
{
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<unsigned char>(family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = 1U << tcp_bound_inactive;
    const int fd = ask_sock_diag(&request, sizeof request, true);
    if (fd < 0) {
        return false;
    }
    // The kernel sends at most 32 KiB of a dump at a time.
    alignas(nlmsghdr) char answer[32768] = {};
    int error = 0;
    bool done = false;
    while (!done && error == 0) {
        const ssize_t length = recv(fd, answer, sizeof answer, 0);
        if (length <= 0) {
            error = length < 0 ? errno : EPROTO;
            break;
        }
        auto left = static_cast<unsigned>(length);
        for (const auto* message = reinterpret_cast<const nlmsghdr*>(answer);
             !done && NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_DONE) {
                done = true;
            } else if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                // ENOENT: this kernel has no dump of TCP sockets, and lists none.
                error = message->nlmsg_len < NLMSG_LENGTH(sizeof *failure) ? EPROTO
                        : failure->error == -ENOENT                        ? 0
                                                                           : -failure->error;
                done = true;
            } else if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                       message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                bound_socket one{};
                if (judge_bound_socket(*static_cast<const inet_diag_msg*>(NLMSG_DATA(message)), port, &one) &&
                    *count < most) {
                    each[(*count)++] = one;
                }
            }
        }
    }
    close(fd);
    errno = error;
    return error == 0;
}

} // namespace

int loopback_bound_sockets(int port, bound_socket* each, std::size_t most)
{
    std::size_t count = 0;
    const int families[] = {AF_INET, AF_INET6};
    for (const int family : families) {
        if (!add_bound_sockets(family, port, each, most, &count)) {
            return -1;
        }
    }
    return static_cast<int>(count);
}
