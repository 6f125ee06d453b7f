// kzr2-mutex-tool: holds or probes a named mutex through the platform layer.
// Under wine the mutexes live in wineserver, out of the test harness's
// sight, so the harness asks this program, run in the same prefix, to play
// the server's presence or to tell whether the client's mutex is still there.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

const char usage[] = "usage: kzr2-mutex-tool hold NAME   (holds the mutex until standard input ends)\n"
                     "       kzr2-mutex-tool probe NAME  (exit 0 when the mutex exists, 1 when not)\n";

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs(usage, stderr);
        return 2;
    }
    const char* name = argv[2];
    if (std::strcmp(argv[1], "probe") == 0) {
        const mutex_handle mutex = mutex_open(name);
        if (mutex == null_mutex_handle) {
            return 1;
        }
        mutex_close(mutex);
        return 0;
    }
    if (std::strcmp(argv[1], "hold") != 0) {
        std::fputs(usage, stderr);
        return 2;
    }
    const mutex_handle mutex = mutex_create(name);
    if (mutex == null_mutex_handle) {
        std::fprintf(stderr, "kzr2-mutex-tool: cannot create the mutex %s\n", name);
        return 1;
    }
    std::printf("kzr2-mutex-tool: holding %s\n", name);
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    mutex_close(mutex);
    return 0;
}
