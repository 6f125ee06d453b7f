// The platform layer's pipe and mutexes, for real, under names of the test's
// own so that a running client or server is not disturbed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/console.h"
#include "platform/loopback.h"
#include "platform/mutex.h"
#include "platform/pipe.h"
#include "platform/pipe_server.h"
#include "platform/posix/loopback_tables.h"
#include "platform/process.h"
#include "platform/trust.h"

namespace {

constexpr uid_t nobody = 65534;

std::string unique(const char* prefix, const char* what)
{
    return std::string(prefix) + "kzr2-test-" + what + "-" + std::to_string(getpid());
}

// The file that stands for a mutex of the test's own.
std::string mutex_file(const std::string& name) { return "/dev/shm/" + name.substr(7) + ".lock"; }

// A listening pipe and one connection to it, from both ends.
struct pipe_pair {
    pipe_handle listener = invalid_pipe_handle;
    pipe_handle client = invalid_pipe_handle;
    pipe_handle server = invalid_pipe_handle;

    explicit pipe_pair(const char* what)
    {
        const std::string path = unique("\\\\.\\pipe\\", what);
        listener = pipe_listen(path.c_str());
        pipe_refusal why{};
        client = pipe_connect(path.c_str(), &why);
        EXPECT_EQ(why.cause, pipe_refusal_cause::none) << why.detail;
        server = pipe_accept(listener);
    }
    ~pipe_pair()
    {
        for (pipe_handle h : {client, server, listener}) {
            if (h != invalid_pipe_handle) {
                pipe_close(h);
            }
        }
    }
};

std::string read_message(pipe_handle pipe, std::size_t limit, pipe_io_result expected, int timeout_ms = 5000)
{
    char buffer[1024] = {};
    std::size_t count = 99;
    EXPECT_EQ(pipe_read(pipe, buffer, limit, &count, timeout_ms), expected);
    return std::string(buffer, count);
}

TEST(pipe_test, messages_keep_their_bounds_and_an_overlong_one_loses_its_tail)
{
    pipe_pair p("bounds");
    ASSERT_NE(p.server, invalid_pipe_handle);
    const std::string longer(700, 'L');
    ASSERT_EQ(pipe_write(p.server, longer.data(), longer.size(), 5000), pipe_io_result::ok);
    ASSERT_EQ(pipe_write(p.server, "next", 4, 5000), pipe_io_result::ok);
    EXPECT_EQ(read_message(p.client, 511, pipe_io_result::ok), std::string(511, 'L'));
    EXPECT_EQ(read_message(p.client, 511, pipe_io_result::ok), "next");
}

TEST(pipe_test, empty_message_is_not_the_end_of_the_connection)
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

TEST(pipe_test, discarding_drops_what_waits_and_keeps_what_comes_later)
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
TEST(pipe_test, discarding_gives_up_on_a_peer_that_keeps_sending)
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

TEST(pipe_test, write_to_a_closed_peer_fails_without_ending_the_process)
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
TEST(pipe_test, a_write_to_a_peer_that_takes_nothing_ends_at_its_bound)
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

TEST(pipe_test, silent_peer_times_out)
{
    pipe_pair p("silent");
    const auto start = std::chrono::steady_clock::now();
    read_message(p.client, 511, pipe_io_result::timed_out, 100);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(pipe_test, missing_or_malformed_pipes_do_not_connect)
{
    const std::string missing = unique("\\\\.\\pipe\\", "missing");
    const struct {
        const char* path;
        pipe_refusal_cause cause;
    } cases[] = {
        {missing.c_str(), pipe_refusal_cause::no_server},
        {"KZR-2", pipe_refusal_cause::other},
        {"\\\\.\\pipe\\", pipe_refusal_cause::other},
        {"/tmp/KZR-2", pipe_refusal_cause::other},
        {"", pipe_refusal_cause::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        pipe_refusal why{};
        EXPECT_EQ(pipe_connect(c.path, &why), invalid_pipe_handle);
        EXPECT_EQ(why.cause, c.cause) << why.detail;
        EXPECT_NE(why.detail[0], '\0');
        EXPECT_EQ(pipe_connect(c.path, nullptr), invalid_pipe_handle);
    }
}

// What may stand at a pipe's name instead of a server that the client
// speaks with, made by a child process (as user, when not -1) that holds it
// until it is killed.
enum class squatter {
    stream_listener,
    datagram_socket,
    seqpacket_listener,
    full_seqpacket_listener, // its backlog taken by a connection it never accepts
    bound_seqpacket,         // bound, never listening
    bound_stream,
};

pid_t start_squatter(const std::string& path, squatter kind, int user)
{
    int ready[2] = {};
    if (pipe(ready) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);
        close(ready[0]);
        if (user >= 0 && (setgid(static_cast<gid_t>(user)) != 0 || setuid(static_cast<uid_t>(user)) != 0)) {
            _exit(2);
        }
        const std::string name = path.substr(std::strlen("\\\\.\\pipe\\"));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        const int type = kind == squatter::stream_listener || kind == squatter::bound_stream ? SOCK_STREAM
                         : kind == squatter::datagram_socket                                 ? SOCK_DGRAM
                                                                                             : SOCK_SEQPACKET;
        const bool listens =
            type != SOCK_DGRAM && kind != squatter::bound_seqpacket && kind != squatter::bound_stream;
        const bool full = kind == squatter::full_seqpacket_listener;
        const int fd = socket(AF_UNIX, type, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            (listens && listen(fd, full ? 0 : 16) != 0)) {
            _exit(3);
        }
        // A backlog of 0 holds one connection: this one, never accepted.
        const int filler = full ? socket(AF_UNIX, SOCK_SEQPACKET, 0) : -1;
        if (full && connect(filler, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            _exit(3);
        }
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1) {
            _exit(4);
        }
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    const bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!started && child > 0) {
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

void stop_squatter(pid_t child)
{
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST(pipe_test, each_refusal_says_its_cause_what_was_seen_and_what_would_do)
{
    const bool root = getuid() == 0;
    const struct {
        const char* what;
        squatter kind;
        int user;
        pipe_refusal_cause cause;
        const char* said; // in the detail
    } cases[] = {
        {"stream", squatter::stream_listener, -1, pipe_refusal_cause::wrong_type,
         "but a stream socket (SOCK_STREAM) is there"},
        {"datagram", squatter::datagram_socket, -1, pipe_refusal_cause::wrong_type,
         "but a datagram socket (SOCK_DGRAM) is there"},
        {"nobody", squatter::seqpacket_listener, static_cast<int>(nobody), pipe_refusal_cause::untrusted_peer,
         "runs as nobody (uid 65534), a user the client does not trust; it trusts root (uid 0)"},
        {"full", squatter::full_seqpacket_listener, -1, pipe_refusal_cause::busy,
         "takes no more connections now (its backlog is full: Resource temporarily unavailable (EAGAIN))"},
        {"bound", squatter::bound_seqpacket, -1, pipe_refusal_cause::no_server,
         "(Connection refused (ECONNREFUSED)); a socket, seqpacket (SOCK_SEQPACKET), is bound there but does "
         "not listen; the KZR-2 Server listens there with SOCK_SEQPACKET"},
        {"bound-stream", squatter::bound_stream, -1, pipe_refusal_cause::no_server,
         "a socket, stream (SOCK_STREAM), is bound there but does not listen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.user >= 0 && !root) {
            continue; // only root can become another user
        }
        const std::string path = unique("\\\\.\\pipe\\", c.what);
        const pid_t child = start_squatter(path, c.kind, c.user);
        ASSERT_GT(child, 0);
        pipe_refusal why{};
        EXPECT_EQ(pipe_connect(path.c_str(), &why), invalid_pipe_handle);
        stop_squatter(child);
        EXPECT_EQ(why.cause, c.cause) << why.detail;
        EXPECT_NE(std::strstr(why.detail, c.said), nullptr) << why.detail;
    }
    pipe_refusal why{};
    const std::string gone = unique("\\\\.\\pipe\\", "gone");
    EXPECT_EQ(pipe_connect(gone.c_str(), &why), invalid_pipe_handle);
    EXPECT_EQ(why.cause, pipe_refusal_cause::no_server);
    EXPECT_NE(std::strstr(why.detail, "no server listens at the abstract socket @kzr2-test-gone-"), nullptr)
        << why.detail;
    EXPECT_NE(std::strstr(why.detail, "the KZR-2 Server is not running"), nullptr) << why.detail;
}

// The rule that pipe_connect applies, as a check of a server sees it.
TEST(pipe_test, peers_are_judged_by_the_one_rule)
{
    const std::string own = std::to_string(getuid());
    const struct {
        const char* identity;
        bool valid;
        bool trusted;
    } cases[] = {
        {"0", true, true},
        {own.c_str(), true, true},
        {"65534", true, getuid() == nobody},
        {"", false, false},
        {"root", false, false},
        {"-1", false, false},
        {"4294967296", false, false},
        {"12x", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        pipe_peer peer{};
        EXPECT_EQ(pipe_judge_peer(c.identity, &peer), c.valid);
        EXPECT_EQ(peer.trusted, c.trusted);
        if (c.valid) {
            EXPECT_STREQ(peer.identity, c.identity);
        }
    }
    pipe_peer peer{};
    ASSERT_TRUE(pipe_judge_peer("0", &peer));
    EXPECT_STREQ(peer.name, "root");

    pipe_pair p("judged");
    ASSERT_TRUE(pipe_peer_of(p.client, &peer));
    EXPECT_STREQ(peer.identity, own.c_str());
    EXPECT_TRUE(peer.trusted);
}

TEST(pipe_test, a_taken_name_cannot_be_served_twice)
{
    pipe_pair p("taken");
    const std::string path = unique("\\\\.\\pipe\\", "taken");
    EXPECT_EQ(pipe_listen(path.c_str()), invalid_pipe_handle);
}

// A server that closes a connection unread, as one does for a user that it
// does not serve, is told from one that read the request and then closed;
// and only on a connection opened for the exchange is it named as such.
TEST(pipe_test, a_server_that_closed_the_connection_unread_is_told_from_one_that_read)
{
    const std::string refused =
        "the server closed the connection before reading: it does not serve uid " + std::to_string(geteuid());
    const struct {
        const char* what;
        bool server_reads;       // the server takes the request before it closes
        bool close_before_write; // the server closes before the client writes
        bool opened_now;
        bool named;
        const char* said;
    } cases[] = {
        {"closed with the request unread", false, false, true, true, refused.c_str()},
        {"closed before the request came", false, true, true, true, refused.c_str()},
        {"closed unread on a kept connection", false, false, false, false,
         "Connection reset by peer (ECONNRESET)"},
        {"read, then closed", true, false, true, false, "the server closed the connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pipe_pair p("unread");
        ASSERT_NE(p.server, invalid_pipe_handle);
        if (c.close_before_write) {
            pipe_close(p.server);
            p.server = invalid_pipe_handle;
        }
        const bool written = pipe_write(p.client, "hello", 5, 5000) == pipe_io_result::ok;
        EXPECT_NE(written, c.close_before_write);
        if (written) {
            if (c.server_reads) {
                EXPECT_EQ(read_message(p.server, 511, pipe_io_result::ok), "hello");
            }
            pipe_close(p.server);
            p.server = invalid_pipe_handle;
            read_message(p.client, 511, pipe_io_result::failed);
        }
        char text[256] = {};
        EXPECT_EQ(pipe_last_error(text, sizeof text, c.opened_now), c.named);
        EXPECT_STREQ(text, c.said);
    }
}

// Runs body in a child process that has become user (unless it is -1), and
// gives its exit code; -1 when it did not end in time.
template <typename function> int exit_code_as(int user, function body)
{
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        if (user >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(user)) != 0 ||
                          setuid(static_cast<uid_t>(user)) != 0)) {
            _exit(99);
        }
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// A server run by a user serves that user and root; one run as root serves
// every user. The others' connections are closed unread.
TEST(pipe_test, a_server_serves_its_own_user_and_root_and_as_root_everyone)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can run servers and clients as other users";
    }
    constexpr int another_user = 1000;
    const struct {
        int server;
        int client;
        bool served;
    } cases[] = {
        {0, 0, true},
        {0, another_user, true},
        {0, static_cast<int>(nobody), true},
        {another_user, another_user, true},
        {another_user, 0, true},
        {another_user, static_cast<int>(nobody), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("server uid " + std::to_string(c.server) + ", client uid " + std::to_string(c.client));
        const std::string path = unique("\\\\.\\pipe\\", "served");
        int ready[2] = {};
        ASSERT_EQ(pipe(ready), 0);
        const pid_t server = fork();
        if (server == 0) {
            alarm(20);
            close(ready[0]);
            if (c.server != 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(c.server)) != 0 ||
                                  setuid(static_cast<uid_t>(c.server)) != 0)) {
                _exit(2);
            }
            const pipe_handle listener = pipe_listen(path.c_str());
            const char byte = 1;
            if (listener == invalid_pipe_handle || write(ready[1], &byte, 1) != 1) {
                _exit(3);
            }
            for (;;) {
                const pipe_handle connection = pipe_accept(listener);
                if (connection == invalid_pipe_handle ||
                    pipe_write(connection, "served", 6, -1) != pipe_io_result::ok) {
                    _exit(4);
                }
            }
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        // A connection of the client's user, made as the client makes it but
        // without its judgement of the server: 0 when it was answered.
        const int outcome = exit_code_as(c.client, [&path] {
            const std::string name = path.substr(std::strlen("\\\\.\\pipe\\"));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + 1, name.data(), name.size());
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
            char reply[16] = {};
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
                return 2;
            }
            return recv(fd, reply, sizeof reply, 0) == 6 && std::memcmp(reply, "served", 6) == 0 ? 0 : 1;
        });
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        EXPECT_EQ(outcome, c.served ? 0 : 1);
    }
}

TEST(mutex_test, exists_exactly_while_held)
{
    const std::string name = unique("Global\\", "mutex");
    EXPECT_EQ(mutex_open(name.c_str()), null_mutex_handle);

    const mutex_handle first = mutex_create(name.c_str());
    ASSERT_NE(first, null_mutex_handle);
    const mutex_handle second = mutex_create(name.c_str()); // another client's
    ASSERT_NE(second, null_mutex_handle);

    const mutex_handle probe = mutex_open(name.c_str());
    EXPECT_NE(probe, null_mutex_handle);
    mutex_close(probe);

    mutex_close(first);
    const mutex_handle still = mutex_open(name.c_str());
    EXPECT_NE(still, null_mutex_handle);
    mutex_close(still);

    mutex_close(second);
    EXPECT_EQ(mutex_open(name.c_str()), null_mutex_handle) << "the last holder's close ends it";
    unlink(mutex_file(name).c_str());
}

// A file opened and locked apart from the layer, as another process would.
int lock_file(const std::string& path, int operation)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, operation | LOCK_NB), 0);
    return fd;
}

