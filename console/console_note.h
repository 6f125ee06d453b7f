// The client's console lines about what it refused and why, one per cause,
// that others can neither flood nor forge. A writer thread of their own
// writes them, so a console that takes no output holds no page.
#pragma once

#include <cstddef>

// Each subject keeps its own memory, so flooding one cannot silence another.
// The pipe's causes are a few kinds (note_kinds_may_say). Cross-site values
// are any web page's and peer refusals come at another user's rate: the
// flood rule (note_flood_may_say) keeps them from scrolling the user's own
// lines away on a console that takes output as fast as they come.
enum class note_subject { pipe, cross_site, peer };

constexpr std::size_t note_line_size = 768;
// A key is compared whole, so causes told apart only late in a long line
// are still causes of their own.
constexpr std::size_t note_key_size = note_line_size;
// At most this many lines of a subject under the flood rule in a burst;
// then one more line per note_refill_ms.
constexpr int note_burst = 5;
constexpr long long note_refill_ms = 60000;

// How many of the causes held back are kept, each whole, so that a cause
// is counted once however often it came; more are counted as this many.
constexpr int note_held_back_limit = 16;

// What a subject under the flood rule has said. All zero is the state of a
// fresh process.
struct note_state {
    char last_key[note_key_size]; // the cause said last; empty when none or after a success
    int spent;                    // lines of the burst used up
    long long refilled_at_ms;     // when spent last went down, or the first line's time
    // The causes that the budget kept back since the last line, each once.
    char held_back_keys[note_held_back_limit][note_key_size];
    int held_back_count; // of held_back_keys in use
    bool held_back_more; // a cause was kept back that did not fit there
};

// The flood rule: whether the cause key may be said at now_ms (monotonic):
// not the cause said last unless a success came between, and within the
// budget. *held_back gets how many other causes the budget kept back since
// the last line, each counted once; note_held_back_limit means that or more.
bool note_flood_may_say(note_state* state, const char* key, long long now_ms, unsigned long* held_back);

// A success: the cause said last may be said again the next time it comes.
void note_flood_forget(note_state* state);

// The kinds of cause that a subject has said since its last success. A
// kind's name is short and one of a fixed few, so the list never fills; a
// kind that finds it full is not said.
constexpr int note_kind_limit = 16;
constexpr std::size_t note_kind_size = 64;
struct note_kinds {
    char said[note_kind_limit][note_kind_size];
    int count;
};

// The kinds rule: whether kind has not been said since the last success;
// it counts as said from now on.
bool note_kinds_may_say(note_kinds* kinds, const char* kind);

// A success: every kind may be said again.
void note_kinds_forget(note_kinds* kinds);

// Lines waiting for the console, at most; a line that finds the queue full
// is dropped and counted, and the count is said once the console takes
// output again. A dropped line is not said: its cause is said the next
// time it comes, under the subject's rule.
constexpr int note_queue_lines = 16;

// Says "kzr2-client: " and text as one line on standard error when the
// subject's rule lets key be said now. key names the cause as compared for
// repeats: for the pipe its kind, for the others the whole text.
// text is printable ASCII already (escape outside text with
// escape_outside_text first). Safe from any thread, and never waits for
// the console: the line is queued for the writer, which starts with the
// first line. Lines still queued when the process ends are lost.
void say_why(note_subject subject, const char* key, const char* text);

// Formats as snprintf does, but a line that does not fit in text (size
// bytes) is cut to end in "...", the one mark of a cut line. Gives false
// when it was cut.
bool format_line(char* text, std::size_t size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// A submission answered (the pipe) or let through (the page): the
// subject's causes may be said again.
void say_why_forget(note_subject subject);

// For tests. Where the writer puts each line (text without its line end;
// the console when null), and the clock that the rules read (milliseconds
// of a monotonic time; the system's when null).
using note_sink = bool (*)(const char* text, std::size_t length);
void say_why_redirect(note_sink sink);
void say_why_set_clock(long long (*clock)());
// Every subject back to a fresh state, and the count of dropped lines to 0.
void say_why_reset();
// Waits until the writer has written every queued line; false when that
// took longer than wait_ms.
bool say_why_settle(int wait_ms);
