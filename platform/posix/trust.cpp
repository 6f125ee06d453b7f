// Who may be the KZR-2 Server on Linux: a server that runs as the client's
// own user or as root, as the kernel tells of the process at the other end
// of the socket (SO_PEERCRED).
#include "platform/trust.h"

#include "platform/console.h"
#include "platform/posix/internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

// Only a server running as our own user, or as root, may answer for the
// KZR-2 Server: anyone else could claim the name first and read requests.
bool uid_is_trusted(uid_t uid) { return uid == getuid() || uid == 0; }

bool peer_uid(int fd, uid_t* uid)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return false;
    }
    *uid = peer.uid;
    return true;
}

namespace {

// A user's name, escaped; empty where the user database does not know the id.
void user_name(uid_t uid, char* name, std::size_t size)
{
    name[0] = '\0';
    passwd entry{};
    passwd* found = nullptr;
    char strings[1024] = {};
    if (getpwuid_r(uid, &entry, strings, sizeof strings, &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        escape_outside_text(found->pw_name, std::strlen(found->pw_name), name, size);
    }
}

} // namespace

void judge_uid(uid_t uid, pipe_peer* peer)
{
    *peer = pipe_peer{};
    std::snprintf(peer->identity, sizeof peer->identity, "%lu", static_cast<unsigned long>(uid));
    user_name(uid, peer->name, sizeof peer->name);
    peer->trusted = uid_is_trusted(uid);
}

bool pipe_judge_peer(const char* identity, pipe_peer* peer)
{
    *peer = pipe_peer{};
    if (identity == nullptr || *identity < '0' || *identity > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(identity, &end, 10);
    if (errno != 0 || *end != '\0' || value > static_cast<uid_t>(-1)) {
        return false;
    }
    judge_uid(static_cast<uid_t>(value), peer);
    return true;
}

bool pipe_peer_of(pipe_handle pipe, pipe_peer* peer)
{
    *peer = pipe_peer{};
    uid_t uid = 0;
    if (!peer_uid(static_cast<int>(pipe), &uid)) {
        return false;
    }
    judge_uid(uid, peer);
    return true;
}

std::size_t pipe_trusted_peers(pipe_peer* peers, std::size_t limit)
{
    std::size_t count = 0;
    if (getuid() != 0 && count < limit) {
        judge_uid(getuid(), &peers[count++]);
    }
    if (count < limit) {
        judge_uid(0, &peers[count++]);
    }
    return count;
}
