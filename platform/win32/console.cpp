#include "platform/console.h"

#include <cstring>

#include <windows.h>

bool console_write_line(const char* text, std::size_t length)
{
    // The line end that the C runtime's text mode writes, so that these
    // lines look like the banner's in a file or a pipe too.
    char line[console_line_limit + 2] = {};
    const std::size_t kept = length < console_line_limit ? length : console_line_limit;
    std::memcpy(line, text, kept);
    line[kept] = '\r';
    line[kept + 1] = '\n';
    const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    if (console == nullptr || console == INVALID_HANDLE_VALUE) {
        return false;
    }
    std::size_t written = 0;
    while (written < kept + 2) {
        DWORD count = 0;
        if (!WriteFile(console, line + written, static_cast<DWORD>(kept + 2 - written), &count, nullptr) ||
            count == 0) {
            return false;
        }
        written += count;
    }
    return true;
}
