// Who may be a server: the one rule, as pipe_connect applies it and as a
// check of a server sees it.
#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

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

} // namespace
