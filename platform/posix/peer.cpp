// Who made a connection to the page server on Linux: one request to the
// kernel's socket diagnostics for exactly the other end's socket, which
// gives its user and whether a process still holds it. Its cost does not
// grow with the machine's other connections, as a read of /proc/net/tcp's
// would.
#include "platform/peer.h"

#include "platform/posix/internal.h"
#include "platform/trust.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The states of a socket that has been connected: its handshake is done
// (a socket still in it, or reset, is no end of a connection that the page
// server accepted). TCP's numbers, as the diagnostics give them.
bool was_connected(unsigned char state)
{
    switch (state) {
    case 1:  // ESTABLISHED
    case 4:  // FIN_WAIT1
    case 5:  // FIN_WAIT2
    case 8:  // CLOSE_WAIT
    case 9:  // LAST_ACK
    case 11: // CLOSING
        return true;
    default: return false;
    }
}

// The other end's socket as the diagnostics name it: its own address and
// port as source, ours as destination.
bool fill_request(const char* remote_address, int remote_port, int local_port, inet_diag_req_v2* request)
{
    *request = inet_diag_req_v2{};
    request->sdiag_protocol = IPPROTO_TCP;
    request->idiag_states = ~0U;
    request->id.idiag_sport = htons(static_cast<std::uint16_t>(remote_port));
    request->id.idiag_dport = htons(static_cast<std::uint16_t>(local_port));
    request->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (remote_port <= 0 || remote_port > 65535 || local_port <= 0 || local_port > 65535) {
        return false;
    }
    if (inet_pton(AF_INET, remote_address, request->id.idiag_src) == 1) {
        request->sdiag_family = AF_INET;
        const in_addr loopback = {htonl(INADDR_LOOPBACK)};
        std::memcpy(request->id.idiag_dst, &loopback, sizeof loopback);
        return true;
    }
    if (inet_pton(AF_INET6, remote_address, request->id.idiag_src) == 1) {
        request->sdiag_family = AF_INET6;
        std::memcpy(request->id.idiag_dst, &in6addr_loopback, sizeof in6addr_loopback);
        return true;
    }
    return false;
}

// Whether the kernel's answer is the socket asked for, and one that a
// process holds. A closed socket (FIN_WAIT, TIME_WAIT) has inode 0, and its
// uid then reads as root on kernels that take it from the socket's inode:
// it must not pass as anyone's. The lookup may fall back on a listener at
// the other end's address and port, which is not the connection.
bool is_held_connection(const inet_diag_msg& found, const inet_diag_req_v2& asked)
{
    return found.idiag_family == asked.sdiag_family && was_connected(found.idiag_state) &&
           found.idiag_inode != 0 && found.id.idiag_sport == asked.id.idiag_sport &&
           found.id.idiag_dport == asked.id.idiag_dport &&
           std::memcmp(found.id.idiag_src, asked.id.idiag_src, sizeof asked.id.idiag_src) == 0 &&
           std::memcmp(found.id.idiag_dst, asked.id.idiag_dst, sizeof asked.id.idiag_dst) == 0;
}

void not_found(connection_peer* peer, peer_lookup_failure failure, int error)
{
    peer->kind = peer_kind::not_found;
    peer->failure = failure;
    peer->error = error;
}

// Asks the kernel once, a socket per call: the answer's uid where a process
// holds the socket, else peer tells why not.
bool ask_kernel(const inet_diag_req_v2& request, uid_t* uid, connection_peer* peer)
{
    const int fd = ask_sock_diag(&request, sizeof request, false);
    if (fd < 0) {
        not_found(peer, peer_lookup_failure::unreadable, errno);
        return false;
    }
    // The answer is queued before sendto returns. Aligned for nlmsghdr.
    alignas(nlmsghdr) char answer[1024] = {};
    const ssize_t length = recv(fd, answer, sizeof answer, MSG_DONTWAIT);
    const int recv_error = errno;
    close(fd);
    if (length < 0) {
        not_found(peer, peer_lookup_failure::unreadable, recv_error);
        return false;
    }
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    const auto size = static_cast<unsigned>(length);
    if (!NLMSG_OK(header, size) || header->nlmsg_seq != sock_diag_sequence) {
        not_found(peer, peer_lookup_failure::unreadable, EPROTO);
        return false;
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        const int code = header->nlmsg_len >= NLMSG_LENGTH(sizeof *error) ? -error->error : EPROTO;
        // ENOENT: no such socket, the connection is gone.
        not_found(peer, code == ENOENT ? peer_lookup_failure::gone : peer_lookup_failure::unreadable, code);
        return false;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        not_found(peer, peer_lookup_failure::unreadable, EPROTO);
        return false;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (!is_held_connection(*found, request)) {
        not_found(peer, peer_lookup_failure::gone, 0);
        return false;
    }
    *uid = static_cast<uid_t>(found->idiag_uid);
    return true;
}

} // namespace

void connection_peer_of(const char* remote_address, int remote_port, int local_port, connection_peer* peer)
{
    *peer = connection_peer{};
    inet_diag_req_v2 request{};
    if (remote_address == nullptr || !fill_request(remote_address, remote_port, local_port, &request)) {
        not_found(peer, peer_lookup_failure::bad_address, 0);
        return;
    }
    uid_t uid = 0;
    if (!ask_kernel(request, &uid, peer)) {
        return;
    }
    // The pipe's trust rule decides, so that the two doors agree.
    if (uid_is_trusted(uid)) {
        peer->kind = uid == 0 ? peer_kind::system : peer_kind::own_user;
        std::snprintf(peer->account.identity, sizeof peer->account.identity, "%lu",
                      static_cast<unsigned long>(uid));
        peer->account.trusted = true;
        return;
    }
    // Only a refusal names the user: the user database is read from its
    // files at each lookup, a cost that every submission would pay.
    peer->kind = peer_kind::other_user;
    judge_uid(uid, &peer->account);
}

std::size_t connection_trusted_peers(pipe_peer* peers, std::size_t limit)
{
    return pipe_trusted_peers(peers, limit);
}
