// CivetWeb's socket waits on Windows, on WSAPoll. Without HAVE_POLL CivetWeb
// waits with select(), naming each socket twice (in the read or write set
// and again in the error set); wine 8.0's wineserver aborts when a peer
// hangs up between its checks of the two entries, which ends every program
// in the session. With poll each socket is named once.
#include <winsock2.h>

#include "platform/win32/loopback_poll.h"

extern "C" int poll(pollfd* fds, unsigned int count, int timeout_ms)
{
    // WSAPoll refuses outcome flags (POLLERR, POLLHUP) among the requested
    // events and does not support POLLPRI; the outcomes come back anyway.
    for (unsigned int i = 0; i < count; ++i) {
        fds[i].events = static_cast<SHORT>(fds[i].events & (POLLIN | POLLOUT));
    }
    return WSAPoll(fds, count, timeout_ms);
}
