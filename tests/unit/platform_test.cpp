// The platform layer's pipe and mutexes, for real, under names of the test's
// own so that a running client or server is not disturbed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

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
        client = pipe_connect(path.c_str());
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

std::string read_message(pipe_handle pipe, std::size_t limit, pipe_read_result expected,
                         int timeout_ms = 5000)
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
    ASSERT_TRUE(pipe_write(p.server, longer.data(), longer.size()));
    ASSERT_TRUE(pipe_write(p.server, "next", 4));
    EXPECT_EQ(read_message(p.client, 511, pipe_read_result::ok), std::string(511, 'L'));
    EXPECT_EQ(read_message(p.client, 511, pipe_read_result::ok), "next");
}

TEST(pipe_test, empty_message_is_not_the_end_of_the_connection)
{
    pipe_pair p("empty");
    ASSERT_TRUE(pipe_write(p.client, "", 0));
    EXPECT_EQ(read_message(p.server, 511, pipe_read_result::ok), "");
    ASSERT_TRUE(pipe_write(p.server, "", 0));
    EXPECT_EQ(read_message(p.client, 511, pipe_read_result::ok), "");

    pipe_close(p.server);
    p.server = invalid_pipe_handle;
    read_message(p.client, 511, pipe_read_result::failed);
}

TEST(pipe_test, discarding_drops_what_waits_and_keeps_what_comes_later)
{
    pipe_pair p("discard");
    pipe_discard_pending(p.client); // nothing waiting: returns at once
    for (const char* unasked : {"one", "", "three"}) {
        ASSERT_TRUE(pipe_write(p.server, unasked, std::strlen(unasked)));
    }
    pipe_discard_pending(p.client);
    ASSERT_TRUE(pipe_write(p.server, "asked", 5));
    EXPECT_EQ(read_message(p.client, 511, pipe_read_result::ok), "asked");

    pipe_close(p.server);
    p.server = invalid_pipe_handle;
    pipe_discard_pending(p.client); // the end of the connection is left for the read
    read_message(p.client, 511, pipe_read_result::failed);
}

TEST(pipe_test, write_to_a_closed_peer_fails_without_ending_the_process)
{
    pipe_pair p("closed");
    pipe_close(p.server);
    p.server = invalid_pipe_handle;
    EXPECT_FALSE(pipe_write(p.client, "x", 1));
    EXPECT_FALSE(pipe_write(p.client, "x", 1));
}

TEST(pipe_test, silent_peer_times_out)
{
    pipe_pair p("silent");
    const auto start = std::chrono::steady_clock::now();
    read_message(p.client, 511, pipe_read_result::timed_out, 100);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(pipe_test, missing_or_malformed_pipes_do_not_connect)
{
    const std::string missing = unique("\\\\.\\pipe\\", "missing");
    const char* paths[] = {missing.c_str(), "KZR-2", "\\\\.\\pipe\\", "/tmp/KZR-2", ""};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(pipe_connect(path), invalid_pipe_handle);
    }
}

TEST(pipe_test, a_taken_name_cannot_be_served_twice)
{
    pipe_pair p("taken");
    const std::string path = unique("\\\\.\\pipe\\", "taken");
    EXPECT_EQ(pipe_listen(path.c_str()), invalid_pipe_handle);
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

} // namespace
