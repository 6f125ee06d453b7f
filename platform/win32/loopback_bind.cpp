// CivetWeb's Windows build is compiled with its setsockopt calls brought
// here. CivetWeb sets SO_EXCLUSIVEADDRUSE on every listening socket.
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
