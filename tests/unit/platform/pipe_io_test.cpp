// The exchange over a pipe, for real: messages keep their bounds, what
// waits unasked is dropped, and every step ends at its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "console/refusal_text.h"
#include "platform/pipe.h"
#include "tests/unit/platform/support.h"

namespace {

TEST(pipe_io_test, messages_keep_their_bounds_and_an_overlong_one_loses_its_tail)
{
    pipe_pair p("bounds");
    ASSERT_NE(p.server, invalid_pipe_handle);
    const std::string longer(700, 'L');
    ASSERT_EQ(pipe_write(p.server, longer.data(), longer.size(), 5000), pipe_io_result::ok);
    ASSERT_EQ(pipe_write(p.server, "next", 4, 5000), pipe_io_result::ok);
    EXPECT_EQ(read_message(p.client, 511, pipe_io_result::ok), std::string(511, 'L'));
    EXPECT_EQ(read_message(p.client, 511, pipe_io_result::ok), "next");
}

TEST(pipe_io_test, empty_message_is_not_the_end_of_the_connection)
{
    pipe_pair p("empty");
    ASSERT_EQ(pipe_write(p.client, "", 0, 5000), pipe_io_result::ok);
    EXPECT_EQ(read_message(p.server, 511, pipe_io_result::ok), "");
    ASSERT_EQ(pipe_write(p.server, "", 0, 5000), pipe_io_result::ok);
    EXPECT_EQ(read_message(p.client, 511, pipe_io_result::ok), "");

    pipe_close(p.server);
    p.server = invalid_pipe_handle;
    read_message(p.client, 511, pipe_io_result::failed);
}

TEST(pipe_io_test, discarding_drops_what_waits_and_keeps_what_comes_later)
{
    pipe_pair p("discard");
    EXPECT_TRUE(pipe_discard_pending(p.client)); // nothing waiting: returns at once
    for (const char* unasked : {"one", "", "three"}) {
        ASSERT_EQ(pipe_write(p.server, unasked, std::strlen(unasked), 5000), pipe_io_result::ok);
    }
    EXPECT_TRUE(pipe_discard_pending(p.client));
    ASSERT_EQ(pipe_write(p.server, "asked", 5, 5000), pipe_io_result::ok);
    EXPECT_EQ(read_message(p.client, 511, pipe_io_result::ok), "asked");

    pipe_close(p.server);
    p.server = invalid_pipe_handle;
    EXPECT_TRUE(pipe_discard_pending(p.client)); // the end of the connection is left for the read
    read_message(p.client, 511, pipe_io_result::failed);
}

// A peer that keeps sending holds the drain only up to its bound; then the
// drain says so, as the connection is of no use any more. Within the bound
// everything is dropped and the next message is the asked one.
TEST(pipe_io_test, discarding_gives_up_on_a_peer_that_keeps_sending)
{
    struct row {
        const char* name;
        int waiting; // messages there before the drain; -1: as many as fit
        bool keeps_sending;
        bool all_dropped;
    };
    const row rows[] = {
        {"as many as the bound", discard_limit_messages, false, true},
        {"one more than the bound", discard_limit_messages + 1, false, false},
        {"a flood that goes on", -1, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        pipe_pair p("flood");
        const int server = static_cast<int>(p.server);
        // Room for more messages than the bound, so that the flood is there
        // before the drain begins whatever the threads' timing; a blocked
        // send gives up now and then, so that the sender can be stopped.
        const int room = 8 << 20;
        setsockopt(server, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        setsockopt(server, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room); // root only
        const timeval patience{0, 100000};
        setsockopt(server, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        int queued = 0;
        while (queued != r.waiting && send(server, "u", 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
            ++queued;
        }
        if (r.waiting >= 0) {
            ASSERT_EQ(queued, r.waiting);
        } else {
            ASSERT_GT(queued, discard_limit_messages) << "no room for a flood here";
        }
        // The sender stops by itself after a while, so that a drain without
        // a bound fails the test rather than hanging it.
        std::atomic<bool> drained{false};
        std::thread sender;
        if (r.keeps_sending) {
            sender = std::thread([server, &drained] {
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!drained && std::chrono::steady_clock::now() < give_up) {
                    if (send(server, "u", 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
                        break;
                    }
                }
            });
        }
        const auto start = std::chrono::steady_clock::now();
        const bool all_dropped = pipe_discard_pending(p.client);
        const auto took_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        drained = true;
        if (sender.joinable()) {
            sender.join();
        }
        EXPECT_EQ(all_dropped, r.all_dropped);
        EXPECT_LT(took_ms, discard_limit_ms + 2000);
        if (all_dropped) {
            ASSERT_EQ(pipe_write(p.server, "asked", 5, 5000), pipe_io_result::ok);
            EXPECT_EQ(read_message(p.client, 511, pipe_io_result::ok), "asked");
        }
    }
}

TEST(pipe_io_test, write_to_a_closed_peer_fails_without_ending_the_process)
{
    pipe_pair p("closed");
    pipe_close(p.server);
    p.server = invalid_pipe_handle;
    EXPECT_EQ(pipe_write(p.client, "x", 1, 5000), pipe_io_result::failed);
    EXPECT_EQ(pipe_write(p.client, "x", 1, 5000), pipe_io_result::failed);
}

void ignore_signal(int) {}

// A peer that takes no request off the pipe fills its queue (255-byte
// requests, the longest the page sends), and the next write then waits for
// room: it must end at its bound, having sent nothing, as a message is
// queued whole or not at all; signals meanwhile neither end the wait early
// nor start its time afresh. Room made before the bound lets the write
// through. The peer takes everything after 3 s whatever the row, so that
// a write without a bound fails the test rather than hanging it.
TEST(pipe_io_test, a_write_to_a_peer_that_takes_nothing_ends_at_its_bound)
{
    struct row {
        const char* name;
        int taken_after_ms;
        bool signalled; // a signal every 20 ms while the write waits
        int bound_ms;
        pipe_io_result result;
    };
    const row rows[] = {
        {"never taken", 3000, false, 200, pipe_io_result::timed_out},
        {"never taken, signals meanwhile", 3000, true, 200, pipe_io_result::timed_out},
        {"taken before the bound", 100, false, 2500, pipe_io_result::ok},
    };
    struct sigaction action {};
    action.sa_handler = ignore_signal; // no SA_RESTART: the wait meets EINTR
    struct sigaction before {};
    sigaction(SIGUSR1, &action, &before);
    const std::string request(255, 'q');
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        pipe_pair p("full");
        int queued = 0;
        const int client = static_cast<int>(p.client);
        while (send(client, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request.size())) {
            ASSERT_LT(++queued, 100000) << "the queue never filled";
        }
        ASSERT_GT(queued, 0);

        std::atomic<bool> written{false};
        std::thread taker([&p, &r, &written, &request, queued] {
            const auto start = std::chrono::steady_clock::now();
            while (!written &&
                   std::chrono::steady_clock::now() - start < std::chrono::milliseconds(r.taken_after_ms)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            for (int i = 0; i < queued; ++i) {
                EXPECT_EQ(read_message(p.server, 511, pipe_io_result::ok), request);
            }
        });
        const pthread_t writer = pthread_self();
        std::thread signaller([&r, &written, writer] {
            while (r.signalled && !written) {
                pthread_kill(writer, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        const pipe_io_result result = pipe_write(p.client, "last", 4, r.bound_ms);
        const auto took = std::chrono::steady_clock::now() - start;
        written = true;
        signaller.join();
        taker.join();

        EXPECT_EQ(result, r.result);
        EXPECT_LT(took, std::chrono::milliseconds(r.bound_ms + 1000)) << "the write outlasted its bound";
        if (r.result == pipe_io_result::timed_out) {
            // Less a little: the platform's clock counts whole milliseconds.
            EXPECT_GE(took, std::chrono::milliseconds(r.bound_ms - 5)) << "the write ended before its bound";
            read_message(p.server, 511, pipe_io_result::timed_out, 100); // nothing of it was sent
        } else {
            EXPECT_EQ(read_message(p.server, 511, pipe_io_result::ok), "last");
        }
    }
    sigaction(SIGUSR1, &before, nullptr);
}

TEST(pipe_io_test, silent_peer_times_out)
{
    pipe_pair p("silent");
    const auto start = std::chrono::steady_clock::now();
    read_message(p.client, 511, pipe_io_result::timed_out, 100);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

// A server that closes a connection unread, as one does for a user that it
// does not serve, is told from one that read the request and then closed;
// and only on a connection opened for the exchange is it named as such.
TEST(pipe_io_test, a_server_that_closed_the_connection_unread_is_told_from_one_that_read)
{
    const std::string refused =
        "the server closed the connection before reading: it does not serve uid " + std::to_string(geteuid());
    const std::string empty_unanswered =
        "the server closed the connection without a reply to an empty request: it does not serve uid " +
        std::to_string(geteuid()) + ", or it takes an empty request for the end of the connection";
    const struct {
        const char* what;
        const char* request;
        bool server_reads;       // the server takes the request before it closes
        bool close_before_write; // the server closes before the client writes
        bool opened_now;
        bool named;
        const char* said;
    } cases[] = {
        {"closed with the request unread", "hello", false, false, true, true, refused.c_str()},
        {"closed before the request came", "hello", false, true, true, true, refused.c_str()},
        {"closed unread on a kept connection", "hello", false, false, false, false,
         "Connection reset by peer (ECONNRESET)"},
        {"read, then closed", "hello", true, false, true, false, "the server closed the connection"},
        // An empty message closed unread gives no reset: both causes are named.
        {"an empty request closed unread", "", false, false, true, false, empty_unanswered.c_str()},
        {"an empty request read, then closed", "", true, false, true, false, empty_unanswered.c_str()},
        {"an empty request on a kept connection", "", false, false, false, false,
         "the server closed the connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pipe_pair p("unread");
        ASSERT_NE(p.server, invalid_pipe_handle);
        if (c.close_before_write) {
            pipe_close(p.server);
            p.server = invalid_pipe_handle;
        }
        const bool written =
            pipe_write(p.client, c.request, std::strlen(c.request), 5000) == pipe_io_result::ok;
        EXPECT_NE(written, c.close_before_write);
        if (written) {
            if (c.server_reads) {
                EXPECT_EQ(read_message(p.server, 511, pipe_io_result::ok), c.request);
            }
            pipe_close(p.server);
            p.server = invalid_pipe_handle;
            read_message(p.client, 511, pipe_io_result::failed);
        }
        char text[256] = {};
        EXPECT_EQ(word_pipe_failure(pipe_last_failure(c.opened_now), text, sizeof text), c.named);
        EXPECT_STREQ(text, c.said);
    }
}

} // namespace
