// kzr2-mutex-tool: holds a named mutex through the platform layer, or
// probes one with the open of SYNCHRONIZE that the layer's test makes.
// Under wine the mutexes live in wineserver, out of the test harness's
// sight, so the harness asks this program, run in the same prefix, to play
// the server's presence or to tell whether the client's mutex is still there.
// "hold-event" holds an object of that name that is no mutex (an event),
// which the platform layer never makes.
#include <cstdio>
#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/mutex.h"

namespace {

const char usage[] =
    "usage: kzr2-mutex-tool hold NAME        (holds the mutex until standard input ends)\n"
    "       kzr2-mutex-tool hold-event NAME  (holds an event of that name, the same way)\n"
    "       kzr2-mutex-tool probe NAME       (exit 0 when the mutex may be opened, 1 when not)\n";

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs(usage, stderr);
        return 2;
    }
    const char* name = argv[2];
    if (std::strcmp(argv[1], "probe") == 0) {
        // The open alone: a mutex that may not be opened (a service's)
        // reads as absent, which tells a test that it is refused.
        const HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
        if (mutex == nullptr) {
            return 1;
        }
        CloseHandle(mutex);
        return 0;
    }
    const bool event = std::strcmp(argv[1], "hold-event") == 0;
    if (!event && std::strcmp(argv[1], "hold") != 0) {
        std::fputs(usage, stderr);
        return 2;
    }
    const mutex_handle held =
        event ? reinterpret_cast<mutex_handle>(CreateEventA(nullptr, TRUE, FALSE, name)) : mutex_create(name);
    if (held == null_mutex_handle) {
        std::fprintf(stderr, "kzr2-mutex-tool: cannot create %s\n", name);
        return 1;
    }
    std::printf("kzr2-mutex-tool: holding %s\n", name);
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    mutex_close(held);
    return 0;
}
