// The answers of kzr2-stand-in, apart from its pipe so that they can be
// tested on their own.
#pragma once

#include <cstddef>

enum class reply_shape { echo, long_reply, zero_inside };

// A long reply is longer than the client reads (511 bytes) and ends in a
// marker that the client must never show.
constexpr std::size_t long_reply_length = 700;
extern const char long_reply_tail[];

// Builds the answer to a request of length bytes (any bytes, any length)
// into reply, size bytes; gives its length, which is never more than size.
//   echo:        "echo: " and the request, cut where the buffer ends;
//   zero_inside: the echo, then a zero byte and "hidden" where they fit;
//   long_reply:  exactly long_reply_length bytes where size allows: the
//                echo, cut to leave room, then dots up to the tail.
std::size_t make_reply(reply_shape shape, const char* request, std::size_t length, char* reply,
                       std::size_t size);

// A long reply of reply_length bytes (at least the tail's) in place of
// long_reply_length; where size is less, the echo as above.
std::size_t make_long_reply(const char* request, std::size_t length, char* reply, std::size_t size,
                            std::size_t reply_length);
