#include "console/peer_text.h"

#include <cstring>

#include "console/console_note.h"
#include "platform/pipe.h"

namespace {

// The accounts that Windows trusts whoever runs the client, by the names
// that its documentation gives them.
const struct {
    const char* identity;
    const char* name;
} well_known_accounts[] = {
    {"S-1-5-18", "LocalSystem"},    {"S-1-5-32-544", "the Administrators"},  {"S-1-5-19", "LocalService"},
    {"S-1-5-20", "NetworkService"}, {"S-1-5-80-...", "a service's own SID"},
};

// One entry of a list of trusted peers.
void word_trusted_peer(const pipe_peer& peer, char* text, std::size_t size)
{
    for (const auto& account : well_known_accounts) {
        if (std::strcmp(peer.identity, account.identity) == 0) {
            format_line(text, size, "%s (%s)", account.name, account.identity);
            return;
        }
    }
    word_peer(peer, text, size);
}

} // namespace

void word_peer(const pipe_peer& peer, char* text, std::size_t size)
{
    const bool named_pipe = pipe_platform_naming == pipe_naming::named_pipe;
    if (peer.identity[0] == '\0') {
        format_line(text, size, "%s", named_pipe ? "an unreadable SID" : "an unknown user");
    } else if (peer.name[0] == '\0') {
        format_line(text, size, "%s%s", named_pipe ? "" : "uid ", peer.identity);
    } else if (named_pipe) {
        format_line(text, size, "%s (%s)", peer.identity, peer.name);
    } else {
        format_line(text, size, "%s (uid %s)", peer.name, peer.identity);
    }
}

void word_trusted_peers(const pipe_peer* peers, std::size_t count, char* text, std::size_t size)
{
    char line[1024] = {};
    char entry[256] = {};
    if (count > 0) {
        word_trusted_peer(peers[0], entry, sizeof entry);
    }
    format_line(line, sizeof line, count == 1 ? "%s alone" : "its own user %s", entry);
    for (std::size_t i = 1; i < count; ++i) {
        word_trusted_peer(peers[i], entry, sizeof entry);
        const std::size_t used = std::strlen(line);
        format_line(line + used, sizeof line - used, "%s%s", i + 1 == count ? " or " : ", ", entry);
    }
    format_line(text, size, "%s", line);
}

void word_pipe_trusted_peers(char* text, std::size_t size)
{
    pipe_peer peers[pipe_trusted_peer_limit] = {};
    word_trusted_peers(peers, pipe_trusted_peers(peers, pipe_trusted_peer_limit), text, size);
}
