// The helpers of internal.h that belong to no one concern: the system's
// text for an error, and the clock of every bounded wait.
#include "platform/posix/internal.h"

#include <cstdio>
#include <cstring>
#include <ctime>

void error_text(int error, char* text, std::size_t size)
{
    const char* description = strerrordesc_np(error);
    const char* name = strerrorname_np(error);
    if (description != nullptr && name != nullptr) {
        std::snprintf(text, size, "%s (%s)", description, name);
    } else {
        std::snprintf(text, size, "errno %d", error);
    }
}

long long monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
