// The one escaping of text that others control before it reaches a console:
// the same on every platform, so it lives beside them rather than in either.
#include "platform/platform.h"

#include <cstring>

std::size_t escape_outside_text(const char* text, std::size_t length, char* out, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    static const char hex[] = "0123456789abcdef";
    const char ellipsis[] = "...";
    const std::size_t ellipsis_length = sizeof ellipsis - 1;
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char piece[4] = {};
        std::size_t piece_length = 1;
        if (byte < 0x20 || byte > 0x7e) {
            piece[0] = '\\';
            piece[1] = 'x';
            piece[2] = hex[byte >> 4];
            piece[3] = hex[byte & 0x0f];
            piece_length = 4;
        } else if (byte == '\\') {
            piece[0] = piece[1] = '\\';
            piece_length = 2;
        } else {
            piece[0] = static_cast<char>(byte);
        }
        // Room is kept for the ellipsis unless this is the last character.
        const std::size_t reserve = i + 1 < length ? ellipsis_length : 0;
        if (used + piece_length + reserve >= size) {
            if (used + ellipsis_length < size) {
                std::memcpy(out + used, ellipsis, ellipsis_length);
                used += ellipsis_length;
            }
            break;
        }
        std::memcpy(out + used, piece, piece_length);
        used += piece_length;
    }
    out[used] = '\0';
    return used;
}
