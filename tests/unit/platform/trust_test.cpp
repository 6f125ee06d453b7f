// Who may be a server: the one rule, as pipe_connect applies it and as a
// check of a server sees it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "console/peer_text.h"
#include "platform/trust.h"
#include "tests/unit/platform/support.h"

namespace {

// The rule that pipe_connect applies, as a check of a server sees it.
TEST(trust_test, peers_are_judged_by_the_one_rule)
{
    const std::string own = std::to_string(getuid());
    const struct {
        const char* identity;
        bool valid;
        bool trusted;
    } cases[] = {
        {"0", true, true},
        {own.c_str(), true, true},
        {"65534", true, getuid() == nobody},
        {"", false, false},
        {"root", false, false},
        {"-1", false, false},
        {"4294967296", false, false},
        {"12x", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        pipe_peer peer{};
        EXPECT_EQ(pipe_judge_peer(c.identity, &peer), c.valid);
        EXPECT_EQ(peer.trusted, c.trusted);
        if (c.valid) {
            EXPECT_STREQ(peer.identity, c.identity);
        }
    }
    pipe_peer peer{};
    ASSERT_TRUE(pipe_judge_peer("0", &peer));
    EXPECT_STREQ(peer.name, "root");

    pipe_pair p("judged");
    ASSERT_TRUE(pipe_peer_of(p.client, &peer));
    EXPECT_STREQ(peer.identity, own.c_str());
    EXPECT_TRUE(peer.trusted);
}

// The list of trusted accounts is worded from what the layer gives: the own
// user first, the well-known accounts by their names, the last after "or",
// a list cut to fit ending in "...".
TEST(trust_test, the_trusted_accounts_are_worded_as_one_list)
{
    const pipe_peer alice{"1000", "alice", true};
    const pipe_peer root{"0", "root", true};
    const pipe_peer unnamed{"4242", "", true};
    const pipe_peer escaped{"4243", "ev\\x1b[2Jil", true};
    const pipe_peer system{"S-1-5-18", "", true};
    const pipe_peer administrators{"S-1-5-32-544", "", true};
    const pipe_peer services{"S-1-5-80-...", "", true};
    const struct {
        const char* what;
        std::vector<pipe_peer> peers;
        std::size_t size;
        const char* said;
    } cases[] = {
        {"a user and root", {alice, root}, 256, "its own user alice (uid 1000) or root (uid 0)"},
        {"root alone", {root}, 256, "root (uid 0) alone"},
        {"a user without a name", {unnamed, root}, 256, "its own user uid 4242 or root (uid 0)"},
        {"a name as the layer escaped it",
         {escaped, root},
         256,
         "its own user ev\\x1b[2Jil (uid 4243) or root (uid 0)"},
        {"the well-known accounts",
         {alice, system, administrators, services},
         256,
         "its own user alice (uid 1000), LocalSystem (S-1-5-18), the Administrators (S-1-5-32-544) or a "
         "service's own SID (S-1-5-80-...)"},
        {"a list cut to fit", {alice, root}, 24, "its own user alice (..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char text[256] = {};
        word_trusted_peers(c.peers.data(), c.peers.size(), text, c.size);
        EXPECT_STREQ(text, c.said);
    }
}

// The layer's own list is worded likewise, with the own user first.
TEST(trust_test, the_layers_list_names_the_own_user_and_root)
{
    pipe_peer peers[pipe_trusted_peer_limit] = {};
    const std::size_t count = pipe_trusted_peers(peers, pipe_trusted_peer_limit);
    ASSERT_EQ(count, getuid() == 0 ? 1U : 2U);
    EXPECT_STREQ(peers[0].identity, std::to_string(getuid()).c_str());
    EXPECT_STREQ(peers[count - 1].identity, "0");
    EXPECT_TRUE(peers[0].trusted && peers[count - 1].trusted);
    char text[256] = {};
    word_pipe_trusted_peers(text, sizeof text);
    EXPECT_EQ(std::string(text).rfind(getuid() == 0 ? "root (uid 0) alone" : "its own user ", 0), 0U) << text;
}

} // namespace
