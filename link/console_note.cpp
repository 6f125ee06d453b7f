#include "link/console_note.h"

#include <chrono>
#include <cstring>
#include <mutex>

namespace {

// Up to 50 page workers may refuse at once; the lock also keeps their lines
// whole on the console.
std::mutex notes_lock;
note_state notes[note_subject_count] = {};
std::FILE* note_sink = nullptr;

long long monotonic_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

bool note_may_say(note_state* state, const char* key, long long now_ms, unsigned long* held_back)
{
    *held_back = 0;
    if (std::strncmp(state->last_key, key, sizeof state->last_key - 1) == 0 && state->last_key[0] != '\0') {
        return false;
    }
    if (state->spent > 0 && now_ms > state->refilled_at_ms) {
        const long long refills = (now_ms - state->refilled_at_ms) / note_refill_ms;
        if (refills >= state->spent) {
            state->spent = 0;
            state->refilled_at_ms = now_ms;
        } else if (refills > 0) {
            state->spent -= static_cast<int>(refills);
            state->refilled_at_ms += refills * note_refill_ms;
        }
    }
    if (state->spent >= note_burst) {
        ++state->held_back;
        return false;
    }
    if (state->spent == 0) {
        state->refilled_at_ms = now_ms;
    }
    ++state->spent;
    std::strncpy(state->last_key, key, sizeof state->last_key - 1);
    *held_back = state->held_back;
    state->held_back = 0;
    return true;
}

void note_forget_last(note_state* state) { state->last_key[0] = '\0'; }

void say_why(note_subject subject, const char* key, const char* text)
{
    const std::lock_guard<std::mutex> hold(notes_lock);
    unsigned long held_back = 0;
    if (!note_may_say(&notes[static_cast<int>(subject)], key, monotonic_ms(), &held_back)) {
        return;
    }
    char line[note_line_size] = {};
    int length = 0;
    if (held_back > 0) {
        length = std::snprintf(line, sizeof line, "kzr2-client: %s (%lu other causes were not shown)\n", text,
                               held_back);
    } else {
        length = std::snprintf(line, sizeof line, "kzr2-client: %s\n", text);
    }
    if (length <= 0) {
        return;
    }
    std::size_t size = static_cast<std::size_t>(length);
    if (size >= sizeof line) { // cut, but still one line
        size = sizeof line - 1;
        line[size - 1] = '\n';
    }
    std::FILE* sink = note_sink != nullptr ? note_sink : stderr;
    std::fwrite(line, 1, size, sink);
    std::fflush(sink);
}

void say_why_success(note_subject subject)
{
    const std::lock_guard<std::mutex> hold(notes_lock);
    note_forget_last(&notes[static_cast<int>(subject)]);
}

void say_why_redirect(std::FILE* sink)
{
    const std::lock_guard<std::mutex> hold(notes_lock);
    note_sink = sink;
}

void say_why_reset()
{
    const std::lock_guard<std::mutex> hold(notes_lock);
    for (note_state& state : notes) {
        state = note_state{};
    }
}
