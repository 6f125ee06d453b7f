// The decision over a table of connections, for win32/peer.cpp.
#include "platform/common/peer_rows.h"

#include <cstring>

namespace {

bool same(const peer_endpoint& a, const peer_endpoint& b)
{
    return a.port == b.port && std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

} // namespace

peer_kind judge_peer_rows(const peer_row* rows, std::size_t count, const peer_endpoint& peer,
                          const peer_endpoint& ours, unsigned long own_pid, peer_account_of account_of,
                          void* context, peer_lookup_failure* failure, unsigned long* pid)
{
    *failure = peer_lookup_failure::none;
    *pid = 0;
    bool knows_our_listener = false;
    const peer_row* found = nullptr;
    std::size_t matches = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const peer_row& row = rows[i];
        if (row.listening) {
            knows_our_listener = knows_our_listener || (row.pid == own_pid && same(row.local, ours));
        } else if (same(row.local, peer) && same(row.remote, ours)) {
            found = &row;
            ++matches;
        }
    }
    // A table that does not know our own listener names no owners (wine):
    // none of its rows can be trusted, a PID of ours in them included.
    if (!knows_our_listener) {
        return peer_kind::not_checked;
    }
    // Two rows for one connection cannot be told apart: neither is trusted.
    if (matches != 1 || found->closing || found->pid == 0) {
        *failure = peer_lookup_failure::gone;
        return peer_kind::not_found;
    }
    *pid = found->pid;
    if (found->pid == own_pid) {
        return peer_kind::own_user;
    }
    switch (account_of(found->pid, context)) {
    case peer_account::own_user: return peer_kind::own_user;
    case peer_account::system: return peer_kind::system;
    case peer_account::other_user: return peer_kind::other_user;
    case peer_account::cannot_open: break;
    }
    *failure = peer_lookup_failure::process_closed;
    return peer_kind::not_found;
}
