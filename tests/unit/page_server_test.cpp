// The start's wait for closed connections that still linger on an address.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/page_server.h"

namespace {

// A try that meets lingering connections a number of times, then ends.
struct scripted_address {
    int lingering_tries;
    address_try then;
    int calls;
};

address_try try_scripted(void* context)
{
    auto* address = static_cast<scripted_address*>(context);
    ++address->calls;
    return address->calls <= address->lingering_tries ? address_try::lingering : address->then;
}

using clock_type = std::chrono::steady_clock;

long long ms_since(clock_type::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
}

TEST(wait_test, ends_with_the_first_try_that_meets_no_lingering_connection)
{
    struct row {
        const char* name;
        int lingering_tries;
        address_try then;
        int stderr_lines;
    };
    const row rows[] = {
        {"free at once", 0, address_try::done, 0},
        {"a program at once", 0, address_try::taken, 0},
        {"free once the connections are gone", 3, address_try::done, 1},
        {"a program once the connections are gone", 3, address_try::taken, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_address address{r.lingering_tries, r.then, 0};
        testing::internal::CaptureStderr();
        const auto start = clock_type::now();
        EXPECT_EQ(wait_out_lingering("[::1]:49374", try_scripted, &address, 60000, 10), r.then);
        const long long waited_ms = ms_since(start);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(address.calls, r.lingering_tries + 1);
        // Tried again at each interval, not at the end of the bound.
        EXPECT_LT(waited_ms, 10000);
        if (r.stderr_lines == 0) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_EQ(
                said,
                "kzr2-client: waiting for [::1]:49374, which a connection of this machine still uses (at "
                "most 60 s)\n");
        }
    }
}

TEST(wait_test, gives_up_at_its_bound)
{
    // Free after some 2 s of tries, long after the bound.
    scripted_address address{200, address_try::done, 0};
    testing::internal::CaptureStderr();
    const auto start = clock_type::now();
    EXPECT_EQ(wait_out_lingering("127.0.0.1:49374", try_scripted, &address, 300, 10), address_try::lingering);
    const long long waited_ms = ms_since(start);
    testing::internal::GetCapturedStderr();
    EXPECT_GE(waited_ms, 300);
    EXPECT_LT(waited_ms, 3000);
    EXPECT_GT(address.calls, 2);
}

} // namespace