TEST(mutex_test, a_link_at_the_path_is_never_followed)
{
    // The link leads to a file that is held, as a mutex would be: followed,
    // it would look like a running server, and the client's hold would land
    // on a file of someone else's choosing.
    const std::string name = unique("Global\\", "link");
    const std::string target = mutex_file(unique("Global\\", "link-target"));
    const int holder = lock_file(target, LOCK_SH);
    ASSERT_EQ(symlink(target.c_str(), mutex_file(name).c_str()), 0);

    EXPECT_EQ(mutex_open(name.c_str()), null_mutex_handle);
    EXPECT_EQ(mutex_create(name.c_str()), null_mutex_handle);
    close(holder);
    const int probe = lock_file(target, LOCK_EX);
    close(probe);
    unlink(mutex_file(name).c_str());
    unlink(target.c_str());
}

// Runs check in a child process, so that a hang ends as a failure instead
// of a stuck test. True when the child finished in time and check held.
template <typename function> bool holds_in_time(function check)
{
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(mutex_test, a_fifo_or_a_folder_at_the_path_is_no_mutex_and_never_blocks)
{
    const std::string fifo = unique("Global\\", "fifo");
    const std::string folder = unique("Global\\", "folder");
    ASSERT_EQ(mkfifo(mutex_file(fifo).c_str(), 0644), 0);
    ASSERT_EQ(mkdir(mutex_file(folder).c_str(), 0755), 0);
    for (const std::string& name : {fifo, folder}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(holds_in_time([&name] {
            return mutex_open(name.c_str()) == null_mutex_handle &&
                   mutex_create(name.c_str()) == null_mutex_handle;
        }));
    }
    unlink(mutex_file(fifo).c_str());
    rmdir(mutex_file(folder).c_str());
}

TEST(mutex_test, an_exclusive_lock_held_for_good_means_the_mutex_exists_but_cannot_be_held)
{
    const std::string name = unique("Global\\", "exclusive");
    const int squatter = lock_file(mutex_file(name), LOCK_EX);
    EXPECT_TRUE(holds_in_time([&name] {
        const mutex_handle found = mutex_open(name.c_str());
        return found != null_mutex_handle && mutex_create(name.c_str()) == null_mutex_handle;
    }));
    close(squatter);
    unlink(mutex_file(name).c_str());
}

TEST(mutex_test, a_momentary_probe_does_not_fail_a_hold)
{
    const std::string name = unique("Global\\", "probed");
    const int probe = lock_file(mutex_file(name), LOCK_EX);
    std::thread release([probe] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        close(probe);
    });
    const mutex_handle held = mutex_create(name.c_str());
    release.join();
    EXPECT_NE(held, null_mutex_handle);
    const mutex_handle found = mutex_open(name.c_str());
    EXPECT_NE(found, null_mutex_handle);
    for (mutex_handle h : {held, found}) {
        if (h != null_mutex_handle) {
            mutex_close(h);
        }
    }
    unlink(mutex_file(name).c_str());
}

