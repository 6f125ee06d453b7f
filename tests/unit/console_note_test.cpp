// The console's lines about refusals: the rules for repeats and floods,
// their thread safety, and the queue to a console that takes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/console_note.h"
#include "console_capture.h"

namespace {

// A step of a scripted run of the rule: a cause at a time, or a success.
struct step {
    long long at_ms;
    const char* key; // nullptr: a success
    bool said;
    unsigned long held_back;
};

TEST(note_flood, repeats_are_said_again_only_after_a_success_or_a_change_and_bursts_are_capped)
{
    const struct {
        const char* name;
        std::vector<step> steps;
    } scripts[] = {
        {"a squatter refused again and again",
         {{0, "untrusted", true, 0},
          {1, "untrusted", false, 0},
          {2, "untrusted", false, 0},
          {note_refill_ms * 10, "untrusted", false, 0}}},
        {"a success lets the same cause be said again",
         {{0, "no server", true, 0},
          {1, "no server", false, 0},
          {2, nullptr, false, 0},
          {3, "no server", true, 0}}},
        {"a changed cause is said, and so is the first one when it comes back",
         {{0, "no server", true, 0}, {1, "untrusted", true, 0}, {2, "no server", true, 0}}},
        {"a burst of different causes gives five lines, then one per refill naming what was held back",
         {{0, "h1", true, 0},
          {1, "h2", true, 0},
          {2, "h3", true, 0},
          {3, "h4", true, 0},
          {4, "h5", true, 0},
          {5, "h6", false, 0},
          {6, "h7", false, 0},
          {note_refill_ms - 1, "h8", false, 0},
          {note_refill_ms, "h9", true, 3},
          {note_refill_ms + 1, "h10", false, 0},
          {note_refill_ms * 2, "h11", true, 1}}},
        {"a cause held back again and again counts once, and the one said is none of the others",
         {{0, "h1", true, 0},
          {1, "h2", true, 0},
          {2, "h3", true, 0},
          {3, "h4", true, 0},
          {4, "h5", true, 0},
          {5, "origin", false, 0},
          {6, "origin", false, 0},
          {7, "other", false, 0},
          {8, "origin", false, 0},
          {note_refill_ms, "origin", true, 1},
          {note_refill_ms * 2, "late", true, 0}}},
        {"a refill keeps the time since the last whole one",
         {{0, "a", true, 0},
          {1, "b", true, 0},
          {2, "c", true, 0},
          {3, "d", true, 0},
          {4, "e", true, 0},
          {note_refill_ms * 3 / 2, "f", true, 0},
          {note_refill_ms * 2 - 1, "g", false, 0},
          {note_refill_ms * 2, "h", true, 1}}},
        {"a quiet spell gives the whole burst back",
         {{0, "a", true, 0},
          {1, "b", true, 0},
          {2, "c", true, 0},
          {3, "d", true, 0},
          {4, "e", true, 0},
          {note_refill_ms * 5 + 4, "f", true, 0},
          {note_refill_ms * 5 + 5, "g", true, 0},
          {note_refill_ms * 5 + 6, "h", true, 0},
          {note_refill_ms * 5 + 7, "i", true, 0},
          {note_refill_ms * 5 + 8, "j", true, 0},
          {note_refill_ms * 5 + 9, "k", false, 0}}},
        {"successes do not refill the budget",
         {{0, "a", true, 0},
          {1, nullptr, false, 0},
          {2, "a", true, 0},
          {3, nullptr, false, 0},
          {4, "a", true, 0},
          {5, nullptr, false, 0},
          {6, "a", true, 0},
          {7, nullptr, false, 0},
          {8, "a", true, 0},
          {9, nullptr, false, 0},
          {10, "a", false, 0}}},
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        note_state state{};
        int index = 0;
        for (const step& s : script.steps) {
            SCOPED_TRACE(index++);
            if (s.key == nullptr) {
                note_flood_forget(&state);
                continue;
            }
            unsigned long held_back = 99;
            EXPECT_EQ(note_flood_may_say(&state, s.key, s.at_ms, &held_back), s.said) << s.key;
            EXPECT_EQ(held_back, s.held_back) << s.key;
        }
    }
}

TEST(note_kinds, each_kind_is_said_once_until_a_success_however_many_kinds_come)
{
    const struct {
        const char* name;
        std::vector<const char*> steps; // nullptr: a success
        std::vector<bool> said;         // for each step that is a kind
    } scripts[] = {
        {"a server broken in more ways than a burst has lines",
         {"no server", "untrusted", "busy", "access denied", "error", "wrong type", "Read from pipe failed."},
         {true, true, true, true, true, true, true}},
        {"a kind comes back before a success",
         {"no server", "untrusted", "no server", "untrusted"},
         {true, true, false, false}},
        {"a success lets every kind be said again",
         {"no server", "untrusted", nullptr, "untrusted", "no server", "no server"},
         {true, true, true, true, false}},
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        note_kinds kinds{};
        std::size_t index = 0;
        for (const char* kind : script.steps) {
            if (kind == nullptr) {
                note_kinds_forget(&kinds);
                continue;
            }
            ASSERT_LT(index, script.said.size());
            EXPECT_EQ(note_kinds_may_say(&kinds, kind), script.said[index]) << kind;
            ++index;
        }
    }

    // More kinds than the list holds: the rest stay unsaid, never a flood.
    note_kinds kinds{};
    for (int i = 0; i < note_kind_limit; ++i) {
        EXPECT_TRUE(note_kinds_may_say(&kinds, ("kind " + std::to_string(i)).c_str()));
    }
    EXPECT_FALSE(note_kinds_may_say(&kinds, "one kind too many"));
}

TEST(console_lines, fifty_threads_refused_a_thousand_times_give_whole_lines_within_the_budget)
{
    const std::string said = console_during([] {
        std::vector<std::thread> workers;
        for (int t = 0; t < 50; ++t) {
            workers.emplace_back([t] {
                for (int i = 0; i < 20; ++i) {
                    // Half the threads repeat one cause; the others each
                    // bring new ones, as a page that varies a header would.
                    const std::string key =
                        t % 2 == 0 ? "the same squatter" : "header " + std::to_string(t * 100 + i);
                    say_why(note_subject::cross_site, key.c_str(), key.c_str());
                    say_why(note_subject::pipe, "no server", "no server");
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
    });
    std::vector<std::string> got;
    for (std::size_t at = 0, end = 0; (end = said.find('\n', at)) != std::string::npos; at = end + 1) {
        got.push_back(said.substr(at, end - at));
    }
    ASSERT_EQ(got.size(), static_cast<std::size_t>(note_burst + 1)) << "five of cross-site, one of the pipe";
    int pipe_lines = 0;
    for (const std::string& line : got) {
        EXPECT_EQ(line.rfind("kzr2-client: ", 0), 0U) << line;
        pipe_lines += line == "kzr2-client: no server" ? 1 : 0;
    }
    EXPECT_EQ(pipe_lines, 1);
}

TEST(console_lines, a_subject_flooded_leaves_the_other_its_say)
{
    const std::string said = console_during([] {
        for (int i = 0; i < 100; ++i) {
            const std::string key = "flood " + std::to_string(i);
            say_why(note_subject::cross_site, key.c_str(), key.c_str());
        }
        say_why(note_subject::pipe, "untrusted", "untrusted");
        say_why_forget(note_subject::pipe);
        say_why(note_subject::pipe, "untrusted", "untrusted");
    });
    std::string expected;
    for (int i = 0; i < note_burst; ++i) {
        expected += "kzr2-client: flood " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(said, expected + "kzr2-client: untrusted\nkzr2-client: untrusted\n");
}

// A line cut to fit shows its cut: it ends in "...", and one that fits is
// written whole.
TEST(console_lines, a_line_that_does_not_fit_ends_in_an_ellipsis)
{
    const struct {
        const char* what;
        std::size_t size;
        std::string text;
        bool whole;
        std::string written;
    } cases[] = {
        {"fits", 8, "1234567", true, "1234567"},
        {"one too long", 8, "12345678", false, "1234..."},
        {"far too long", 8, std::string(100, 'x'), false, "xxxx..."},
        {"no room for more than the mark", 4, "12345", false, "..."},
        {"less room than the mark", 3, "12345", false, ".."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char text[128];
        std::memset(text, '#', sizeof text);
        EXPECT_EQ(format_line(text, c.size, "%s", c.text.c_str()), c.whole);
        EXPECT_EQ(std::string(text), c.written);
        EXPECT_EQ(text[c.size], '#') << "written past its size";
    }
    // The console's own line, longer than note_line_size, is cut the same way.
    const std::string long_text(2 * note_line_size, 'y');
    const std::string said = console_during([&] { say_why(note_subject::pipe, "long", long_text.c_str()); });
    ASSERT_EQ(said.size(), note_line_size);
    EXPECT_EQ(said.substr(said.size() - 4), "...\n");
}

// A clock that the test moves.
long long test_now_ms = 0;
long long test_clock() { return test_now_ms; }

TEST(console_lines, the_line_after_a_held_back_burst_says_how_many_causes_it_held_back)
{
    const struct {
        const char* name;
        int held;     // refusals held back
        int distinct; // causes among them
        const char* said;
    } cases[] = {
        {"one", 1, 1, "kzr2-client: late (1 other cause was not shown)\n"},
        {"two", 2, 2, "kzr2-client: late (2 other causes were not shown)\n"},
        {"one Origin posted 40 times", 40, 1, "kzr2-client: late (1 other cause was not shown)\n"},
        {"fewer than are kept", note_held_back_limit - 1, note_held_back_limit - 1,
         "kzr2-client: late (15 other causes were not shown)\n"},
        {"more than are kept", 60, note_held_back_limit + 10,
         "kzr2-client: late (16 or more other causes were not shown)\n"},
    };
    say_why_set_clock(test_clock);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string said = console_during([&] {
            test_now_ms = 1000;
            for (int i = 0; i < note_burst + c.held; ++i) {
                const int cause = i < note_burst ? i : note_burst + (i - note_burst) % c.distinct;
                const std::string key = "cause " + std::to_string(cause);
                say_why(note_subject::cross_site, key.c_str(), key.c_str());
            }
            test_now_ms += note_refill_ms;
            say_why(note_subject::cross_site, "late", "late");
        });
        const std::size_t last = said.rfind('\n', said.size() - 2);
        EXPECT_EQ(said.substr(last + 1), c.said) << said;
    }
    say_why_set_clock(nullptr);
}

// A console that takes a line only when the test lets it, as a paused
// terminal or a full pipe does.
std::mutex gate_lock;
std::condition_variable gate_changed;
int lines_let_through = 0;
int lines_waiting_at_gate = 0;
std::string gated_lines;

bool gated_console(const char* text, std::size_t length)
{
    std::unique_lock<std::mutex> hold(gate_lock);
    ++lines_waiting_at_gate;
    gate_changed.notify_all();
    gate_changed.wait(hold, [] { return lines_let_through > 0; });
    --lines_let_through;
    --lines_waiting_at_gate;
    gated_lines.append(text, length);
    gated_lines += '\n';
    return true;
}

void let_through(int lines)
{
    const std::lock_guard<std::mutex> hold(gate_lock);
    lines_let_through += lines;
    gate_changed.notify_all();
}

// Waits until the console has taken written lines and the writer waits
// with the next one.
void wait_at_the_gate(long written)
{
    std::unique_lock<std::mutex> hold(gate_lock);
    ASSERT_TRUE(gate_changed.wait_for(hold, std::chrono::seconds(10), [written] {
        return lines_waiting_at_gate > 0 &&
               std::count(gated_lines.begin(), gated_lines.end(), '\n') == written;
    }));
}

void close_the_gate()
{
    const std::lock_guard<std::mutex> hold(gate_lock);
    lines_let_through = 0;
    gated_lines.clear();
}

// The clock moves a whole burst on between lines, so that only the queue
// bounds what is said.
void say_cross_site(int n)
{
    test_now_ms += note_refill_ms * note_burst;
    const std::string text = "line " + std::to_string(n);
    say_why(note_subject::cross_site, text.c_str(), text.c_str());
}

TEST(console_lines, a_console_that_takes_nothing_holds_no_caller_and_loses_lines_it_counts)
{
    say_why_reset();
    say_why_set_clock(test_clock);
    say_why_redirect(gated_console);
    // The writer is held in the console by line 0, with the queue behind
    // it full and three more lines dropped; the caller goes on at once.
    close_the_gate();
    std::mutex caller_lock;
    std::condition_variable caller_done;
    bool said_all = false;
    std::thread caller([&] {
        say_cross_site(0);
        wait_at_the_gate(0);
        for (int n = 1; n <= note_queue_lines + 3; ++n) {
            say_cross_site(n);
        }
        const std::lock_guard<std::mutex> hold(caller_lock);
        said_all = true;
        caller_done.notify_all();
    });
    {
        std::unique_lock<std::mutex> hold(caller_lock);
        if (!caller_done.wait_for(hold, std::chrono::seconds(10), [&] { return said_all; })) {
            hold.unlock();
            ADD_FAILURE() << "a caller waited for the console";
            let_through(1000);
            caller.join();
            say_why_redirect(nullptr);
            say_why_set_clock(nullptr);
            return;
        }
    }
    caller.join();
    // The console takes line 0, the writer is held by line 1, and a new line
    // finds room: the count comes before it, where the lines went missing.
    let_through(1);
    wait_at_the_gate(1);
    say_cross_site(100);
    let_through(1000);
    EXPECT_TRUE(say_why_settle(10000));
    std::string expected;
    for (int n = 0; n <= note_queue_lines; ++n) {
        expected += "kzr2-client: line " + std::to_string(n) + "\n";
    }
    expected += "kzr2-client: the console took no output, so 3 lines were dropped\n"
                "kzr2-client: line 100\n";
    {
        const std::lock_guard<std::mutex> hold(gate_lock);
        EXPECT_EQ(gated_lines, expected);
    }
    close_the_gate();

    // Lines dropped after the last one queued are counted once the queue
    // has been written out.
    say_cross_site(200);
    wait_at_the_gate(0);
    for (int n = 201; n <= 201 + note_queue_lines; ++n) {
        say_cross_site(n);
    }
    let_through(1000);
    EXPECT_TRUE(say_why_settle(10000));
    {
        const std::lock_guard<std::mutex> hold(gate_lock);
        const std::string tail = "kzr2-client: line " + std::to_string(200 + note_queue_lines) +
                                 "\nkzr2-client: the console took no output, so 1 line was dropped\n";
        EXPECT_EQ(gated_lines.substr(gated_lines.size() - tail.size()), tail) << gated_lines;
        EXPECT_EQ(std::count(gated_lines.begin(), gated_lines.end(), '\n'), note_queue_lines + 2);
    }
    say_why_redirect(nullptr);
    say_why_set_clock(nullptr);
    say_why_reset();
}

// A stalled console, then a squatter and a cross-site page: their lines
// find the queue full and are dropped, and are said when their causes come
// again once the console takes output, not taken for said.
TEST(console_lines, a_line_dropped_for_want_of_room_is_said_when_its_cause_comes_again)
{
    say_why_reset();
    say_why_set_clock(test_clock);
    say_why_redirect(gated_console);
    close_the_gate();
    say_cross_site(0);
    wait_at_the_gate(0);
    for (int n = 1; n <= note_queue_lines; ++n) {
        say_cross_site(n);
    }
    say_why(note_subject::pipe, "untrusted server", "untrusted server");
    test_now_ms += note_refill_ms * note_burst;
    say_why(note_subject::cross_site, "the page", "the page");
    let_through(1000);
    EXPECT_TRUE(say_why_settle(10000));
    say_why(note_subject::pipe, "untrusted server", "untrusted server");
    say_why(note_subject::cross_site, "the page", "the page");
    EXPECT_TRUE(say_why_settle(10000));
    {
        const std::lock_guard<std::mutex> hold(gate_lock);
        const std::string tail = "kzr2-client: line " + std::to_string(note_queue_lines) +
                                 "\nkzr2-client: the console took no output, so 2 lines were dropped\n"
                                 "kzr2-client: untrusted server\nkzr2-client: the page\n";
        ASSERT_GE(gated_lines.size(), tail.size()) << gated_lines;
        EXPECT_EQ(gated_lines.substr(gated_lines.size() - tail.size()), tail) << gated_lines;
    }
    close_the_gate();
    say_why_redirect(nullptr);
    say_why_set_clock(nullptr);
    say_why_reset();
}

} // namespace
