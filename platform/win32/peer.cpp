// Who made a connection to the page server on Windows: the process that
// the system's table of TCP connections names as the owner of the other
// end, and the user of its token. The table is judged by
// common/peer_rows.cpp.
#include "platform/peer.h"

#include "platform/common/peer_rows.h"
#include "platform/trust.h"
#include "platform/win32/internal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

// After windows.h, which they need.
#include <iphlpapi.h>
#include <sddl.h>
#include <ws2tcpip.h>

namespace {

// What the account's lookup found.
struct account_lookup {
    pipe_peer account;
    DWORD error;
};

// The states of a connection that its process has closed.
bool is_closing(DWORD state) { return state == MIB_TCP_STATE_CLOSED || tcp_close_under_way(state); }

// The table keeps a port in network order in the low 16 bits.
int table_port(DWORD port) { return ntohs(static_cast<u_short>(port)); }

peer_endpoint ipv4_endpoint(DWORD address, int port)
{
    peer_endpoint endpoint{};
    endpoint.address[10] = 0xff;
    endpoint.address[11] = 0xff;
    std::memcpy(endpoint.address + 12, &address, 4);
    endpoint.port = port;
    return endpoint;
}

peer_endpoint ipv6_endpoint(const UCHAR* address, int port)
{
    peer_endpoint endpoint{};
    std::memcpy(endpoint.address, address, 16);
    endpoint.port = port;
    return endpoint;
}

// The token user of process pid, judged: the client's own user, or
// LocalSystem. A process that cannot be opened is nobody's that we trust.
peer_account account_of_process(unsigned long pid, void* context)
{
    auto* lookup = static_cast<account_lookup*>(context);
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        lookup->error = GetLastError();
        return peer_account::cannot_open;
    }
    HANDLE token = nullptr;
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
    DWORD size = 0;
    bool read = false;
    if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
        read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) != FALSE;
        if (!read) {
            lookup->error = GetLastError();
        }
        CloseHandle(token);
    } else {
        lookup->error = GetLastError();
    }
    CloseHandle(process);
    if (!read) {
        return peer_account::cannot_open;
    }
    const PSID user = reinterpret_cast<const TOKEN_USER*>(buffer)->User.Sid;
    judge_sid(user, &lookup->account);
    alignas(SID) unsigned char own[SECURITY_MAX_SID_SIZE] = {};
    if (own_user_sid(own) && EqualSid(user, own)) {
        return peer_account::own_user;
    }
    return IsWellKnownSid(user, WinLocalSystemSid) ? peer_account::system : peer_account::other_user;
}

