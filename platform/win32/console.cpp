// What the programs show the user outside the page, on Windows: the boxes,
// and the console's lines.
#include "platform/console.h"

#include <cstdio>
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

void show_warning_box(const char* caption, const char* text)
{
    MessageBoxA(nullptr, text, caption, MB_ICONWARNING);
}

// GetConsoleProcessList counts the processes attached to our console: one
// means the console was made for us and vanishes when we exit. With no
// console at all (standard error redirected by the parent) it fails and
// gives 0, and the line alone stays, as it does in a console of the user's.
void report_start_failure(const char* caption, const char* line)
{
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
    DWORD processes[2] = {};
    if (GetConsoleProcessList(processes, 2) == 1) {
        MessageBoxA(nullptr, line, caption, MB_OK | MB_ICONERROR);
    }
}
