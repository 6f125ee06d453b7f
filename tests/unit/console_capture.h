// The console's lines captured in memory in place of standard error, for
// the tests of what the client says there.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <mutex>
#include <string>

#include "console/console_note.h"

inline std::mutex captured_lock;
inline std::string captured_lines;

inline bool capture_line(const char* text, std::size_t length)
{
    const std::lock_guard<std::mutex> hold(captured_lock);
    captured_lines.append(text, length);
    captured_lines += '\n';
    return true;
}

// What the console was told while f ran, from a fresh state: its lines,
// each ended by '\n', once the writer has written them all.
template <typename function> std::string console_during(function f)
{
    say_why_reset();
    {
        const std::lock_guard<std::mutex> hold(captured_lock);
        captured_lines.clear();
    }
    say_why_redirect(capture_line);
    f();
    EXPECT_TRUE(say_why_settle(10000)) << "the console's writer never caught up";
    say_why_redirect(nullptr);
    say_why_reset();
    const std::lock_guard<std::mutex> hold(captured_lock);
    return captured_lines;
}