// The table of one address family, in a buffer of malloc's (freed by the
// caller), or null with *error set.
void* read_table(ULONG family, DWORD* error)
{
    DWORD size = 0;
    void* table = nullptr;
    // The table may grow between the two calls; a few tries are enough.
    for (int attempt = 0; attempt < 4; ++attempt) {
        *error = GetExtendedTcpTable(table, &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
        if (*error == NO_ERROR) {
            return table;
        }
        std::free(table);
        table = nullptr;
        if (*error != ERROR_INSUFFICIENT_BUFFER) {
            return nullptr;
        }
        table = std::malloc(size);
        if (table == nullptr) {
            *error = ERROR_NOT_ENOUGH_MEMORY;
            return nullptr;
        }
    }
    std::free(table);
    return nullptr;
}

// The rows of the table, in a buffer of malloc's (freed by the caller).
peer_row* table_rows(ULONG family, std::size_t* count, DWORD* error)
{
    *count = 0;
    void* table = read_table(family, error);
    if (table == nullptr) {
        return nullptr;
    }
    const DWORD entries = family == AF_INET ? static_cast<MIB_TCPTABLE_OWNER_PID*>(table)->dwNumEntries
                                            : static_cast<MIB_TCP6TABLE_OWNER_PID*>(table)->dwNumEntries;
    auto* rows = static_cast<peer_row*>(std::calloc(entries > 0 ? entries : 1, sizeof(peer_row)));
    if (rows == nullptr) {
        std::free(table);
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    for (DWORD i = 0; i < entries; ++i) {
        peer_row& row = rows[i];
        if (family == AF_INET) {
            const MIB_TCPROW_OWNER_PID& entry = static_cast<MIB_TCPTABLE_OWNER_PID*>(table)->table[i];
            row.local = ipv4_endpoint(entry.dwLocalAddr, table_port(entry.dwLocalPort));
            row.remote = ipv4_endpoint(entry.dwRemoteAddr, table_port(entry.dwRemotePort));
            row.listening = entry.dwState == MIB_TCP_STATE_LISTEN;
            row.closing = is_closing(entry.dwState);
            row.pid = entry.dwOwningPid;
        } else {
            const MIB_TCP6ROW_OWNER_PID& entry = static_cast<MIB_TCP6TABLE_OWNER_PID*>(table)->table[i];
            row.local = ipv6_endpoint(entry.ucLocalAddr, table_port(entry.dwLocalPort));
            row.remote = ipv6_endpoint(entry.ucRemoteAddr, table_port(entry.dwRemotePort));
            row.listening = entry.dwState == MIB_TCP_STATE_LISTEN;
            row.closing = is_closing(entry.dwState);
            row.pid = entry.dwOwningPid;
        }
    }
    std::free(table);
    *count = entries;
    return rows;
}

} // namespace

namespace {

// Our end and the other end of the connection, and the table's family.
// False for an address or port that the lookup does not take.
bool connection_ends(const char* remote_address, int remote_port, int local_port, peer_endpoint* other,
                     peer_endpoint* ours, ULONG* family)
{
    in_addr ipv4{};
    in6_addr ipv6{};
    if (remote_address == nullptr || remote_port <= 0 || remote_port > 65535) {
        return false;
    }
    if (inet_pton(AF_INET, remote_address, &ipv4) == 1) {
        DWORD address = 0;
        std::memcpy(&address, &ipv4, sizeof address);
        *other = ipv4_endpoint(address, remote_port);
        *ours = ipv4_endpoint(htonl(INADDR_LOOPBACK), local_port);
        *family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, remote_address, &ipv6) == 1) {
        *other = ipv6_endpoint(ipv6.s6_addr, remote_port);
        *ours = ipv6_endpoint(in6addr_loopback.s6_addr, local_port);
        *family = AF_INET6;
        return true;
    }
    return false;
}

// Whether the table shows our own listener at ours without its process.
bool shows_listener_unowned(const peer_row* rows, std::size_t count, const peer_endpoint& ours)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (rows[i].listening && rows[i].pid == 0 && rows[i].local.port == ours.port &&
            std::memcmp(rows[i].local.address, ours.address, sizeof ours.address) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

void connection_peer_of(const char* remote_address, int remote_port, int local_port, connection_peer* peer)
{
    *peer = connection_peer{};
    peer->kind = peer_kind::not_found;
    peer_endpoint other{};
    peer_endpoint ours{};
    ULONG family = AF_INET;
    if (!connection_ends(remote_address, remote_port, local_port, &other, &ours, &family)) {
        peer->failure = peer_lookup_failure::bad_address;
        return;
    }
    // Once the table has shown our own listener without its process, as
    // wine's does, no table of this system names owners: it is not read
    // again (under wine each read costs a large part of a second, and a
    // burst of submissions would wait for one read each).
    static std::mutex table_lock;
    static bool owners_unnamed = false;
    const std::lock_guard<std::mutex> hold(table_lock);
    if (owners_unnamed) {
        peer->kind = peer_kind::not_checked;
        return;
    }
    std::size_t count = 0;
    DWORD error = NO_ERROR;
    peer_row* rows = table_rows(family, &count, &error);
    if (rows == nullptr) {
        peer->failure = peer_lookup_failure::unreadable;
        peer->error = static_cast<int>(error);
        return;
    }
    account_lookup lookup{};
    unsigned long pid = 0;
    peer->kind = judge_peer_rows(rows, count, other, ours, GetCurrentProcessId(), account_of_process, &lookup,
                                 &peer->failure, &pid);
    owners_unnamed = peer->kind == peer_kind::not_checked && shows_listener_unowned(rows, count, ours);
    std::free(rows);
    // The client's own process: its own user, read from its own token.
    alignas(SID) unsigned char own[SECURITY_MAX_SID_SIZE] = {};
    if (peer->kind == peer_kind::own_user && lookup.account.identity[0] == '\0' && own_user_sid(own)) {
        judge_sid(own, &lookup.account);
    }
    peer->account = lookup.account;
    peer->error = static_cast<int>(lookup.error);
}

std::size_t connection_trusted_peers(pipe_peer* peers, std::size_t limit)
{
    // The page's door is narrower than the pipe's: the first two of its
    // list, the own user and LocalSystem.
    return pipe_trusted_peers(peers, limit < 2 ? limit : 2);
}
