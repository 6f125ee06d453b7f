// The system's tables of TCP connections (GetTcpTable, GetTcp6Table) and,
// where a row at the port may count, the same with the process that holds
// each (GetExtendedTcpTable), as the start reads them for a connection that
// another program holds on the page server's addresses.
#include "platform/loopback.h"

#include "platform/win32/internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

namespace {

// One row of either table, its addresses in 16 bytes (an IPv4 one as IPv6
// writes it, ::ffff:a.b.c.d), its ports as numbers.
struct tcp_row {
    unsigned char local[16];
    unsigned local_port;
    unsigned char remote[16];
    unsigned remote_port;
    DWORD state;
    DWORD pid;
};

constexpr unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr unsigned char ipv6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

bool is_ipv4(const unsigned char* address) { return std::memcmp(address, mapped_prefix, 12) == 0; }

bool is_ipv4_loopback(const unsigned char* address)
{
    static const unsigned char loopback[4] = {127, 0, 0, 1};
    return is_ipv4(address) && std::memcmp(address + 12, loopback, 4) == 0;
}

bool is_page_address(const unsigned char* address)
{
    return is_ipv4_loopback(address) || std::memcmp(address, ipv6_loopback, 16) == 0;
}

// address:port as a URL writes it.
void format_end(const unsigned char* address, unsigned port, char* text, std::size_t size)
{
    char shown[INET6_ADDRSTRLEN] = {};
    if (is_ipv4(address)) {
        std::snprintf(text, size, "%u.%u.%u.%u:%u", address[12], address[13], address[14], address[15], port);
    } else {
        inet_ntop(AF_INET6, address, shown, sizeof shown);
        std::snprintf(text, size, "[%s]:%u", shown, port);
    }
}

// Room for a few hundred rows, so that one call usually reads a table: one
// that finds its buffer too small costs as much as one that reads.
constexpr DWORD first_table_size = 64 * 1024;

// The owner-PID table of one family, in a buffer of malloc's for the caller
// to free; null when it cannot be read.
void* read_table(ULONG family)
{
    DWORD size = first_table_size;
    void* table = std::malloc(size);
    // The table may grow between the call that sizes it and the next.
    for (int attempt = 0; attempt < 8 && table != nullptr; ++attempt) {
        const DWORD result = GetExtendedTcpTable(table, &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
        if (result == NO_ERROR) {
            return table;
        }
        std::free(table);
        table = nullptr;
        if (result != ERROR_INSUFFICIENT_BUFFER) {
            return nullptr;
        }
        size += 4096;
        table = std::malloc(size);
    }
    std::free(table);
    return nullptr;
}

tcp_row ipv4_row(const MIB_TCPROW_OWNER_PID& row)
{
    tcp_row out{};
    std::memcpy(out.local, mapped_prefix, 12);
    std::memcpy(out.local + 12, &row.dwLocalAddr, 4);
    std::memcpy(out.remote, mapped_prefix, 12);
    std::memcpy(out.remote + 12, &row.dwRemoteAddr, 4);
    out.local_port = ntohs(static_cast<u_short>(row.dwLocalPort));
    out.remote_port = ntohs(static_cast<u_short>(row.dwRemotePort));
    out.state = row.dwState;
    out.pid = row.dwOwningPid;
    return out;
}

tcp_row ipv6_row(const MIB_TCP6ROW_OWNER_PID& row)
{
    tcp_row out{};
    std::memcpy(out.local, row.ucLocalAddr, 16);
    std::memcpy(out.remote, row.ucRemoteAddr, 16);
    out.local_port = ntohs(static_cast<u_short>(row.dwLocalPort));
    out.remote_port = ntohs(static_cast<u_short>(row.dwRemotePort));
    out.state = row.dwState;
    out.pid = row.dwOwningPid;
    return out;
}

// What the rows at the port say so far.
struct port_rows {
    bool own_listener_named; // the table names this process at its listener
    bool named_found;        // a connection of another named process
    bool unnamed_found;      // a connection that may be held, of process 0
    loopback_connection named;
    loopback_connection unnamed;
};

void judge_row(const tcp_row& row, unsigned port, DWORD own_pid, port_rows* rows)
{
    if (row.local_port != port || !is_page_address(row.local)) {
        return;
    }
    if (row.state == MIB_TCP_STATE_LISTEN) {
        rows->own_listener_named = rows->own_listener_named || (row.pid == own_pid && own_pid != 0);
        return;
    }
    // A real Windows names the process of every connection that one holds,
    // and process 0 for one that none holds any more.
    if (row.pid == own_pid || row.state == MIB_TCP_STATE_TIME_WAIT || row.state == MIB_TCP_STATE_DELETE_TCB ||
        (row.pid == 0 && tcp_close_under_way(row.state))) {
        return;
    }
    const bool named = row.pid != 0;
    bool& found = named ? rows->named_found : rows->unnamed_found;
    if (found) {
        return;
    }
    found = true;
    loopback_connection& connection = named ? rows->named : rows->unnamed;
    format_end(row.local, row.local_port, connection.local, sizeof connection.local);
    format_end(row.remote, row.remote_port, connection.remote, sizeof connection.remote);
}

// A table without owners (GetTcpTable, GetTcp6Table), in a buffer of
// malloc's for the caller to free; null when it cannot be read.
template <typename table_type> table_type* read_plain_table(ULONG(WINAPI* read)(table_type*, ULONG*, BOOL))
{
    ULONG size = first_table_size;
    // The table may grow between the call that sizes it and the next.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto* table = static_cast<table_type*>(std::malloc(size));
        if (table == nullptr) {
            return nullptr;
        }
        const ULONG result = read(table, &size, FALSE);
        if (result == NO_ERROR) {
            return table;
        }
        std::free(table);
        if (result != ERROR_INSUFFICIENT_BUFFER) {
            return nullptr;
        }
        size += 4096;
    }
    return nullptr;
}

// Whether judge_row may count the row, whatever process it names.
bool may_count(const unsigned char* local, DWORD local_port, DWORD state, unsigned port)
{
    return ntohs(static_cast<u_short>(local_port)) == port && is_page_address(local) &&
           state != MIB_TCP_STATE_LISTEN && state != MIB_TCP_STATE_TIME_WAIT &&
           state != MIB_TCP_STATE_DELETE_TCB;
}

// Whether the tables without owners show a row at the port that judge_row
// may count; true where they cannot be read. The owners are the cost of a
// read (under wine, a lookup of every row's process).
bool owners_needed(unsigned port)
{
    auto* ipv4 = read_plain_table(GetTcpTable);
    auto* ipv6 = read_plain_table(GetTcp6Table);
    bool needed = ipv4 == nullptr || ipv6 == nullptr;
    unsigned char local[16] = {};
    std::memcpy(local, mapped_prefix, 12);
    for (DWORD i = 0; ipv4 != nullptr && !needed && i < ipv4->dwNumEntries; ++i) {
        const MIB_TCPROW& row = ipv4->table[i];
        std::memcpy(local + 12, &row.dwLocalAddr, 4);
        needed = may_count(local, row.dwLocalPort, row.dwState, port);
    }
    for (DWORD i = 0; ipv6 != nullptr && !needed && i < ipv6->dwNumEntries; ++i) {
        const MIB_TCP6ROW& row = ipv6->table[i];
        needed = may_count(row.LocalAddr.s6_addr, row.dwLocalPort, static_cast<DWORD>(row.State), port);
    }
    std::free(ipv4);
    std::free(ipv6);
    return needed;
}

} // namespace

