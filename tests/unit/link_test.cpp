// The server link's states and texts, against a scripted server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "console/console_note.h"
#include "console_capture.h"
#include "fake_platform.h"
#include "link/server_link.h"

namespace {

class link_test : public ::testing::Test {
  protected:
    void SetUp() override
    {
        close_server_pipe();
        server_pipe = invalid_pipe_handle;
        reset_fake();
    }

    // One exchange; the reply as the page would show it.
    std::string exchange(const char* request)
    {
        char reply[reply_buffer_size];
        std::memset(reply, 'Z', sizeof reply); // the link must not rely on a clean buffer
        send_to_server(request, reply);
        EXPECT_NE(std::memchr(reply, '\0', sizeof reply), nullptr);
        return reply;
    }
};

TEST_F(link_test, each_outcome_gives_its_text_and_next_state)
{
    constexpr pipe_io_result ok = pipe_io_result::ok;
    constexpr pipe_io_result failed = pipe_io_result::failed;
    constexpr pipe_io_result timed_out = pipe_io_result::timed_out;
    struct row {
        const char* name;
        bool connect_ok;
        pipe_io_result write;
        pipe_io_result flush;
        pipe_io_result read;
        const char* shown;
        bool stays_open;
        bool read_made;
    };
    const row rows[] = {
        {"reply", true, ok, ok, ok, "echo: hello", true, true},
        {"open fails", false, ok, ok, ok, "Pipe connection failed.", false, false},
        {"write fails", true, failed, ok, ok, "Write to pipe failed.", false, false},
        // A server that takes no request off the pipe: the write finds no
        // room, or the flush does not return, within the exchange's bound.
        {"write times out", true, timed_out, ok, ok, "Write to pipe failed.", false, false},
        {"flush times out", true, ok, timed_out, ok, "Read from pipe timed out.", false, false},
        // A flush's failure is the read's to meet, as the flush's result is
        // not the exchange's.
        {"flush fails", true, ok, failed, ok, "echo: hello", true, true},
        {"read fails", true, ok, ok, failed, "Read from pipe failed.", false, true},
        {"read times out", true, ok, ok, timed_out, "Read from pipe timed out.", false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        fake.connect_ok = r.connect_ok;
        fake.write_result = r.write;
        fake.flush_result = r.flush;
        fake.read_result = r.read;
        EXPECT_EQ(exchange("hello"), r.shown);
        EXPECT_EQ(server_pipe != invalid_pipe_handle, r.stays_open);
        EXPECT_EQ(fake.open_handles, r.stays_open ? 1 : 0) << "a failed connection must be closed";
        EXPECT_EQ(fake.reads, r.read_made ? 1 : 0);

        // Whatever happened, a healthy server is reached by the next exchange.
        fake.connect_ok = true;
        fake.write_result = fake.flush_result = fake.read_result = ok;
        EXPECT_EQ(exchange("again"), "echo: again");
        EXPECT_EQ(fake.connects, r.stays_open ? 1 : 2);
    }
}

TEST_F(link_test, connection_is_kept_across_exchanges_and_closed_once_at_exit)
{
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(exchange("x"), "echo: x");
    }
    EXPECT_EQ(fake.connects, 1);
    close_server_pipe();
    EXPECT_EQ(fake.closes, 1);
}

TEST_F(link_test, stop_without_any_exchange_closes_nothing)
{
    close_server_pipe();
    EXPECT_EQ(fake.closes, 0);
}

TEST_F(link_test, missing_server_is_tried_again_on_every_exchange)
{
    fake.connect_ok = false;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(exchange("x"), "Pipe connection failed.");
        EXPECT_EQ(fake.connects, i);
    }
}

TEST_F(link_test, request_goes_without_its_terminator_and_the_read_takes_at_most_511_bytes)
{
    EXPECT_EQ(exchange(""), "echo: ");
    EXPECT_EQ(fake.last_request, std::string());
    EXPECT_EQ(exchange("abc"), "echo: abc");
    EXPECT_EQ(fake.last_request, "abc");
    EXPECT_EQ(fake.last_read_limit, 511U);
}

