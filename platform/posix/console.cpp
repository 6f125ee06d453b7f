#include "platform/console.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

bool console_write_line(const char* text, std::size_t length)
{
    char line[console_line_limit + 1] = {};
    const std::size_t kept = length < console_line_limit ? length : console_line_limit;
    std::memcpy(line, text, kept);
    line[kept] = '\n';
    // A reader that went away makes the write fail with EPIPE: the library
    // ignores SIGPIPE from its start on.
    std::size_t written = 0;
    while (written < kept + 1) {
        const ssize_t count = write(STDERR_FILENO, line + written, kept + 1 - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}