// Where there is no mutex, the test says what stood in its place: the
// client names it beside the warning, and the checker fixes it.
TEST(mutex_test, an_absent_mutex_says_what_stood_in_its_place)
{
    const struct {
        const char* what;
        std::function<int(const std::string&)> make; // gives a descriptor to close at the end, or -1
        int user;                                    // who asks: -1 for this process's user
        bool exists;
        mutex_absence_cause cause;
        const char* said; // in the detail, after the path
    } cases[] = {
        {"nothing", [](const std::string&) { return -1; }, -1, false, mutex_absence_cause::not_found, ""},
        {"a file that nobody holds",
         [](const std::string& path) {
             close(open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
             return -1;
         },
         -1, false, mutex_absence_cause::not_found, " is there, but no process holds a lock on it"},
        {"a held file", [](const std::string& path) { return lock_file(path, LOCK_SH); }, -1, true,
         mutex_absence_cause::none, nullptr},
        {"a FIFO",
         [](const std::string& path) {
             mkfifo(path.c_str(), 0644);
             return -1;
         },
         -1, false, mutex_absence_cause::other_kind, " is a FIFO, not a regular file"},
        {"a folder",
         [](const std::string& path) {
             mkdir(path.c_str(), 0755);
             return -1;
         },
         -1, false, mutex_absence_cause::other_kind, " is a folder, not a regular file"},
        {"a link",
         [](const std::string& path) {
             symlink("/dev/null", path.c_str());
             return -1;
         },
         -1, false, mutex_absence_cause::other_kind, " is a symbolic link, not a regular file"},
        {"a held file of mode 0600, asked by another user",
         [](const std::string& path) {
             const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
             fchmod(fd, 0600);
             flock(fd, LOCK_SH);
             return fd;
         },
         static_cast<int>(nobody), false, mutex_absence_cause::no_access,
         ", a file of root (uid 0) with mode 0600 (Permission denied (EACCES))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.user >= 0 && geteuid() != 0) {
            continue; // only root can ask as another user
        }
        const std::string name = unique("Global\\", "absent");
        const std::string path = mutex_file(name);
        const int held = c.make(path);
        // Asked in a child, as another user where the case says so; the
        // cause comes back as its exit code, the detail through a pipe.
        int detail_pipe[2] = {};
        ASSERT_EQ(pipe(detail_pipe), 0);
        const int code = exit_code_as(c.user, [&name, &detail_pipe] {
            mutex_absence why{};
            const bool exists = mutex_exists_why(name.c_str(), &why);
            const ssize_t written = write(detail_pipe[1], why.detail, std::strlen(why.detail));
            return written < 0 ? 98 : (exists ? 50 : 0) + static_cast<int>(why.cause);
        });
        close(detail_pipe[1]);
        char detail[mutex_absence_detail_size] = {};
        const ssize_t length = read(detail_pipe[0], detail, sizeof detail - 1);
        close(detail_pipe[0]);
        EXPECT_EQ(code, (c.exists ? 50 : 0) + static_cast<int>(c.cause)) << detail;
        if (c.said == nullptr) {
            EXPECT_EQ(length, 0) << detail;
        } else if (c.cause == mutex_absence_cause::no_access) {
            EXPECT_EQ(std::string(detail), "this user may not open " + path + c.said);
        } else if (std::strlen(c.said) == 0) {
            EXPECT_EQ(std::string(detail), "there is no " + path);
        } else {
            EXPECT_EQ(std::string(detail), path + c.said);
        }
        if (c.user < 0) {
            EXPECT_EQ(mutex_exists(name.c_str()), c.exists) << "the same answer as mutex_exists_why's";
        }
        if (held >= 0) {
            close(held);
        }
        unlink(path.c_str());
        rmdir(path.c_str());
    }
}

TEST(mutex_test, malformed_names_are_refused)
{
    const char* names[] = {"KZR-2 Client", "Global\\", "Global\\a/b", "Local\\x"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mutex_create(name), null_mutex_handle);
        EXPECT_EQ(mutex_open(name), null_mutex_handle);
    }
}

