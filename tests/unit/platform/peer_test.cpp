// Who made a connection to the page: the decision over a table of
// connections as Windows gives one, on tables of the test's making, and
// the kernel's socket diagnostics for real, on connections of this process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "console/peer_text.h"
#include "platform/common/peer_rows.h"
#include "platform/peer.h"

namespace {

constexpr unsigned long own_pid = 500;
constexpr int port = 49374;

peer_endpoint endpoint(const char* address, int at)
{
    peer_endpoint found{};
    in_addr ipv4{};
    if (inet_pton(AF_INET, address, &ipv4) == 1) {
        found.address[10] = found.address[11] = 0xff;
        std::memcpy(found.address + 12, &ipv4, 4);
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, address, found.address), 1) << address;
    }
    found.port = at;
    return found;
}

// Each process's account, as the system would tell it.
peer_account account_of(unsigned long pid, void* /*context*/)
{
    switch (pid) {
    case 501: return peer_account::own_user;
    case 502: return peer_account::other_user;
    case 503: return peer_account::system;
    default: return peer_account::cannot_open;
    }
}

const peer_row our_listener = {endpoint("127.0.0.1", port), endpoint("0.0.0.0", 0), true, false, own_pid};

peer_row connection(const char* from, int from_port, unsigned long pid, bool closing = false)
{
    return {endpoint(from, from_port), endpoint("127.0.0.1", port), false, closing, pid};
}

// Our own end of the connection, which the client's process owns.
peer_row our_end(const char* from, int from_port)
{
    return {endpoint("127.0.0.1", port), endpoint(from, from_port), false, false, own_pid};
}

TEST(peer_rows_test, the_table_names_the_process_whose_account_decides)
{
    const struct {
        const char* name;
        std::vector<peer_row> rows;
        peer_kind kind;
        peer_lookup_failure failure;
    } cases[] = {
        {"a process of the own user",
         {our_listener, connection("127.0.0.1", 40000, 501), our_end("127.0.0.1", 40000)},
         peer_kind::own_user,
         peer_lookup_failure::none},
        {"the client's own process",
         {our_listener, connection("127.0.0.1", 40000, own_pid)},
         peer_kind::own_user,
         peer_lookup_failure::none},
        {"another user",
         {our_listener, connection("127.0.0.1", 40000, 502), our_end("127.0.0.1", 40000)},
         peer_kind::other_user,
         peer_lookup_failure::none},
        {"LocalSystem",
         {our_listener, connection("127.0.0.1", 40000, 503)},
         peer_kind::system,
         peer_lookup_failure::none},
        {"a process that cannot be opened",
         {our_listener, connection("127.0.0.1", 40000, 504)},
         peer_kind::not_found,
         peer_lookup_failure::process_closed},
        {"no row: the connection is gone",
         {our_listener, our_end("127.0.0.1", 40000)},
         peer_kind::not_found,
         peer_lookup_failure::gone},
        {"a row of another port of the peer",
         {our_listener, connection("127.0.0.1", 40001, 501)},
         peer_kind::not_found,
         peer_lookup_failure::gone},
        {"a row of another address of the peer",
         {our_listener, connection("127.0.0.2", 40000, 501)},
         peer_kind::not_found,
         peer_lookup_failure::gone},
        {"a closed connection that still names its process",
         {our_listener, connection("127.0.0.1", 40000, 501, true)},
         peer_kind::not_found,
         peer_lookup_failure::gone},
        {"a row without a process (TIME_WAIT)",
         {our_listener, connection("127.0.0.1", 40000, 0)},
         peer_kind::not_found,
         peer_lookup_failure::gone},
        {"two rows for the connection",
         {our_listener, connection("127.0.0.1", 40000, 501), connection("127.0.0.1", 40000, 502)},
         peer_kind::not_found,
         peer_lookup_failure::gone},
        {"a listener of the own user at the peer's end",
         {our_listener, {endpoint("127.0.0.1", 40000), endpoint("0.0.0.0", 0), true, false, 501}},
         peer_kind::not_found,
         peer_lookup_failure::gone},
        // wine: no row names an owner, our own listener's included.
        {"a table that does not know our listener",
         {{endpoint("127.0.0.1", port), endpoint("0.0.0.0", 0), true, false, 0},
          connection("127.0.0.1", 40000, 0)},
         peer_kind::not_checked,
         peer_lookup_failure::none},
        {"a listener of ours at another port only",
         {{endpoint("127.0.0.1", port + 1), endpoint("0.0.0.0", 0), true, false, own_pid},
          connection("127.0.0.1", 40000, 502)},
         peer_kind::not_checked,
         peer_lookup_failure::none},
        {"an empty table", {}, peer_kind::not_checked, peer_lookup_failure::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer_lookup_failure failure = peer_lookup_failure::bad_address;
        unsigned long pid = 1;
        EXPECT_EQ(judge_peer_rows(c.rows.data(), c.rows.size(), endpoint("127.0.0.1", 40000),
                                  endpoint("127.0.0.1", port), own_pid, account_of, nullptr, &failure, &pid),
                  c.kind);
        EXPECT_EQ(failure, c.failure);
    }
}

TEST(peer_rows_test, an_ipv6_connection_is_judged_by_the_ipv6_listener)
{
    const peer_row rows[] = {{endpoint("::1", port), endpoint("::", 0), true, false, own_pid},
                             {endpoint("::1", 40000), endpoint("::1", port), false, false, 502}};
    peer_lookup_failure failure{};
    unsigned long pid = 0;
    EXPECT_EQ(judge_peer_rows(rows, 2, endpoint("::1", 40000), endpoint("::1", port), own_pid, account_of,
                              nullptr, &failure, &pid),
              peer_kind::other_user);
    EXPECT_EQ(pid, 502U);
}

// A listener of this process on 127.0.0.1 and the port it got.
int listen_on_loopback(int* port_found)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener, 8), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    *port_found = ntohs(address.sin_port);
    return listener;
}

