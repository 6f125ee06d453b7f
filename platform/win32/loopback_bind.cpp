// CivetWeb's Windows build is compiled with its setsockopt, listen and
// closesocket calls brought here.
//
// setsockopt: CivetWeb sets SO_EXCLUSIVEADDRUSE on every listening socket.
// On Windows 7 and later a bind to a specific address, such as
// 127.0.0.1:49374, is refused to every other socket whether or not the first
// one set SO_EXCLUSIVEADDRUSE: Windows' tables of "enhanced socket security"
// give the same outcome for both, for binds of the same user and of others.
// What the option adds is that the port "cannot necessarily be reused
// immediately after socket closure": while connections that it served
// linger (each page's connection waits out TIME_WAIT on our side, CivetWeb
// closing first), a client started again could not bind and would take the
// port for another program's. So that option alone is dropped.
#include <winsock2.h>

extern "C" int WSAAPI kzr2_civetweb_setsockopt(SOCKET sock, int level, int name, const char* value, int size)
{
    if (level == SOL_SOCKET && name == SO_EXCLUSIVEADDRUSE) {
        return 0;
    }
    return setsockopt(sock, level, name, value, size);
}

// The library's listening socket on 127.0.0.1 is kept open across the stop
// while loopback.cpp's loopback_listener_hold asks for it (loopback.cpp says why).
extern "C" void kzr2_library_listening(SOCKET sock);
extern "C" bool kzr2_library_closing(SOCKET sock);

extern "C" int WSAAPI kzr2_civetweb_listen(SOCKET sock, int backlog)
{
    const int result = listen(sock, backlog);
    if (result == 0) {
        kzr2_library_listening(sock);
    }
    return result;
}

extern "C" int WSAAPI kzr2_civetweb_closesocket(SOCKET sock)
{
    if (kzr2_library_closing(sock)) {
        return 0;
    }
    return closesocket(sock);
}