// A TCP listener on 127.0.0.1 at a port the kernel picks; gives its port.
int listen_on_loopback(int* listener)
{
    *listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (*listener < 0 || bind(*listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(*listener, 8) != 0 ||
        getsockname(*listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

// The stop's wake-ups must never hold a worker of the page server: the
// accepted connection has to end at once, without a byte.
TEST(touch_test, a_touch_is_a_connection_that_ends_at_once_without_a_byte)
{
    int listener = -1;
    const int port = listen_on_loopback(&listener);
    ASSERT_GT(port, 0);
    EXPECT_TRUE(touch_loopback_port(port, 1000));

    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const timeval bound{5, 0}; // a held connection fails the test instead of hanging it
    setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char byte = 0;
    EXPECT_EQ(recv(accepted, &byte, 1, 0), 0) << "end of input, not a byte or a wait";
    close(accepted);
    close(listener);
}

TEST(touch_test, nothing_listening_is_no_connection)
{
    int listener = -1;
    const int port = listen_on_loopback(&listener);
    ASSERT_GT(port, 0);
    close(listener);
    EXPECT_FALSE(touch_loopback_port(port, 1000));
}

// --- the loopback addresses ---------------------------------------------------

// Not a real family: an IPv6 socket that takes IPv4 too, on the IPv4
// loopback address as IPv6 writes it ([::ffff:127.0.0.1]).
constexpr int mapped_family = AF_MAX + 1;

// An IPv4 or IPv6 loopback address with a port.
struct loopback_address {
    sockaddr_storage storage{};
    socklen_t size = 0;
    bool dual_stack = false;

    loopback_address(int family, int port, bool any = false)
    {
        if (family == AF_INET6 || family == mapped_family) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<std::uint16_t>(port));
            in6->sin6_addr = any ? in6addr_any : in6addr_loopback;
            if (family == mapped_family) {
                dual_stack = true;
                in6->sin6_addr = in6addr_any;
                in6->sin6_addr.s6_addr[10] = 0xff;
                in6->sin6_addr.s6_addr[11] = 0xff;
                in6->sin6_addr.s6_addr[12] = 127;
                in6->sin6_addr.s6_addr[15] = 1;
            }
            size = sizeof *in6;
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
            in4->sin_family = AF_INET;
            in4->sin_port = htons(static_cast<std::uint16_t>(port));
            in4->sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
            size = sizeof *in4;
        }
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// A TCP socket with the given SOL_SOCKET options on, bound to address; -1
// when the bind fails.
int bound_socket(const loopback_address& address, std::vector<int> options)
{
    const int fd = socket(address.get()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (address.get()->sa_family == AF_INET6 && !address.dual_stack) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    for (const int option : options) {
        setsockopt(fd, SOL_SOCKET, option, &on, sizeof on);
    }
    if (bind(fd, address.get(), address.size) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A port of the family's loopback address that nothing uses at the moment.
int free_port(int family)
{
    const int fd = bound_socket(loopback_address(family, 0), {});
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    close(fd);
    return family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

// A connection whose local end is the loopback address at port: a socket
// bound there with options, connected to a listener of its own. Gives the
// three sockets; close_first says which end closes first, and the one that
// does is left in TIME_WAIT.
struct local_connection {
    int listener = -1;
    int local = -1; // the end at port
    int remote = -1;

    local_connection(int family, int port, std::vector<int> options, bool remote_listens_at_port,
                     bool keep_listening = false)
    {
        if (remote_listens_at_port) {
            // The end at port is the accepted one, as a server's is.
            listener = bound_socket(loopback_address(family, port), options);
            listen(listener, 1);
            const loopback_address target(family, port);
            remote = socket(target.get()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            connect(remote, target.get(), target.size);
            local = accept(listener, nullptr, nullptr);
            if (!keep_listening) {
                close(listener);
                listener = -1;
            }
        } else {
            listener = bound_socket(loopback_address(family, 0), {});
            listen(listener, 1);
            sockaddr_storage bound{};
            socklen_t size = sizeof bound;
            getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
            local = bound_socket(loopback_address(family, port), options);
            connect(local, reinterpret_cast<sockaddr*>(&bound), size);
            remote = accept(listener, nullptr, nullptr);
        }
    }
    // Closing the local end alone leaves its close under way, held by no
    // process, for as long as the remote end stays open.
    void close_local_only()
    {
        close(local);
        local = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Closing the local end first leaves it in TIME_WAIT for a minute.
    void close_local_first()
    {
        close(local);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        close(remote);
        local = remote = -1;
    }
    ~local_connection()
    {
        for (const int fd : {listener, local, remote}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

bool have_ipv6_loopback()
{
    const int fd = bound_socket(loopback_address(AF_INET6, 0), {});
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// A listener with SO_REUSEADDR on address (as text: "0.0.0.0",
// "::ffff:127.0.0.1", ...) at port, IPv6-only or not; -1 when it cannot be
// made.
int listener_on(const char* address, int port, bool v6only)
{
    sockaddr_storage storage{};
    socklen_t size = 0;
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address, &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<std::uint16_t>(port));
        size = sizeof *in4;
    } else if (inet_pton(AF_INET6, address, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<std::uint16_t>(port));
        size = sizeof *in6;
    } else {
        return -1;
    }
    const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const int only = v6only ? 1 : 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if ((storage.ss_family == AF_INET6 &&
         setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) ||
        bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Leaves a TIME_WAIT of a connection that listener accepted on family's
// loopback address at port, as a server that closes first does; the
// listener goes on listening.
void time_wait_at(int listener, int family, int port)
{
    const loopback_address target(family, port);
    const int browser = socket(target.get()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(browser, target.get(), target.size), 0);
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    close(accepted);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(browser);
}

// Whether user can bind [::1]:port or [::]:port with any reuse options,
// tried in a child process (run as another user than ours).
bool another_user_can_bind_ipv6(int port, uid_t user)
{
    const std::vector<std::vector<int>> option_sets = {
        {}, {SO_REUSEADDR}, {SO_REUSEPORT}, {SO_REUSEADDR, SO_REUSEPORT}};
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        if (setgid(user) != 0 || setuid(user) != 0) {
            _exit(2);
        }
        for (const bool any : {false, true}) {
            for (const auto& options : option_sets) {
                // Bound, it could listen as soon as ours lets go or
                // listen beside it where the kernel allows that.
                if (bound_socket(loopback_address(AF_INET6, port, any), options) >= 0) {
                    _exit(1);
                }
            }
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become another user";
    return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

TEST(loopback_test, ipv6_claim_stands_beside_closed_connections_and_refuses_programs)
{
    if (!have_ipv6_loopback()) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    enum class there {
        nothing,
        time_wait,
        closing,
        connection,
        listener_with_connection,
        listener,
        bound,
        listener_beside_time_wait, // on the row's address; the TIME_WAIT on [::1]
    };
    struct row {
        const char* name;
        there what;
        std::vector<int> options;
        ipv6_loopback expected;
        const char* listener = nullptr; // for listener_beside_time_wait
        bool v6only = true;
    };
    const row rows[] = {
        {"nothing", there::nothing, {}, ipv6_loopback::claimed},
        // A closed connection that allowed no reuse keeps everyone out until
        // it ends, the client too.
        {"TIME_WAIT, no reuse", there::time_wait, {}, ipv6_loopback::busy},
        {"TIME_WAIT, address reuse", there::time_wait, {SO_REUSEADDR}, ipv6_loopback::claimed},
        {"TIME_WAIT, port reuse", there::time_wait, {SO_REUSEPORT}, ipv6_loopback::claimed},
        {"TIME_WAIT, both", there::time_wait, {SO_REUSEADDR, SO_REUSEPORT}, ipv6_loopback::claimed},
        {"closed, its close under way, no reuse", there::closing, {}, ipv6_loopback::busy},
        {"closed, its close under way, address reuse",
         there::closing,
         {SO_REUSEADDR},
         ipv6_loopback::claimed},
        // A live connection is a program's, which may bind beside it, or
        // listen there once it ends, whenever it likes.
        {"outgoing connection", there::connection, {}, ipv6_loopback::taken},
        {"outgoing connection, address reuse", there::connection, {SO_REUSEADDR}, ipv6_loopback::taken},
        {"outgoing connection, port reuse", there::connection, {SO_REUSEPORT}, ipv6_loopback::taken},
        {"listener with a connection open", there::listener_with_connection, {}, ipv6_loopback::taken},
        {"listener", there::listener, {SO_REUSEADDR}, ipv6_loopback::taken},
        {"bound, not listening", there::bound, {}, ipv6_loopback::taken},
        {"bound with address reuse, not listening", there::bound, {SO_REUSEADDR}, ipv6_loopback::taken},
        // The listener takes [::1]'s traffic: only its TIME_WAIT ends by
        // itself, and a wait would leave the browser's connections to it.
        {"listener on [::1] beside a TIME_WAIT",
         there::listener_beside_time_wait,
         {},
         ipv6_loopback::taken,
         "::1"},
        {"IPv6-only listener on [::] beside a TIME_WAIT",
         there::listener_beside_time_wait,
         {},
         ipv6_loopback::taken,
         "::"},
        {"dual-stack listener on [::] beside a TIME_WAIT",
         there::listener_beside_time_wait,
         {},
         ipv6_loopback::taken,
         "::",
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A port of its own for each row: a TIME_WAIT lasts a minute.
        const int port = free_port(AF_INET6);
        int program = -1;
        std::unique_ptr<local_connection> connection;
        switch (r.what) {
        case there::nothing: break;
        case there::time_wait:
            connection = std::make_unique<local_connection>(AF_INET6, port, r.options, true);
            connection->close_local_first();
            break;
        case there::closing:
            connection = std::make_unique<local_connection>(AF_INET6, port, r.options, true);
            connection->close_local_only();
            break;
        case there::connection:
            connection = std::make_unique<local_connection>(AF_INET6, port, r.options, false);
            break;
        case there::listener_with_connection:
            connection = std::make_unique<local_connection>(AF_INET6, port, r.options, true, true);
            break;
        case there::listener:
        case there::bound:
            program = bound_socket(loopback_address(AF_INET6, port), r.options);
            ASSERT_GE(program, 0);
            if (r.what == there::listener) {
                listen(program, 1);
            }
            break;
        case there::listener_beside_time_wait:
            program = listener_on(r.listener, port, r.v6only);
            ASSERT_GE(program, 0);
            time_wait_at(program, AF_INET6, port);
            break;
        }

        EXPECT_EQ(loopback_claim(port, true), r.expected);
        if (r.expected == ipv6_loopback::claimed) {
            // Refused at once, so that a browser falls back to 127.0.0.1.
            const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const loopback_address target(AF_INET6, port);
            EXPECT_EQ(connect(probe, target.get(), target.size), -1);
            EXPECT_EQ(errno, ECONNREFUSED);
            close(probe);
        }
        if (r.expected != ipv6_loopback::taken && getuid() == 0) {
            EXPECT_FALSE(another_user_can_bind_ipv6(port, nobody));
        }
        loopback_release();
        if (program >= 0) {
            close(program);
        }
    }
}

TEST(loopback_test, ipv4_is_busy_only_while_closed_connections_and_nothing_held_stand_there)
{
    struct row {
        const char* name;
        int family; // of the connection; AF_INET6 is a dual-stack socket on [::ffff:127.0.0.1]
        bool time_wait;
        bool connection;
        const char* listener; // an address that a listener of another program is on, or nullptr
        bool busy;
        bool v6only = false;
    };
    const row rows[] = {
        {"nothing", AF_INET, false, false, nullptr, false},
        {"TIME_WAIT", AF_INET, true, false, nullptr, true},
        {"TIME_WAIT of a dual-stack socket", AF_INET6, true, false, nullptr, true},
        {"outgoing connection", AF_INET, false, true, nullptr, false},
        {"outgoing connection of a dual-stack socket", AF_INET6, false, true, nullptr, false},
        // Every listener that takes 127.0.0.1's traffic is a program's,
        // however its address is written.
        {"TIME_WAIT beside a listener on 0.0.0.0", AF_INET, true, false, "0.0.0.0", false},
        {"TIME_WAIT beside a listener on 127.0.0.1", AF_INET, true, false, "127.0.0.1", false},
        {"TIME_WAIT beside a listener on [::ffff:0.0.0.0]", AF_INET, true, false, "::ffff:0.0.0.0", false},
        {"TIME_WAIT beside a listener on [::ffff:127.0.0.1]", AF_INET, true, false, "::ffff:127.0.0.1",
         false},
        {"TIME_WAIT beside a dual-stack listener on [::]", AF_INET, true, false, "::", false},
        // The tables do not say IPv6-only; see loopback_tables.cpp.
        {"TIME_WAIT beside an IPv6-only listener on [::]", AF_INET, true, false, "::", false, true},
        // Listeners that never get 127.0.0.1's traffic.
        {"TIME_WAIT beside a listener on 127.0.0.2", AF_INET, true, false, "127.0.0.2", true},
        {"TIME_WAIT beside a listener on [::1]", AF_INET, true, false, "::1", true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const int port = free_port(AF_INET);
        std::unique_ptr<local_connection> connection;
        if (r.time_wait || r.connection) {
            connection =
                std::make_unique<local_connection>(r.family == AF_INET6 ? mapped_family : AF_INET, port,
                                                   std::vector<int>{SO_REUSEADDR}, r.time_wait);
            if (r.time_wait) {
                connection->close_local_first();
            }
        }
        int listener = -1;
        if (r.listener != nullptr) {
            listener = listener_on(r.listener, port, r.v6only);
            ASSERT_GE(listener, 0);
        }
        EXPECT_EQ(ipv4_loopback_busy(port), r.busy);
        if (listener >= 0) {
            close(listener);
        }
    }
}

// One line of /proc/net/tcp (an IPv4 address) or /proc/net/tcp6 as the
// kernel writes it, for a socket whose local end is address at port: each
// 32-bit word of the address as the host reads it, in hexadecimal.
std::string table_line(const char* address, int port, unsigned state, unsigned long inode)
{
    unsigned char bytes[16] = {};
    const bool ipv6 = std::strchr(address, ':') != nullptr;
    EXPECT_EQ(inet_pton(ipv6 ? AF_INET6 : AF_INET, address, bytes), 1) << address;
    std::string hex;
    for (std::size_t word = 0; word < (ipv6 ? 4U : 1U); ++word) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes + word * 4, sizeof value);
        char piece[9] = {};
        std::snprintf(piece, sizeof piece, "%08X", value);
        hex += piece;
    }
    char line[256] = {};
    std::snprintf(line, sizeof line,
                  "  12: %s:%04X %s:C0DE %02X 00000000:00000000 00:00000000 00000000     0        0 %lu 1 "
                  "0000000000000000 20 4 30 10 -1\n",
                  hex.c_str(), port, hex.c_str(), state, inode);
    return line;
}

// The rule over the tables' lines, for forms that real sockets cannot all
// be made in (a connection queued at a listener of an address the rule
// missed, say): a listener counts by the traffic that its address takes; a
// connection on the address counts as lingering only when no process holds
// it and it is closing.
TEST(loopback_test, each_line_of_the_tables_is_judged_by_the_traffic_it_takes_and_its_state)
{
    enum : unsigned {
        established = 0x01,
        syn_sent = 0x02,
        syn_recv = 0x03,
        fin_wait1 = 0x04,
        fin_wait2 = 0x05,
        time_wait = 0x06,
        close_wait = 0x08,
        last_ack = 0x09,
        listening = 0x0a,
        closing = 0x0b,
        new_syn_recv = 0x0c,
    };
    enum class seen { nothing, program, lingering };
    struct row {
        const char* name;
        const char* address;
        unsigned state;
        unsigned long inode;
        seen for_ipv4; // at 127.0.0.1
        seen for_ipv6; // at [::1]
    };
    const row rows[] = {
        {"listener on 0.0.0.0", "0.0.0.0", listening, 7, seen::program, seen::nothing},
        {"listener on 127.0.0.1", "127.0.0.1", listening, 7, seen::program, seen::nothing},
        {"listener on [::ffff:0.0.0.0]", "::ffff:0.0.0.0", listening, 7, seen::program, seen::nothing},
        {"listener on [::ffff:127.0.0.1]", "::ffff:127.0.0.1", listening, 7, seen::program, seen::nothing},
        {"listener on [::]", "::", listening, 7, seen::program, seen::program},
        {"listener on [::1]", "::1", listening, 7, seen::nothing, seen::program},
        {"listener on 127.0.0.2", "127.0.0.2", listening, 7, seen::nothing, seen::nothing},
        {"listener on [::ffff:127.0.0.2]", "::ffff:127.0.0.2", listening, 7, seen::nothing, seen::nothing},
        {"listener on [::127.0.0.1]", "::127.0.0.1", listening, 7, seen::nothing, seen::nothing},
        {"listener on [::2]", "::2", listening, 7, seen::nothing, seen::nothing},
        // Held by no process, and closing: ends by itself.
        {"TIME_WAIT on 127.0.0.1", "127.0.0.1", time_wait, 0, seen::lingering, seen::nothing},
        {"TIME_WAIT on [::ffff:127.0.0.1]", "::ffff:127.0.0.1", time_wait, 0, seen::lingering, seen::nothing},
        {"TIME_WAIT on [::1]", "::1", time_wait, 0, seen::nothing, seen::lingering},
        {"FIN_WAIT1, no process", "127.0.0.1", fin_wait1, 0, seen::lingering, seen::nothing},
        {"FIN_WAIT2, no process", "::1", fin_wait2, 0, seen::nothing, seen::lingering},
        {"CLOSING, no process", "::ffff:127.0.0.1", closing, 0, seen::lingering, seen::nothing},
        {"LAST_ACK, no process", "::1", last_ack, 0, seen::nothing, seen::lingering},
        // Held by no process but live: queued at a listener, not yet accepted.
        {"queued, established", "127.0.0.1", established, 0, seen::program, seen::nothing},
        {"queued, established, dual-stack", "::ffff:127.0.0.1", established, 0, seen::program, seen::nothing},
        {"queued, established, [::1]", "::1", established, 0, seen::nothing, seen::program},
        {"queued, half-open", "127.0.0.1", syn_recv, 0, seen::program, seen::nothing},
        {"queued, half-open, [::1]", "::1", new_syn_recv, 0, seen::nothing, seen::program},
        {"queued, its peer closed", "::1", close_wait, 0, seen::nothing, seen::program},
        // Held by a process, whatever its state.
        {"connection", "127.0.0.1", established, 7, seen::program, seen::nothing},
        {"connecting", "::1", syn_sent, 7, seen::nothing, seen::program},
        {"shut down, still held", "127.0.0.1", fin_wait2, 7, seen::program, seen::nothing},
        {"an unknown state", "::1", 0x0d, 0, seen::nothing, seen::program},
        // Other addresses are not the loopback's.
        {"TIME_WAIT on 127.0.0.2", "127.0.0.2", time_wait, 0, seen::nothing, seen::nothing},
        {"connection on 10.0.0.1", "10.0.0.1", established, 7, seen::nothing, seen::nothing},
    };
    const auto judged = [](const std::string& line, loopback_family family, int port) {
        loopback_users users{};
        judge_tcp_table_line(line.c_str(), family, port, &users);
        EXPECT_FALSE(users.program && users.lingering);
        return users.program ? seen::program : users.lingering ? seen::lingering : seen::nothing;
    };
    const int port = 49374;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string line = table_line(r.address, port, r.state, r.inode);
        EXPECT_EQ(judged(line, loopback_family::ipv4, port), r.for_ipv4) << line;
        EXPECT_EQ(judged(line, loopback_family::ipv6, port), r.for_ipv6) << line;
        // Another port's sockets are none of the client's business.
        EXPECT_EQ(judged(line, loopback_family::ipv4, port + 1), seen::nothing);
        EXPECT_EQ(judged(line, loopback_family::ipv6, port + 1), seen::nothing);
    }
    // What cannot be read is not taken to end by itself; the header is no socket.
    const struct {
        const char* line;
        seen expected;
    } others[] = {
        {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n",
         seen::nothing},
        {"\n", seen::nothing},
        {"   0: 0100007F:C0DE 0100007F:BE8C 06 garbled\n", seen::program},
        {"   0: 0100007F00:C0DE 0100007F:BE8C 06 00000000:00000000 03:00000000 00000000 0 0 0 3\n",
         seen::program},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.line);
        EXPECT_EQ(judged(other.line, loopback_family::ipv4, port), other.expected);
    }
}

TEST(loopback_test, the_listener_is_held_after_its_owner_closes_it)
{
    const int port = free_port(AF_INET);
    const int listener = bound_socket(loopback_address(AF_INET, port), {SO_REUSEADDR});
    ASSERT_GE(listener, 0);
    EXPECT_FALSE(loopback_listener_hold(port)) << "a socket that does not listen is no listener";
    ASSERT_EQ(listen(listener, 8), 0);
    const int elsewhere = bound_socket(loopback_address(AF_INET, free_port(AF_INET)), {});
    listen(elsewhere, 1);
    ASSERT_TRUE(loopback_listener_hold(port));
    close(listener);
    close(elsewhere);
    // Still ours: a connection is taken in, and nobody can bind the port.
    EXPECT_TRUE(touch_loopback_port(port, 1000));
    EXPECT_LT(bound_socket(loopback_address(AF_INET, port), {SO_REUSEADDR}), 0);
    loopback_listener_release();
    EXPECT_FALSE(touch_loopback_port(port, 1000));
    const int after = bound_socket(loopback_address(AF_INET, port), {SO_REUSEADDR});
    EXPECT_GE(after, 0);
    close(after);
}

} // namespace
