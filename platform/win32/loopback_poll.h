// poll() for CivetWeb's Windows build (HAVE_POLL), which calls poll() where
// it would otherwise use select(). Forced into civetweb.c before anything
// else, so it names nothing but the struct that winsock2.h completes later.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct pollfd;
int poll(struct pollfd* fds, unsigned int count, int timeout_ms);

#ifdef __cplusplus
}
#endif
