#include "console/console_note.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/console.h"

namespace {

// Up to 50 page workers may refuse at once. The lock guards the rules and
// the queue, and is never held while the console is written to.
std::mutex notes_lock;
note_kinds pipe_kinds = {};
note_state cross_site_note = {};
note_state peer_note = {};
// The rules as they were before the line that say_why is queueing, put
// back when the queue has no room for it. A static: a note_state is
// kilobytes, too many for the stack of a page worker.
note_kinds pipe_kinds_before = {};
note_state flood_note_before = {};
note_sink sink_in_use = nullptr;
long long (*clock_in_use)() = nullptr;

// The queue between the page's threads and the writer: a ring of lines.
// Each line knows how many were dropped just before it came, so that the
// count is said where the lines went missing.
struct queued_line {
    char text[note_line_size];
    std::size_t length;
    unsigned long dropped_before;
};
queued_line queue[note_queue_lines] = {};
int queue_first = 0;
int queue_count = 0;
unsigned long dropped_since_last = 0; // after the newest queued line
bool writing = false;
bool writer_started = false;
// Made with the writer and never destroyed: at the exit the writer may
// still wait on it, or be blocked in the console, and destroying a
// condition variable that a thread waits on never returns.
std::condition_variable* line_queued = nullptr;

long long monotonic_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void say_dropped(note_sink sink, unsigned long dropped)
{
    char line[128] = {};
    const int length = std::snprintf(line, sizeof line, "kzr2-client: the console took no output, so %lu %s",
                                     dropped, dropped == 1 ? "line was dropped" : "lines were dropped");
    sink(line, static_cast<std::size_t>(length));
}

// The writer: one line at a time, the lock let go while the console takes
// it, however long that is.
void write_lines()
{
    for (;;) {
        queued_line line{};
        unsigned long dropped_after = 0;
        note_sink sink = console_write_line;
        {
            std::unique_lock<std::mutex> hold(notes_lock);
            line_queued->wait(hold, [] { return queue_count > 0; });
            line = queue[queue_first];
            queue_first = (queue_first + 1) % note_queue_lines;
            --queue_count;
            if (queue_count == 0) {
                dropped_after = dropped_since_last;
                dropped_since_last = 0;
            }
            writing = true;
            if (sink_in_use != nullptr) {
                sink = sink_in_use;
            }
        }
        if (line.dropped_before > 0) {
            say_dropped(sink, line.dropped_before);
        }
        sink(line.text, line.length);
        if (dropped_after > 0) {
            say_dropped(sink, dropped_after);
        }
        const std::lock_guard<std::mutex> hold(notes_lock);
        writing = false;
    }
}

// Under notes_lock. Never waits: a full queue drops the line, and then
// this is false.
bool queue_line(const char* text, std::size_t length)
{
    if (!writer_started) {
        try {
            if (line_queued == nullptr) {
                line_queued = new std::condition_variable;
            }
            std::thread(write_lines).detach();
            writer_started = true;
        } catch (const std::bad_alloc&) {
        } catch (const std::system_error&) {
        }
        // Without a writer the lines wait, and then are dropped, until one
        // can be started.
    }
    if (queue_count == note_queue_lines) {
        ++dropped_since_last;
        return false;
    }
    queued_line& line = queue[(queue_first + queue_count) % note_queue_lines];
    std::memcpy(line.text, text, length);
    line.text[length] = '\0';
    line.length = length;
    line.dropped_before = dropped_since_last;
    dropped_since_last = 0;
    ++queue_count;
    if (line_queued != nullptr) {
        line_queued->notify_one();
    }
    return true;
}

} // namespace

namespace {

bool same_key(const char* kept, const char* key) { return std::strncmp(kept, key, note_key_size - 1) == 0; }

// Under the flood rule: key was kept back for want of budget.
void hold_back(note_state* state, const char* key)
{
    for (int i = 0; i < state->held_back_count; ++i) {
        if (same_key(state->held_back_keys[i], key)) {
            return;
        }
    }
    if (state->held_back_count == note_held_back_limit) {
        state->held_back_more = true;
        return;
    }
    std::strncpy(state->held_back_keys[state->held_back_count], key, note_key_size - 1);
    ++state->held_back_count;
}

// The causes other than key kept back since the last line; a cause that
// did not fit is one more, as it may be key itself only when none of the
// kept ones is.
unsigned long others_held_back(const note_state* state, const char* key)
{
    unsigned long others = state->held_back_more ? 1 : 0;
    for (int i = 0; i < state->held_back_count; ++i) {
        others += same_key(state->held_back_keys[i], key) ? 0 : 1;
    }
    const auto limit = static_cast<unsigned long>(note_held_back_limit);
    return others < limit ? others : limit;
}

} // namespace

