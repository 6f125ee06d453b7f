// The rule by which the kernel's TCP tables are read at the start: each
// line judged by the traffic that it takes and its state.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <sys/socket.h>

#include "platform/posix/loopback_tables.h"

namespace {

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
TEST(loopback_tables_test, each_line_of_the_tables_is_judged_by_the_traffic_it_takes_and_its_state)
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

// The connections that the start looks for once it serves: on either
// address, in any state but listening, held by a process (its inode). One
// that no process holds is closing, or queued at a listener.
TEST(loopback_tables_test, a_connection_on_either_address_that_a_process_holds_is_found_in_any_state)
{
    enum : unsigned { established = 0x01, syn_sent = 0x02, fin_wait2 = 0x05, time_wait = 0x06 };
    enum : unsigned { close_wait = 0x08, listening = 0x0a, new_syn_recv = 0x0c };
    const struct {
        const char* address;
        unsigned state;
        unsigned long inode;
        const char* found; // its local end as shown, or null
    } rows[] = {
        {"127.0.0.1", established, 7, "127.0.0.1:49374"},
        {"::ffff:127.0.0.1", established, 7, "127.0.0.1:49374"},
        {"::1", established, 7, "[::1]:49374"},
        {"::1", syn_sent, 7, "[::1]:49374"},
        {"127.0.0.1", fin_wait2, 7, "127.0.0.1:49374"},
        {"::1", close_wait, 7, "[::1]:49374"},
        {"127.0.0.1", 0x0d, 7, "127.0.0.1:49374"},
        {"127.0.0.1", time_wait, 0, nullptr},
        {"::1", fin_wait2, 0, nullptr},
        {"127.0.0.1", established, 0, nullptr},
        {"::1", new_syn_recv, 0, nullptr},
        {"127.0.0.1", listening, 7, nullptr},
        {"::1", listening, 7, nullptr},
        {"127.0.0.2", established, 7, nullptr},
        {"::ffff:127.0.0.2", established, 7, nullptr},
        {"::2", established, 7, nullptr},
        {"::127.0.0.1", established, 7, nullptr},
    };
    const int port = 49374;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.address) + " state " + std::to_string(r.state));
        const std::string line = table_line(r.address, port, r.state, r.inode);
        held_connection found{};
        ASSERT_EQ(judge_held_connection_line(line.c_str(), port, &found), r.found != nullptr) << line;
        EXPECT_FALSE(judge_held_connection_line(line.c_str(), port + 1, &found));
        if (r.found != nullptr) {
            judge_held_connection_line(line.c_str(), port, &found);
            EXPECT_EQ(found.inode, r.inode);
            EXPECT_STREQ(found.local, r.found);
            // table_line's other end is the same address at the same port.
            EXPECT_STREQ(found.remote, r.found);
        }
    }
    // What cannot be read is not passed over; the header is no connection.
    const struct {
        const char* line;
        bool found;
    } others[] = {
        {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n",
         false},
        {"\n", false},
        {"   0: 0100007F:C0DE 0100007F:BE8C 01 garbled\n", true},
        {"   0: 0100007F:C0DE 0100007F00:BE8C 01 00000000:00000000 03:00000000 00000000 0 0 5 3\n", true},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.line);
        held_connection found{};
        EXPECT_EQ(judge_held_connection_line(other.line, port, &found), other.found);
        EXPECT_EQ(found.inode, 0U);
    }
}

} // namespace

// The sockets that are only bound that the start looks for: at the port, to
// an address that a listener there would take either address's traffic
// from, named by the client's address it covers.
TEST(loopback_tables_test, a_socket_only_bound_counts_where_its_address_takes_either_addresss_traffic)
{
    enum : unsigned char { established = 0x01, syn_sent = 0x02, closed = 0x07, listening = 0x0a };
    enum : unsigned char { bound_inactive = 0x0d };
    const struct {
        const char* address;
        unsigned char state;
        const char* bound;   // as shown, or null where it does not count
        const char* covered; // the client's address
    } rows[] = {
        {"127.0.0.1", closed, "127.0.0.1:49374", "127.0.0.1:49374"},
        {"127.0.0.1", bound_inactive, "127.0.0.1:49374", "127.0.0.1:49374"},
        {"0.0.0.0", closed, "0.0.0.0:49374", "127.0.0.1:49374"},
        {"::ffff:127.0.0.1", closed, "127.0.0.1:49374", "127.0.0.1:49374"},
        {"::ffff:0.0.0.0", closed, "0.0.0.0:49374", "127.0.0.1:49374"},
        {"::", closed, "[::]:49374", "[::1]:49374"},
        {"::1", closed, "[::1]:49374", "[::1]:49374"},
        {"127.0.0.2", closed, nullptr, nullptr},
        {"::2", closed, nullptr, nullptr},
        {"::127.0.0.1", closed, nullptr, nullptr},
        // Listeners and connections are the tables' business.
        {"127.0.0.1", listening, nullptr, nullptr},
        {"127.0.0.1", established, nullptr, nullptr},
        {"::1", syn_sent, nullptr, nullptr},
    };
    const int port = 49374;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.address) + " state " + std::to_string(r.state));
        const bool ipv6 = std::strchr(r.address, ':') != nullptr;
        inet_diag_msg message{};
        message.idiag_family = ipv6 ? AF_INET6 : AF_INET;
        message.idiag_state = r.state;
        message.idiag_uid = 65534;
        message.idiag_inode = 7;
        message.id.idiag_sport = htons(port);
        ASSERT_EQ(inet_pton(message.idiag_family, r.address, message.id.idiag_src), 1);
        bound_socket found{};
        ASSERT_EQ(judge_bound_socket(message, port, &found), r.bound != nullptr);
        EXPECT_FALSE(judge_bound_socket(message, port + 1, &found));
        if (r.bound != nullptr) {
            judge_bound_socket(message, port, &found);
            EXPECT_STREQ(found.bound, r.bound);
            EXPECT_STREQ(found.covered, r.covered);
            EXPECT_EQ(found.uid, 65534U);
            EXPECT_EQ(found.inode, 7U);
        }
    }
}