// A connection from source (an address of 127/8) to the listener; gives
// the client's end and its port.
int connect_from(const char* source, int to_port, int* from_port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(to_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    socklen_t size = sizeof from;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&from), &size), 0);
    *from_port = ntohs(from.sin_port);
    return fd;
}

std::string own_uid() { return std::to_string(getuid()); }

TEST(peer_test, the_kernel_names_the_user_of_a_connection_that_a_process_holds)
{
    int port_found = 0;
    const int listener = listen_on_loopback(&port_found);
    for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(source);
        int from_port = 0;
        const int fd = connect_from(source, port_found, &from_port);
        const int accepted = accept(listener, nullptr, nullptr);
        connection_peer peer{};
        connection_peer_of(source, from_port, port_found, &peer);
        EXPECT_EQ(peer.kind, getuid() == 0 ? peer_kind::system : peer_kind::own_user);
        EXPECT_EQ(peer.account.identity, own_uid());
        char account[256] = {};
        word_peer(peer.account, account, sizeof account);
        EXPECT_NE(std::string(account).find("uid " + own_uid()), std::string::npos) << account;

        // Half-closed, the end is still this process's.
        shutdown(fd, SHUT_WR);
        connection_peer_of(source, from_port, port_found, &peer);
        EXPECT_EQ(peer.account.identity, own_uid());

        // Once closed no process holds it, though the kernel keeps it for a
        // while (FIN_WAIT, TIME_WAIT) and may give its uid as root's.
        close(fd);
        connection_peer_of(source, from_port, port_found, &peer);
        EXPECT_EQ(peer.kind, peer_kind::not_found);
        EXPECT_EQ(peer.failure, peer_lookup_failure::gone);
        EXPECT_STREQ(peer.account.identity, "");
        close(accepted);
    }
    close(listener);
}

TEST(peer_test, an_end_that_never_was_or_an_address_of_another_form_is_not_found)
{
    int port_found = 0;
    const int listener = listen_on_loopback(&port_found);
    int from_port = 0;
    const int fd = connect_from("127.0.0.1", port_found, &from_port);
    const struct {
        const char* address;
        int remote_port;
        int local_port;
        peer_lookup_failure failure;
    } cases[] = {
        {"127.0.0.1", from_port == 65535 ? 1 : from_port + 1, port_found, peer_lookup_failure::gone},
        {"127.0.0.3", from_port, port_found, peer_lookup_failure::gone},
        {"127.0.0.1", from_port, port_found == 65535 ? 1 : port_found + 1, peer_lookup_failure::gone},
        // Our listener itself, at the place of the other end.
        {"127.0.0.1", port_found, port_found, peer_lookup_failure::gone},
        {"::1", from_port, port_found, peer_lookup_failure::gone},
        {"localhost", from_port, port_found, peer_lookup_failure::bad_address},
        {"127.0.0.1", 0, port_found, peer_lookup_failure::bad_address},
        {"127.0.0.1", 70000, port_found, peer_lookup_failure::bad_address},
        {"", from_port, port_found, peer_lookup_failure::bad_address},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + std::to_string(c.remote_port) + " " +
                     std::to_string(c.local_port));
        connection_peer peer{};
        connection_peer_of(c.address, c.remote_port, c.local_port, &peer);
        EXPECT_EQ(peer.kind, peer_kind::not_found);
        EXPECT_EQ(peer.failure, c.failure);
    }
    connection_peer peer{};
    connection_peer_of(nullptr, from_port, port_found, &peer);
    EXPECT_EQ(peer.failure, peer_lookup_failure::bad_address);
    close(fd);
    close(listener);
}

} // namespace
