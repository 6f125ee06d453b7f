// The client's console lines about what it refused and why: the page shows
// only the system's own texts, so the reason goes to standard error, one
// line per cause, in a form that others cannot flood or forge.
#pragma once

#include <cstddef>
#include <cstdio>

// Each subject keeps its own memory and budget, so a page flooding one
// cannot silence the other.
enum class note_subject { pipe, cross_site };
constexpr int note_subject_count = 2;

constexpr std::size_t note_line_size = 768;
// A key is compared whole, so causes told apart only late in a long line
// are still causes of their own.
constexpr std::size_t note_key_size = note_line_size;
// At most this many lines of a subject in a burst; then one more line per
// note_refill_ms.
constexpr int note_burst = 5;
constexpr long long note_refill_ms = 60000;

// What one subject has said. All zero is the state of a fresh process.
struct note_state {
    char last_key[note_key_size]; // the cause said last; empty when none or after a success
    int spent;                    // lines of the burst used up
    long long refilled_at_ms;     // when spent last went down, or the first line's time
    unsigned long held_back;      // new causes left unsaid for want of budget since the last line
};

// The rule, apart from the clock and the console: whether the cause key may
// be said at now_ms (a monotonic time). Not the cause said last, unless a
// success came between; and within the budget. *held_back gets how many
// new causes the budget kept back since the last line (0 when none), to be
// mentioned in this one.
bool note_may_say(note_state* state, const char* key, long long now_ms, unsigned long* held_back);

// A success: the cause said last may be said again the next time it comes.
void note_forget_last(note_state* state);

// Writes "kzr2-client: " and text as one line on standard error when the
// rule lets key be said now. key names the cause as compared for repeats;
// text is printable ASCII already (escape outside text with
// escape_outside_text first). Safe from any thread.
void say_why(note_subject subject, const char* key, const char* text);

// A connection made or a submission let through: the subject's last cause
// may be said again.
void say_why_success(note_subject subject);

// For tests: where the lines go (standard error when null), and every
// subject back to a fresh state.
void say_why_redirect(std::FILE* sink);
void say_why_reset();