// The write, the flush and the read share one bound of 30 s from the start
// of the write: what one step took is gone from the next one's time, so
// that a server which holds each step for most of 30 s cannot hold the
// exchange for 90.
TEST_F(link_test, the_write_the_flush_and_the_read_keep_one_bound)
{
    fake.write_delay_ms = 150;
    fake.flush_delay_ms = 150;
    EXPECT_EQ(exchange("abc"), "echo: abc");
    EXPECT_EQ(fake.last_write_timeout_ms, 30000);
    EXPECT_LE(fake.last_flush_timeout_ms, 30000 - 150);
    EXPECT_GE(fake.last_flush_timeout_ms, 30000 - 150 - 2000);
    EXPECT_LE(fake.last_timeout_ms, 30000 - 300);
    EXPECT_GE(fake.last_timeout_ms, 30000 - 300 - 2000);

    // Each exchange has a bound of its own.
    fake.write_delay_ms = fake.flush_delay_ms = 0;
    EXPECT_EQ(exchange("def"), "echo: def");
    EXPECT_GE(fake.last_timeout_ms, 30000 - 2000);
}

TEST_F(link_test, reply_shapes)
{
    struct row {
        std::string sent;
        std::string shown;
    };
    const row rows[] = {
        {"", ""},
        {std::string(511, 'r'), std::string(511, 'r')},
        {std::string(600, 's'), std::string(511, 's')},
        {std::string("before\0after", 12), "before"},
    };
    fake.echo = false;
    for (const row& r : rows) {
        fake.fixed_reply = r.sent;
        EXPECT_EQ(exchange("q"), r.shown);
        EXPECT_NE(server_pipe, invalid_pipe_handle);
    }
}

TEST_F(link_test, an_unasked_message_is_never_taken_for_a_reply)
{
    EXPECT_EQ(exchange("one"), "echo: one");
    fake.unasked = {"extra answer to one", ""};
    EXPECT_EQ(exchange("two"), "echo: two");
    EXPECT_EQ(exchange("three"), "echo: three");
    EXPECT_EQ(fake.connects, 1);
}

// A server whose unasked messages outlast the drain's bound would have one
// of them taken for the reply: its connection is closed before the request
// is written, and the next exchange starts afresh.
TEST_F(link_test, a_server_that_keeps_sending_loses_the_connection_before_the_request)
{
    EXPECT_EQ(exchange("one"), "echo: one");
    fake.keeps_sending = true;
    std::string reply;
    const std::string said = console_during([&] { reply = exchange("two"); });
    EXPECT_EQ(reply, "Write to pipe failed.");
    EXPECT_EQ(server_pipe, invalid_pipe_handle);
    EXPECT_EQ(fake.open_handles, 0);
    EXPECT_EQ(fake.writes, 1) << "the request was written";
    EXPECT_EQ(said,
              "kzr2-client: Write to pipe failed: the server kept sending messages that were not asked for "
              "(more than 256, or for 1000 ms); the connection is closed unwritten\n");
    fake.keeps_sending = false;
    EXPECT_EQ(exchange("three"), "echo: three");
    EXPECT_EQ(fake.connects, 2);
}

