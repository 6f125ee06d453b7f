// CivetWeb's Windows build calls this setsockopt. It drops SO_EXCLUSIVEADDRUSE
// alone: Windows refuses other binds to 127.0.0.1:49374 without it too, and
// with it a client started again cannot bind beside the last run's TIME_WAITs
// and takes them for another program (design.md: a restart after a busy run).
#include <winsock2.h>

extern "C" int WSAAPI kzr2_civetweb_setsockopt(SOCKET sock, int level, int name, const char* value, int size)
{
    if (level == SOL_SOCKET && name == SO_EXCLUSIVEADDRUSE) {
        return 0;
    }
    return setsockopt(sock, level, name, value, size);
}
