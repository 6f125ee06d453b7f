// The one escaping of text that others control before it reaches a console:
// the same on every platform, so it lives beside them rather than in either.
#include "platform/console.h"

#include <cstring>

namespace {

// The printable form of one byte, in piece (4 bytes); gives its length. A
// backslash begins every escape, so a backslash of the text is escaped as
// well, and so is the quote that encloses outside text in a line.
std::size_t escape_byte(unsigned char byte, char* piece)
{
    static const char hex[] = "0123456789abcdef";
    if (byte == '\\' || byte == '"') {
        piece[0] = '\\';
        piece[1] = static_cast<char>(byte);
        return 2;
    }
    if (byte < 0x20 || byte > 0x7e) {
        piece[0] = '\\';
        piece[1] = 'x';
        piece[2] = hex[byte >> 4];
        piece[3] = hex[byte & 0x0f];
        return 4;
    }
    piece[0] = static_cast<char>(byte);
    return 1;
}

} // namespace

std::size_t escape_outside_text(const char* text, std::size_t length, char* out, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    char piece[4] = {};
    std::size_t whole = 0;
    for (std::size_t i = 0; i < length; ++i) {
        whole += escape_byte(static_cast<unsigned char>(text[i]), piece);
    }
    // Cut text keeps room for the ellipsis that says so.
    const char ellipsis[] = "...";
    const std::size_t room = whole < size ? size - 1 : (size > sizeof ellipsis ? size - sizeof ellipsis : 0);
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t piece_length = escape_byte(static_cast<unsigned char>(text[i]), piece);
        if (used + piece_length > room) {
            break;
        }
        std::memcpy(out + used, piece, piece_length);
        used += piece_length;
    }
    if (whole >= size && size > sizeof ellipsis) {
        std::memcpy(out + used, ellipsis, sizeof ellipsis - 1);
        used += sizeof ellipsis - 1;
    }
    out[used] = '\0';
    return used;
}
