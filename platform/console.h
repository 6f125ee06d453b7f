// What the programs show the user outside the page: the warning box, the
// report of a start that failed, and the console's lines, with the one
// escaping of text that others control before it reaches a console.
// Implemented in posix/console.cpp and win32/console.cpp; the escaping is
// the same on both (common/outside_text.cpp).
#pragma once

#include <cstddef>

// Shows a modal warning with a single OK and returns when it is dismissed.
void show_warning_box(const char* caption, const char* text);

// Tells the user that the program cannot start: line (one line, without its
// newline) goes to standard error. On Windows, when the process is alone on
// its console (started by a double-click, say), that console closes with it
// and takes the line along, so the line is also shown in an error box,
// titled caption, and this returns once the box is dismissed.
void report_start_failure(const char* caption, const char* line);

// The longest line that console_write_line writes whole; the rest is cut.
constexpr std::size_t console_line_limit = 1024;

// Writes length bytes of text (one line, without its end) and the
// platform's line end to standard error, in one write where the system
// allows it. Blocks until the console has taken it all. False when
// standard error is missing or a write failed. Past the C runtime's stream,
// which the exit flushes: a line blocked here cannot hold the exit.
bool console_write_line(const char* text, std::size_t length);

// Copies length bytes of text that someone else controls into out (size
// bytes, zero-terminated) so that it is safe on a terminal and cannot be
// mistaken for an escape or for the line around it. The one rule, which
// the client's console lines and kzr2-check-server share: a backslash is
// written \\, a double quote \", every other byte below 0x20 or above 0x7e
// \xNN (two lower-case hex digits), and every other byte as itself. So a
// backslash in the result always begins an escape, and a quote that is
// not escaped is never the text's own. When it does not fit, it is cut
// before a whole escape and ends with "...". Gives the length written.
std::size_t escape_outside_text(const char* text, std::size_t length, char* out, std::size_t size);
