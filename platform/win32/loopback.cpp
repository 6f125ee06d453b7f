// The page server's loopback addresses on Windows: [::1] claimed and held,
// and the stop's wake-up. Nothing waits for
// lingering connections: here they keep no bind away. The connections that
// other programs hold are found in loopback_tables.cpp.
#include "platform/loopback.h"

#include "platform/win32/internal.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace {

SOCKET loopback_holder = INVALID_SOCKET;
bool winsock_started = false;

} // namespace

ipv6_claim ipv6_loopback_claim(int port, bool keep_bound)
{
    WSADATA data{};
    if (!winsock_started) {
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            return ipv6_claim::taken;
        }
        winsock_started = true;
    }
    const SOCKET sock = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET) {
        return WSAGetLastError() == WSAEAFNOSUPPORT ? ipv6_claim::absent : ipv6_claim::taken;
    }
    // No option is needed for no other socket to bind [::1]:port while this
    // one is there, whatever options it sets, and SO_EXCLUSIVEADDRUSE would
    // make a quick restart fail (see loopback_bind.cpp).
    const DWORD on = 1;
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<u_short>(port));
    address.sin6_addr = in6addr_loopback;
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = WSAGetLastError();
        closesocket(sock);
        return error == WSAEADDRNOTAVAIL ? ipv6_claim::absent : ipv6_claim::taken;
    }
    if (keep_bound) {
        loopback_holder = sock;
    } else {
        closesocket(sock);
    }
    return ipv6_claim::claimed;
}

void ipv6_loopback_release()
{
    if (loopback_holder != INVALID_SOCKET) {
        closesocket(loopback_holder);
        loopback_holder = INVALID_SOCKET;
    }
    if (winsock_started) {
        WSACleanup();
        winsock_started = false;
    }
}

// At most 2 MSL of TIME_WAIT, 240 s, where the machine is not set otherwise.
const int connection_linger_ms = 240000;

// Not needed here: the addresses are bound without SO_EXCLUSIVEADDRUSE,
// and then a connection that lingers on the port does not stand in the
// way of a bind (loopback_bind.cpp), so a port that cannot be bound is a
// program's.
bool ipv4_loopback_busy(int /*port*/) { return false; }

// Not needed here: the library binds with no reuse option, and such a bind
// is refused beside another socket bound to the address (loopback_bind.cpp).
bound_look loopback_bound_socket_found(int /*port*/, loopback_bound_socket* found, int* error)
{
    *found = loopback_bound_socket{};
    *error = 0;
    return bound_look::refused_beside;
}

bool touch_loopback_port(int port, int wait_ms)
{
    // Winsock counts its start-ups, so this holds whether or not the page
    // server's own start-up is still in force (mg_stop ends it).
    WSADATA winsock{};
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
        return false;
    }
    bool connected = false;
    const SOCKET socket_handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long non_blocking = 1;
    if (socket_handle != INVALID_SOCKET && ioctlsocket(socket_handle, FIONBIO, &non_blocking) == 0) {
        // Non-blocking: a listener whose queue is full drops the handshake,
        // and a blocking connect would then retry for seconds.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(socket_handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (!connected && WSAGetLastError() == WSAEWOULDBLOCK) {
            WSAPOLLFD entry{socket_handle, POLLOUT, 0};
            connected = WSAPoll(&entry, 1, wait_ms) == 1 && (entry.revents & (POLLERR | POLLHUP)) == 0;
        }
    }
    if (socket_handle != INVALID_SOCKET) {
        closesocket(socket_handle);
    }
    WSACleanup();
    return connected;
}
