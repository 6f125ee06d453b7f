// What the platform layer's unit tests share: names of the test's own, so
// that a running client or server is not disturbed, a pipe seen from both
// ends, and a body run as another user.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/pipe.h"
#include "tools/serving/pipe_server.h"

constexpr uid_t nobody = 65534;

inline std::string unique(const char* prefix, const char* what)
{
    return std::string(prefix) + "kzr2-test-" + what + "-" + std::to_string(getpid());
}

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
        EXPECT_EQ(why.cause, pipe_refusal_cause::none) << static_cast<int>(why.step) << " " << why.error;
        server = pipe_accept(listener);
    }
    ~pipe_pair()
    {
        for (pipe_handle h : {client, server}) {
            if (h != invalid_pipe_handle) {
                pipe_close(h);
            }
        }
        pipe_close_listener(listener);
    }
};

inline std::string read_message(pipe_handle pipe, std::size_t limit, pipe_io_result expected,
                                int timeout_ms = 5000)
{
    char buffer[1024] = {};
    std::size_t count = 99;
    EXPECT_EQ(pipe_read(pipe, buffer, limit, &count, timeout_ms), expected);
    return std::string(buffer, count);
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
