// What the programs show the user outside the page, on Linux: the console
// stands in for every box.
#include "platform/console.h"

#include <cerrno>
#include <cstdio>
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

// The console stands in for the box: the caption and the text on standard
// error, and Enter for OK. The whole line is taken, so that a later read of
// standard input starts afresh. End of input dismisses the box at once.
void show_warning_box(const char* caption, const char* text)
{
    std::fprintf(stderr, "%s: %s\nPress Enter to continue.\n", caption, text);
    std::fflush(stderr);
    int c = 0;
    do {
        c = std::getchar();
    } while (c != '\n' && c != EOF);
}

// A console program on Linux runs in a terminal that outlives it, so the
// line on standard error is enough.
void report_start_failure(const char* /*caption*/, const char* line)
{
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
}