TEST_F(link_test, concurrent_exchanges_never_get_each_others_replies)
{
    fake.read_delay_ms = 2;
    std::vector<std::string> shown(16);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        threads.emplace_back([&shown, i] {
            for (int round = 0; round < 5; ++round) {
                const std::string request = "request " + std::to_string(i) + "." + std::to_string(round);
                char reply[reply_buffer_size] = {};
                send_to_server(request.c_str(), reply);
                if (reply != "echo: " + request) {
                    shown[i] = reply;
                    return;
                }
            }
            shown[i] = "ok";
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (const std::string& s : shown) {
        EXPECT_EQ(s, "ok");
    }
    EXPECT_EQ(fake.connects, 1);
}

// Each kind of cause behind "Pipe connection failed." has its line on the
// console, said once until a submission is answered: a team that breaks and
// fixes its server sees every kind, however many come before a success.
TEST_F(link_test, a_refused_connection_says_why_once_per_kind_of_cause)
{
    const struct {
        pipe_refusal_cause cause;
        const char* name;
    } causes[] = {
        {pipe_refusal_cause::no_server, "no server"},
        {pipe_refusal_cause::wrong_type, "not a pipe of the server's type"},
        {pipe_refusal_cause::untrusted_peer, "untrusted server"},
        {pipe_refusal_cause::busy, "server busy"},
        {pipe_refusal_cause::access_denied, "access denied"},
        {pipe_refusal_cause::other, "error"},
    };
    std::string expected;
    const std::string said = console_during([&] {
        for (const auto& c : causes) {
            fake.connect_ok = false;
            fake.refusal_cause = c.cause;
            fake.refusal_detail = std::string("what was seen for ") + c.name;
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(exchange("hello"), "Pipe connection failed.");
            }
            expected += std::string("kzr2-client: Pipe connection failed, ") + c.name +
                        ": what was seen for " + c.name + "\n";
        }
        // A kind already said, seen otherwise (another squatter, say), is
        // not news until a submission has been answered.
        fake.refusal_cause = pipe_refusal_cause::untrusted_peer;
        fake.refusal_detail = "another squatter";
        EXPECT_EQ(exchange("hello"), "Pipe connection failed.");
        fake.connect_ok = true;
        EXPECT_EQ(exchange("hello"), "echo: hello");
        close_server_pipe();
        server_pipe = invalid_pipe_handle;
        fake.connect_ok = false;
        EXPECT_EQ(exchange("hello"), "Pipe connection failed.");
        expected += "kzr2-client: Pipe connection failed, untrusted server: another squatter\n";
    });
    EXPECT_EQ(said, expected);
}

// A server that takes each new connection and closes it unread fails every
// submission after a connection that succeeded: only an answer counts as a
// success, so its cause is said once, not once a submission.
TEST_F(link_test, a_cause_that_follows_every_connection_is_said_once_until_an_answer)
{
    const std::string said = console_during([this] {
        fake.read_result = pipe_io_result::failed;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(exchange("hello"), "Read from pipe failed.");
        }
        fake.read_result = pipe_io_result::ok;
        EXPECT_EQ(exchange("hello"), "echo: hello");
        fake.read_result = pipe_io_result::failed;
        EXPECT_EQ(exchange("hello"), "Read from pipe failed.");
    });
    EXPECT_EQ(said, "kzr2-client: Read from pipe failed: scripted failure on a connection opened now\n"
                    "kzr2-client: Read from pipe failed: scripted failure on a connection kept\n");
    EXPECT_EQ(fake.connects, 4);
}

// Where the page's text already names the failure, the console adds the
// platform's error, or the bound of the time-out. The platform is told
// whether the connection was opened for the exchange that failed: only then
// can a server that closed it unread be one that does not serve this user.
TEST_F(link_test, a_failed_exchange_adds_the_platforms_error_on_the_console)
{
    constexpr pipe_io_result ok = pipe_io_result::ok;
    const struct {
        const char* name;
        bool kept; // an exchange on the connection succeeded first
        pipe_io_result write;
        pipe_io_result flush;
        pipe_io_result read;
        const char* said;
    } rows[] = {
        {"write fails", false, pipe_io_result::failed, ok, ok,
         "kzr2-client: Write to pipe failed: scripted failure on a connection opened now\n"},
        {"write fails later", true, pipe_io_result::failed, ok, ok,
         "kzr2-client: Write to pipe failed: scripted failure on a connection kept\n"},
        {"write times out", true, pipe_io_result::timed_out, ok, ok,
         "kzr2-client: Write to pipe failed: timed out after 30 s, as the server takes no requests off the "
         "pipe and it is full; the connection is closed, so a reply to an earlier request is never shown for "
         "a later one\n"},
        {"flush times out", false, ok, pipe_io_result::timed_out, ok,
         "kzr2-client: Read from pipe timed out: the server took no request off the pipe within 30 s; the "
         "connection is closed, so a late reply is never shown\n"},
        {"read fails", false, ok, ok, pipe_io_result::failed,
         "kzr2-client: Read from pipe failed: scripted failure on a connection opened now\n"},
        {"read fails later", true, ok, ok, pipe_io_result::failed,
         "kzr2-client: Read from pipe failed: scripted failure on a connection kept\n"},
        {"read times out", false, ok, ok, pipe_io_result::timed_out,
         "kzr2-client: Read from pipe timed out: no reply within 30 s; the connection is closed, so a late "
         "one is never shown\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        if (r.kept) {
            EXPECT_EQ(exchange("first"), "echo: first");
        }
        fake.write_result = r.write;
        fake.flush_result = r.flush;
        fake.read_result = r.read;
        const std::string said = console_during([this] { exchange("hello"); });
        EXPECT_EQ(said, r.said);
    }
}

} // namespace
