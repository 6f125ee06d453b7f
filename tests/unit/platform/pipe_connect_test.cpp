// The client's open of a pipe, for real: what stands at the pipe's name in
// place of a server is refused, and each refusal says its cause.
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/refusal_text.h"
#include "platform/pipe.h"
#include "tests/unit/platform/support.h"

namespace {

// What the client's console says of why.
std::string words(const pipe_refusal& why, const char* path)
{
    char text[768] = {};
    word_refusal(why, path, text, sizeof text);
    return text;
}

TEST(pipe_connect_test, missing_or_malformed_pipes_do_not_connect)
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
        EXPECT_EQ(why.cause, c.cause) << words(why, c.path);
        EXPECT_NE(words(why, c.path), "");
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

TEST(pipe_connect_test, each_refusal_says_its_cause_what_was_seen_and_what_would_do)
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
        // A socket bound without listening is the checker's to name.
        {"bound", squatter::bound_seqpacket, -1, pipe_refusal_cause::no_server,
         "(Connection refused (ECONNREFUSED)); the KZR-2 Server is not running, or not at this name "
         "(kzr2-check-server names what is there)"},
        {"bound-stream", squatter::bound_stream, -1, pipe_refusal_cause::no_server,
         "the KZR-2 Server is not running, or not at this name"},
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
        const std::string said = words(why, path.c_str());
        EXPECT_EQ(why.cause, c.cause) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    pipe_refusal why{};
    const std::string gone = unique("\\\\.\\pipe\\", "gone");
    EXPECT_EQ(pipe_connect(gone.c_str(), &why), invalid_pipe_handle);
    EXPECT_EQ(why.cause, pipe_refusal_cause::no_server);
    const std::string said = words(why, gone.c_str());
    EXPECT_NE(said.find("no server listens at the abstract socket @kzr2-test-gone-"), std::string::npos)
        << said;
    EXPECT_NE(said.find("the KZR-2 Server is not running"), std::string::npos) << said;
}

} // namespace
