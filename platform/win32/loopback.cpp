// The page server's loopback addresses on Windows: [::1] claimed and held,
// the library's listener held across the stop through the calls that
// loopback_bind.cpp brings here, and the stop's wake-up. Nothing waits for
// lingering connections: here they keep no bind away. The connections that
// other programs hold are found in loopback_tables.cpp.
#include "platform/loopback.h"

#include "platform/win32/internal.h"

#include <mutex>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace {

SOCKET loopback_holder = INVALID_SOCKET;
bool winsock_started = false;

} // namespace

ipv6_loopback loopback_claim(int port, bool keep_bound)
{
    WSADATA data{};
    if (!winsock_started) {
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            return ipv6_loopback::taken;
        }
        winsock_started = true;
    }
    const SOCKET sock = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET) {
        return WSAGetLastError() == WSAEAFNOSUPPORT ? ipv6_loopback::absent : ipv6_loopback::taken;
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
        return error == WSAEADDRNOTAVAIL ? ipv6_loopback::absent : ipv6_loopback::taken;
    }
    if (keep_bound) {
        loopback_holder = sock;
    } else {
        closesocket(sock);
    }
    return ipv6_loopback::claimed;
}

void loopback_release()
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
    return bound_look::none;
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

// The library's listening socket on 127.0.0.1 across the stop. CivetWeb is
// compiled with its listen and closesocket calls brought to loopback_bind.cpp,
// which tells these two functions about them. While a hold is armed, the
// library's close of that one socket is put off until
// loopback_listener_release: the socket goes on listening, unserved, so
// every wake-up is a connection to us, left in its queue and reset at the
// release, and no other socket can bind the address meanwhile, as while the
// page is served. Once the queue is full (200 connections, on Windows and
// under wine alike) a wake-up fails and they end, which is harmless: the
// listening thread stopped polling before the library closed the socket.
// Putting the close off keeps the very socket open, the same object on
// Windows and under wine (where it is a Linux socket); a duplicate made with
// WSADuplicateSocket would need the same handle first, and adds a second
// handle whose last close is the one that counts.
namespace {

std::mutex listener_lock;
SOCKET library_listener = INVALID_SOCKET; // as listen left it, until closed
SOCKET held_listener = INVALID_SOCKET;    // closed by the library, kept by us
bool listener_hold_armed = false;

// Whether sock listens on 127.0.0.1:port (any port when port is 0).
bool listens_on_ipv4_loopback(SOCKET sock, int port)
{
    sockaddr_in address{};
    int address_size = sizeof address;
    DWORD accepting = 0;
    int accepting_size = sizeof accepting;
    return getsockname(sock, reinterpret_cast<sockaddr*>(&address), &address_size) == 0 &&
           address.sin_family == AF_INET && address.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
           (port == 0 || ntohs(address.sin_port) == port) &&
           getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&accepting),
                      &accepting_size) == 0 &&
           accepting != 0;
}

} // namespace

// For loopback_bind.cpp: the library's listen on sock has succeeded.
extern "C" void kzr2_library_listening(SOCKET sock)
{
    if (listens_on_ipv4_loopback(sock, 0)) {
        const std::lock_guard<std::mutex> hold(listener_lock);
        library_listener = sock;
    }
}

// For loopback_bind.cpp: the library closes sock. True when the close is put
// off, as the hold asks of its listening socket.
extern "C" bool kzr2_library_closing(SOCKET sock)
{
    const std::lock_guard<std::mutex> hold(listener_lock);
    if (sock == INVALID_SOCKET || sock != library_listener) {
        return false;
    }
    library_listener = INVALID_SOCKET;
    if (!listener_hold_armed) {
        return false;
    }
    held_listener = sock;
    return true;
}

bool loopback_listener_hold(int port)
{
    const std::lock_guard<std::mutex> hold(listener_lock);
    if (listener_hold_armed || library_listener == INVALID_SOCKET ||
        !listens_on_ipv4_loopback(library_listener, port)) {
        return false;
    }
    // Winsock closes every socket of the process at its last clean-up, and
    // the library's stop makes one: this start-up keeps the held socket open.
    WSADATA winsock{};
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
        return false;
    }
    listener_hold_armed = true;
    return true;
}

void loopback_listener_release()
{
    SOCKET held = INVALID_SOCKET;
    {
        const std::lock_guard<std::mutex> hold(listener_lock);
        if (!listener_hold_armed) {
            return;
        }
        listener_hold_armed = false;
        held = held_listener;
        held_listener = INVALID_SOCKET;
    }
    if (held != INVALID_SOCKET) {
        closesocket(held);
    }
    WSACleanup();
}
