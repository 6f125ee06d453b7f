// The console's one way out for lines written while the page is served:
// straight to the system, past the C runtime's stream. A stream is locked
// while it is written to, and the exit flushes every stream, so a line
// blocked in a stream (a console paused by a selection, a full pipe) would
// hold the exit too; a line blocked here holds nothing.
#pragma once

#include <cstddef>

// The longest line that console_write_line writes whole; the rest is cut.
constexpr std::size_t console_line_limit = 1024;

// Writes length bytes of text (one line, without its end) and the
// platform's line end to standard error, in one write where the system
// allows it. Blocks until the console has taken it all. False when
// standard error is missing or a write failed.
bool console_write_line(const char* text, std::size_t length);
