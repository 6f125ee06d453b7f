#include "tools/stand_in_reply.h"

#include <cstring>

const char long_reply_tail[] = "TAIL";

namespace {

const char echo_prefix[] = "echo: ";
const char hidden_part[] = "\0hidden"; // the zero byte is part of it

// Copies as much of bytes as fits before limit; gives the new length.
std::size_t append(char* reply, std::size_t used, std::size_t limit, const char* bytes, std::size_t count)
{
    const std::size_t room = used < limit ? limit - used : 0;
    const std::size_t take = count < room ? count : room;
    std::memcpy(reply + used, bytes, take);
    return used + take;
}

std::size_t build_reply(reply_shape shape, const char* request, std::size_t length, char* reply,
                        std::size_t size, std::size_t long_length)
{
    const std::size_t tail_length = sizeof long_reply_tail - 1;
    const bool long_fits =
        shape == reply_shape::long_reply && size >= long_length && long_length >= tail_length;
    // A long reply keeps its tail, so its echo stops where the tail begins.
    const std::size_t echo_limit = long_fits ? long_length - tail_length : size;
    std::size_t used = append(reply, 0, echo_limit, echo_prefix, sizeof echo_prefix - 1);
    used = append(reply, used, echo_limit, request, length);
    // The hidden part goes in whole, 7 bytes, or not at all. size - used cannot wrap, as append
    // keeps used within size.
    if (shape == reply_shape::zero_inside && size - used >= sizeof hidden_part - 1) {
        used = append(reply, used, size, hidden_part, sizeof hidden_part - 1);
    } else if (long_fits) {
        std::memset(reply + used, '.', echo_limit - used);
        std::memcpy(reply + echo_limit, long_reply_tail, tail_length);
        used = long_length;
    }
    return used;
}

} // namespace

std::size_t make_reply(reply_shape shape, const char* request, std::size_t length, char* reply,
                       std::size_t size)
{
    return build_reply(shape, request, length, reply, size, long_reply_length);
}

std::size_t make_long_reply(const char* request, std::size_t length, char* reply, std::size_t size,
                            std::size_t reply_length)
{
    return build_reply(reply_shape::long_reply, request, length, reply, size, reply_length);
}
