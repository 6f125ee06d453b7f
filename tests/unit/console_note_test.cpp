// The console's lines about refusals: the repeat and flood rule, its
// thread safety, and the escaping of outside text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link/console_note.h"
#include "platform/platform.h"

namespace {

// A step of a scripted run of the rule: a cause at a time, or a success.
struct step {
    long long at_ms;
    const char* key; // nullptr: a success
    bool said;
    unsigned long held_back;
};

TEST(note_rule, repeats_are_said_again_only_after_a_success_or_a_change_and_bursts_are_capped)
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
                note_forget_last(&state);
                continue;
            }
            unsigned long held_back = 99;
            EXPECT_EQ(note_may_say(&state, s.key, s.at_ms, &held_back), s.said) << s.key;
            EXPECT_EQ(held_back, s.held_back) << s.key;
        }
    }
}

// Everything said while the sink was redirected to a file, line by line.
class said : public ::testing::Test {
  protected:
    std::FILE* sink = nullptr;
    void SetUp() override
    {
        sink = std::tmpfile();
        ASSERT_NE(sink, nullptr);
        say_why_reset();
        say_why_redirect(sink);
    }
    void TearDown() override
    {
        say_why_redirect(nullptr);
        say_why_reset();
        std::fclose(sink);
    }
    std::vector<std::string> lines()
    {
        std::fflush(sink);
        std::rewind(sink);
        std::vector<std::string> result;
        char line[2048] = {};
        while (std::fgets(line, sizeof line, sink) != nullptr) {
            result.emplace_back(line);
        }
        return result;
    }
};

TEST_F(said, fifty_threads_refused_a_thousand_times_give_whole_lines_within_the_budget)
{
    std::vector<std::thread> workers;
    for (int t = 0; t < 50; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < 20; ++i) {
                // Half the threads repeat one cause; the others each bring
                // new ones, as a page that varies a header would.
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
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(note_burst + 1)) << "five of cross-site, one of the pipe";
    int pipe_lines = 0;
    for (const std::string& line : got) {
        EXPECT_EQ(line.rfind("kzr2-client: ", 0), 0U) << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        pipe_lines += line == "kzr2-client: no server\n" ? 1 : 0;
    }
    EXPECT_EQ(pipe_lines, 1);
}

TEST_F(said, a_subject_flooded_leaves_the_other_its_say)
{
    for (int i = 0; i < 100; ++i) {
        const std::string key = "flood " + std::to_string(i);
        say_why(note_subject::cross_site, key.c_str(), key.c_str());
    }
    say_why(note_subject::pipe, "untrusted", "untrusted");
    say_why_success(note_subject::pipe);
    say_why(note_subject::pipe, "untrusted", "untrusted");
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(note_burst + 2));
    EXPECT_EQ(got[note_burst], "kzr2-client: untrusted\n");
    EXPECT_EQ(got[note_burst + 1], "kzr2-client: untrusted\n");
}

TEST(escape_outside_text, control_and_high_bytes_never_pass_and_long_text_is_cut)
{
    const struct {
        const char* name;
        std::string text;
        std::size_t size;
        const char* shown;
    } cases[] = {
        {"plain", "http://evil.example", 64, "http://evil.example"},
        {"escape sequence", "\x1b]0;owned\x07\x1b[2J", 64, "\\x1b]0;owned\\x07\\x1b[2J"},
        {"line breaks", "a\r\nkzr2-client: forged", 64, "a\\x0d\\x0akzr2-client: forged"},
        {"high bytes and DEL", "\xc3\xa9\x7f\xff", 64, "\\xc3\\xa9\\x7f\\xff"},
        {"a zero inside", std::string("a\0b", 3), 64, "a\\x00b"},
        {"a backslash stays itself", "NT AUTHORITY\\SYSTEM", 64, "NT AUTHORITY\\SYSTEM"},
        {"cut with an ellipsis", "abcdefghij", 8, "abcd..."},
        {"an escape is never cut in half",
         "abc\x1b"
         "defg",
         9, "abc..."},
        {"fits exactly", "abcdefg", 8, "abcdefg"},
        {"no room even for the ellipsis", "abcdef", 3, ""},
        {"empty", "", 8, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char out[128];
        std::memset(out, 'Z', sizeof out);
        const std::size_t length = escape_outside_text(c.text.data(), c.text.size(), out, c.size);
        EXPECT_STREQ(out, c.shown);
        EXPECT_EQ(length, std::strlen(c.shown));
        EXPECT_EQ(out[c.size], 'Z') << "wrote past size";
        for (const char* p = out; *p != '\0'; ++p) {
            EXPECT_TRUE(*p >= 0x20 && *p <= 0x7e);
        }
    }
}

} // namespace
