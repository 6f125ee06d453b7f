// The helpers of internal.h that belong to no one concern: the system's
// text for an error (and error.h's), and a TCP row's closing states.
#include "platform/win32/internal.h"

#include "platform/console.h"
#include "platform/error.h"

#include <cstdio>

#include <iphlpapi.h>

void error_text(DWORD error, char* text, std::size_t size)
{
    char message[512] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                  0, message, sizeof message, nullptr);
    // A message of several lines is written as one.
    for (DWORD i = 0; i < length; ++i) {
        if (message[i] == '\r' || message[i] == '\n') {
            message[i] = ' ';
        }
    }
    while (length > 0 && (message[length - 1] == ' ' || message[length - 1] == '.')) {
        --length;
    }
    if (length == 0) {
        std::snprintf(text, size, "error %lu", static_cast<unsigned long>(error));
        return;
    }
    char escaped[256] = {};
    escape_outside_text(message, length, escaped, sizeof escaped);
    std::snprintf(text, size, "error %lu: %s", static_cast<unsigned long>(error), escaped);
}

void system_error_text(unsigned long error, char* text, std::size_t size)
{
    error_text(static_cast<DWORD>(error), text, size);
}

bool tcp_close_under_way(DWORD state)
{
    switch (state) {
    case MIB_TCP_STATE_FIN_WAIT1:
    case MIB_TCP_STATE_FIN_WAIT2:
    case MIB_TCP_STATE_CLOSING:
    case MIB_TCP_STATE_LAST_ACK:
    case MIB_TCP_STATE_TIME_WAIT:
    case MIB_TCP_STATE_DELETE_TCB: return true;
    default: return false;
    }
}
