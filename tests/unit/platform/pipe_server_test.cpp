// The serving end of a pipe, for real: a name is served once, and a server
// serves the users whose clients trust it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <string>

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/pipe.h"
#include "tests/unit/platform/support.h"
#include "tools/serving/pipe_server.h"

namespace {

TEST(pipe_server_test, a_taken_name_cannot_be_served_twice)
{
    pipe_pair p("taken");
    const std::string path = unique("\\\\.\\pipe\\", "taken");
    EXPECT_EQ(pipe_listen(path.c_str()), invalid_pipe_handle);
}

// A server run by a user serves that user and root; one run as root serves
// every user. The others' connections are closed unread.
TEST(pipe_server_test, a_server_serves_its_own_user_and_root_and_as_root_everyone)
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

} // namespace
