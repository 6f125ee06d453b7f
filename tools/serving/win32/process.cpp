// Another program run to its end, on Windows.
#include "tools/serving/process.h"

#include "platform/win32/internal.h"

#include <cstddef>
#include <cstring>

namespace {

// Appends argument to line quoted as the C runtime's parser takes it apart
// again: in double quotes, with a quote and the backslashes before it, or
// before the closing quote, doubled up. False when line (size bytes) is full.
bool append_argument(char* line, std::size_t size, const char* argument)
{
    std::size_t used = std::strlen(line);
    const auto put = [&](char c) {
        if (used + 1 >= size) {
            return false;
        }
        line[used++] = c;
        line[used] = '\0';
        return true;
    };
    if ((used > 0 && !put(' ')) || !put('"')) {
        return false;
    }
    std::size_t backslashes = 0;
    for (const char* c = argument;; ++c) {
        if (*c == '\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, or the closing one, each backslash is doubled.
        const std::size_t count = (*c == '"' || *c == '\0') ? backslashes * 2 : backslashes;
        for (std::size_t i = 0; i < count; ++i) {
            if (!put('\\')) {
                return false;
            }
        }
        backslashes = 0;
        if (*c == '\0') {
            break;
        }
        if ((*c == '"' && !put('\\')) || !put(*c)) {
            return false;
        }
    }
    return put('"');
}

} // namespace

int run_program(char* const* argv)
{
    char line[8192] = {};
    for (char* const* argument = argv; *argument != nullptr; ++argument) {
        if (!append_argument(line, sizeof line, *argument)) {
            return -1;
        }
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        return -1;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    const bool known = GetExitCodeProcess(process.hProcess, &code) != FALSE;
    CloseHandle(process.hProcess);
    return known ? static_cast<int>(code) : -1;
}
