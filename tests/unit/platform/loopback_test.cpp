// The page server's loopback addresses, for real: the claim of [::1], the
// closed connections that may keep 127.0.0.1 from being bound, the
// listener held across the stop, and the stop's wake-up.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/loopback.h"
#include "tests/unit/platform/loopback_sockets.h"
#include "tests/unit/platform/support.h"

namespace {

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
        ipv6_claim expected;
        const char* listener = nullptr; // for listener_beside_time_wait
        bool v6only = true;
    };
    const row rows[] = {
        {"nothing", there::nothing, {}, ipv6_claim::claimed},
        // A closed connection that allowed no reuse keeps everyone out until
        // it ends, the client too.
        {"TIME_WAIT, no reuse", there::time_wait, {}, ipv6_claim::lingering},
        {"TIME_WAIT, address reuse", there::time_wait, {SO_REUSEADDR}, ipv6_claim::claimed},
        {"TIME_WAIT, port reuse", there::time_wait, {SO_REUSEPORT}, ipv6_claim::claimed},
        {"TIME_WAIT, both", there::time_wait, {SO_REUSEADDR, SO_REUSEPORT}, ipv6_claim::claimed},
        {"closed, its close under way, no reuse", there::closing, {}, ipv6_claim::lingering},
        {"closed, its close under way, address reuse", there::closing, {SO_REUSEADDR}, ipv6_claim::claimed},
        // A live connection is a program's, which may bind beside it, or
        // listen there once it ends, whenever it likes.
        {"outgoing connection", there::connection, {}, ipv6_claim::taken},
        {"outgoing connection, address reuse", there::connection, {SO_REUSEADDR}, ipv6_claim::taken},
        {"outgoing connection, port reuse", there::connection, {SO_REUSEPORT}, ipv6_claim::taken},
        {"listener with a connection open", there::listener_with_connection, {}, ipv6_claim::taken},
        {"listener", there::listener, {SO_REUSEADDR}, ipv6_claim::taken},
        {"bound, not listening", there::bound, {}, ipv6_claim::taken},
        {"bound with address reuse, not listening", there::bound, {SO_REUSEADDR}, ipv6_claim::taken},
        // The listener takes [::1]'s traffic: only its TIME_WAIT ends by
        // itself, and a wait would leave the browser's connections to it.
        {"listener on [::1] beside a TIME_WAIT",
         there::listener_beside_time_wait,
         {},
         ipv6_claim::taken,
         "::1"},
        {"IPv6-only listener on [::] beside a TIME_WAIT",
         there::listener_beside_time_wait,
         {},
         ipv6_claim::taken,
         "::"},
        {"dual-stack listener on [::] beside a TIME_WAIT",
         there::listener_beside_time_wait,
         {},
         ipv6_claim::taken,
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

        EXPECT_EQ(ipv6_loopback_claim(port, true), r.expected);
        if (r.expected == ipv6_claim::claimed) {
            // Refused at once, so that a browser falls back to 127.0.0.1.
            const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const loopback_address target(AF_INET6, port);
            EXPECT_EQ(connect(probe, target.get(), target.size), -1);
            EXPECT_EQ(errno, ECONNREFUSED);
            close(probe);
        }
        if (r.expected != ipv6_claim::taken && getuid() == 0) {
            EXPECT_FALSE(another_user_can_bind_ipv6(port, nobody));
        }
        ipv6_loopback_release();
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

} // namespace
