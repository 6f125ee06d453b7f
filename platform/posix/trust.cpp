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

void judge_uid(uid_t uid, pipe_peer* peer)
{
    *peer = pipe_peer{};
    std::snprintf(peer->identity, sizeof peer->identity, "%lu", static_cast<unsigned long>(uid));
    user_name(uid, peer->name, sizeof peer->name);
    peer->trusted = uid_is_trusted(uid);
}

} // namespace

void describe_user(uid_t uid, char* text, std::size_t size)
{
    pipe_peer peer{};
    judge_uid(uid, &peer);
    pipe_describe_peer(peer, text, size);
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

void pipe_describe_peer(const pipe_peer& peer, char* text, std::size_t size)
{
    if (peer.name[0] != '\0') {
        std::snprintf(text, size, "%s (uid %s)", peer.name, peer.identity);
    } else {
        std::snprintf(text, size, "uid %s", peer.identity);
    }
}

void pipe_trusted_peers(char* text, std::size_t size)
{
    char own[160] = {};
    char root[160] = {};
    describe_user(getuid(), own, sizeof own);
    describe_user(0, root, sizeof root);
    if (getuid() == 0) {
        std::snprintf(text, size, "%s alone", root);
    } else {
        std::snprintf(text, size, "its own user %s or %s", own, root);
    }
}
