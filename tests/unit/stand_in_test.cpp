// The stand-in's answers: whatever a request holds and however long it is,
// the answer has its shape and stays inside the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/stand_in_reply.h"

namespace {

constexpr std::size_t buffer_size = 4096; // the stand-in's own
constexpr std::size_t guard_size = 64;
constexpr char guard_byte = '#';

// A request of length bytes that shows where each byte ended up.
std::string request_of(std::size_t length)
{
    std::string request(length, 'r');
    for (std::size_t i = 0; i < length; i += 50) {
        request[i] = static_cast<char>('a' + (i / 50) % 26);
    }
    return request;
}

// Builds the answer into a buffer with guard bytes behind it; checks that
// none of them was touched and gives the answer.
std::string answer(reply_shape shape, const std::string& request, std::size_t size)
{
    std::vector<char> buffer(size + guard_size, guard_byte);
    const std::size_t length = make_reply(shape, request.data(), request.size(), buffer.data(), size);
    EXPECT_LE(length, size);
    for (std::size_t i = size; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], guard_byte) << "written past the buffer at " << i;
    }
    return std::string(buffer.data(), length < size ? length : size);
}

TEST(stand_in_reply, every_shape_keeps_its_form_at_every_request_length)
{
    // 4083: "echo: ", the request and the zero part fill the buffer exactly.
    const std::size_t lengths[] = {0,   1,    255,  689,  690,  691,  694,  695,
                                   700, 4083, 4089, 4090, 4091, 4096, 10000};
    for (const std::size_t length : lengths) {
        SCOPED_TRACE("request of " + std::to_string(length) + " bytes");
        const std::string request = request_of(length);
        const std::string echo = ("echo: " + request).substr(0, buffer_size);

        EXPECT_EQ(answer(reply_shape::echo, request, buffer_size), echo);

        const std::string hidden(std::string("\0hidden", 7));
        const std::string zero = answer(reply_shape::zero_inside, request, buffer_size);
        EXPECT_EQ(zero, echo.size() + hidden.size() <= buffer_size ? echo + hidden : echo);

        // Always 700 bytes: as much echo as leaves room for the tail.
        const std::string long_reply = answer(reply_shape::long_reply, request, buffer_size);
        ASSERT_EQ(long_reply.size(), long_reply_length);
        const std::size_t echoed = echo.size() < long_reply_length - 4 ? echo.size() : long_reply_length - 4;
        EXPECT_EQ(long_reply.substr(0, echoed), echo.substr(0, echoed));
        EXPECT_EQ(long_reply.substr(echoed, long_reply_length - 4 - echoed),
                  std::string(long_reply_length - 4 - echoed, '.'));
        EXPECT_EQ(long_reply.substr(long_reply_length - 4), long_reply_tail);
    }
}

TEST(stand_in_reply, a_buffer_too_small_for_the_shape_is_filled_and_no_more)
{
    const std::string request = request_of(100);
    // 700: just room for the long reply, which is then whole.
    const std::size_t sizes[] = {1, 6, 7, 50, 106, 112, 113, 699, 700};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE("buffer of " + std::to_string(size) + " bytes");
        const std::string echo = ("echo: " + request).substr(0, size);
        EXPECT_EQ(answer(reply_shape::echo, request, size), echo);
        const std::string long_reply = answer(reply_shape::long_reply, request, size);
        if (size < long_reply_length) {
            EXPECT_EQ(long_reply, echo);
        } else {
            ASSERT_EQ(long_reply.size(), long_reply_length);
            EXPECT_EQ(long_reply.substr(0, echo.size()), echo);
            EXPECT_EQ(long_reply.substr(long_reply_length - 4), long_reply_tail);
        }
        const std::string zero = answer(reply_shape::zero_inside, request, size);
        EXPECT_EQ(zero.substr(0, echo.size()), echo);
        EXPECT_LE(zero.size(), size);
    }
}

} // namespace
