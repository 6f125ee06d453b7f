// The system's own text for an error code that the layer returned, as
// uv_strerror gives it. Implemented in posix/internal.cpp and
// win32/internal.cpp.
#pragma once

#include <cstddef>

// The text for error (errno, or GetLastError's), on one line and escaped:
// "Connection refused (ECONNREFUSED)", "error 2: ...".
void system_error_text(unsigned long error, char* text, std::size_t size);