bool note_flood_may_say(note_state* state, const char* key, long long now_ms, unsigned long* held_back)
{
    *held_back = 0;
    if (same_key(state->last_key, key) && state->last_key[0] != '\0') {
        return false;
    }
    if (state->spent > 0 && now_ms > state->refilled_at_ms) {
        const long long refills = (now_ms - state->refilled_at_ms) / note_refill_ms;
        if (refills >= state->spent) {
            state->spent = 0;
            state->refilled_at_ms = now_ms;
        } else if (refills > 0) {
            // The time since the last whole refill counts towards the next.
            state->spent -= static_cast<int>(refills);
            state->refilled_at_ms += refills * note_refill_ms;
        }
    }
    if (state->spent >= note_burst) {
        hold_back(state, key);
        return false;
    }
    if (state->spent == 0) {
        state->refilled_at_ms = now_ms;
    }
    ++state->spent;
    std::strncpy(state->last_key, key, sizeof state->last_key - 1);
    *held_back = others_held_back(state, key);
    state->held_back_count = 0;
    state->held_back_more = false;
    return true;
}

void note_flood_forget(note_state* state) { state->last_key[0] = '\0'; }

bool note_kinds_may_say(note_kinds* kinds, const char* kind)
{
    for (int i = 0; i < kinds->count; ++i) {
        if (std::strncmp(kinds->said[i], kind, note_kind_size - 1) == 0) {
            return false;
        }
    }
    if (kinds->count == note_kind_limit) {
        return false;
    }
    std::strncpy(kinds->said[kinds->count], kind, note_kind_size - 1);
    ++kinds->count;
    return true;
}

void note_kinds_forget(note_kinds* kinds) { *kinds = note_kinds{}; }

void say_why(note_subject subject, const char* key, const char* text)
{
    const std::lock_guard<std::mutex> hold(notes_lock);
    unsigned long held_back = 0;
    if (subject == note_subject::pipe) {
        pipe_kinds_before = pipe_kinds;
        if (!note_kinds_may_say(&pipe_kinds, key)) {
            return;
        }
    } else {
        note_state* note = subject == note_subject::peer ? &peer_note : &cross_site_note;
        flood_note_before = *note;
        if (!note_flood_may_say(note, key, clock_in_use != nullptr ? clock_in_use() : monotonic_ms(),
                                &held_back)) {
            return;
        }
    }
    char line[note_line_size] = {};
    if (held_back > 0) {
        format_line(line, sizeof line, "kzr2-client: %s (%lu%s other %s not shown)", text, held_back,
                    held_back == note_held_back_limit ? " or more" : "",
                    held_back == 1 ? "cause was" : "causes were");
    } else {
        format_line(line, sizeof line, "kzr2-client: %s", text);
    }
    const std::size_t size = std::strlen(line);
    // A line dropped is not said, so that its cause is said when it comes
    // again, once the console takes output.
    if (!queue_line(line, size)) {
        if (subject == note_subject::pipe) {
            pipe_kinds = pipe_kinds_before;
        } else {
            *(subject == note_subject::peer ? &peer_note : &cross_site_note) = flood_note_before;
        }
    }
}

bool format_line(char* text, std::size_t size, const char* format, ...)
{
    if (size == 0) {
        return false;
    }
    std::va_list arguments;
    va_start(arguments, format);
    // The analyzer misses the va_start above.
    const int length =
        std::vsnprintf(text, size, format, arguments); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(arguments);
    if (length >= 0 && static_cast<std::size_t>(length) < size) {
        return true;
    }
    const char ellipsis[] = "...";
    const std::size_t keep = size > sizeof ellipsis ? size - sizeof ellipsis : 0;
    std::snprintf(text + keep, size - keep, "%s", ellipsis);
    return false;
}

void say_why_forget(note_subject subject)
{
    const std::lock_guard<std::mutex> hold(notes_lock);
    if (subject == note_subject::pipe) {
        note_kinds_forget(&pipe_kinds);
    } else {
        note_flood_forget(subject == note_subject::peer ? &peer_note : &cross_site_note);
    }
}

void say_why_redirect(note_sink sink)
{
    const std::lock_guard<std::mutex> hold(notes_lock);
    sink_in_use = sink;
}

void say_why_set_clock(long long (*clock)())
{
    const std::lock_guard<std::mutex> hold(notes_lock);
    clock_in_use = clock;
}

void say_why_reset()
{
    const std::lock_guard<std::mutex> hold(notes_lock);
    pipe_kinds = note_kinds{};
    cross_site_note = note_state{};
    peer_note = note_state{};
    dropped_since_last = 0;
}

bool say_why_settle(int wait_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        {
            const std::lock_guard<std::mutex> hold(notes_lock);
            if (queue_count == 0 && !writing) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