bool loopback_connection_held(int port, bool caller_may_hold, loopback_connection* found)
{
    *found = loopback_connection{};
    port_rows rows{};
    if (!owners_needed(static_cast<unsigned>(port))) {
        return false;
    }
    const DWORD own_pid = GetCurrentProcessId();
    auto* ipv4 = static_cast<MIB_TCPTABLE_OWNER_PID*>(read_table(AF_INET));
    auto* ipv6 = static_cast<MIB_TCP6TABLE_OWNER_PID*>(read_table(AF_INET6));
    const bool readable = ipv4 != nullptr && ipv6 != nullptr;
    for (DWORD i = 0; ipv4 != nullptr && i < ipv4->dwNumEntries; ++i) {
        judge_row(ipv4_row(ipv4->table[i]), static_cast<unsigned>(port), own_pid, &rows);
    }
    for (DWORD i = 0; ipv6 != nullptr && i < ipv6->dwNumEntries; ++i) {
        judge_row(ipv6_row(ipv6->table[i]), static_cast<unsigned>(port), own_pid, &rows);
    }
    std::free(ipv4);
    std::free(ipv6);
    if (!readable) {
        return true;
    }
    if (rows.named_found) {
        *found = rows.named;
        return true;
    }
    // Where the table names no process at our own listener (wine), a
    // connection of process 0 may be ours once we may hold some.
    if (rows.unnamed_found && (!caller_may_hold || rows.own_listener_named)) {
        *found = rows.unnamed;
        return true;
    }
    return false;
}
