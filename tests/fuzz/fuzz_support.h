// What the fuzz targets share: a reading of the rendered page that is
// independent of the code that wrote it, so that every input can be checked
// against the page's rules rather than against the client's own logic.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "web/page.h"
#include "web/page_template.h"

// Ends the run on a broken rule. The abort lets libFuzzer keep the input
// as a crash artifact and print its stack.
[[noreturn]] inline void fuzz_fail(const char* rule)
{
    std::fprintf(stderr, "kzr2 fuzz: broken rule: %s\n", rule);
    std::fflush(stderr);
    std::abort();
}

inline void fuzz_check(bool holds, const char* rule)
{
    if (!holds) {
        fuzz_fail(rule);
    }
}

// The five bytes that may never appear raw in a text inside the page, and
// the only references that may stand for them.
struct html_piece {
    char byte;
    const char* reference;
};
constexpr html_piece html_pieces[] = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"},
};

inline const char* reference_for(char byte)
{
    for (const html_piece& piece : html_pieces) {
        if (piece.byte == byte) {
            return piece.reference;
        }
    }
    return nullptr;
}

// Undoes the escaping of a text of length bytes into out (size bytes,
// zero-terminated). False when a special byte stands raw or an '&' starts
// anything but one of the five references: such a text could leave its
// attribute value or change the markup.
inline bool html_unescape(const char* text, std::size_t length, char* out, std::size_t size)
{
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        char byte = text[i];
        if (byte == '\0' || (byte != '&' && reference_for(byte) != nullptr)) {
            return false;
        }
        if (byte == '&') {
            bool known = false;
            for (const html_piece& piece : html_pieces) {
                const std::size_t piece_length = std::strlen(piece.reference);
                if (i + piece_length <= length && std::memcmp(text + i, piece.reference, piece_length) == 0) {
                    byte = piece.byte;
                    i += piece_length - 1;
                    known = true;
                    break;
                }
            }
            if (!known) {
                return false;
            }
        }
        if (used + 1 >= size) {
            return false;
        }
        out[used++] = byte;
    }
    out[used] = '\0';
    return true;
}

// Renders the page as handle_page does: mg_printf formats with vsnprintf,
// so snprintf with the same format and arguments gives the same bytes.
inline std::size_t render_page(const char* request_text, const char* reply_text, char* page, std::size_t size)
{
    char escaped_request[escaped_request_size] = {};
    char escaped_reply[escaped_reply_size] = {};
    escape_html(request_text, escaped_request, sizeof escaped_request);
    escape_html(reply_text, escaped_reply, sizeof escaped_reply);
    const int written =
        std::snprintf(page, size, page_template, form_field_name, escaped_request, escaped_reply);
    fuzz_check(written > 0 && static_cast<std::size_t>(written) < size, "the page fits its buffer");
    return static_cast<std::size_t>(written);
}

// The two field values of a rendered page, as they stand in it.
struct page_values {
    const char* request;
    std::size_t request_length;
    const char* reply;
    std::size_t reply_length;
};

// The value of the attribute that marker opens, searched for from `from`:
// it runs to the next single quote. False when either is missing.
inline bool find_value(const char* from, const char* end, const char* marker, std::size_t marker_length,
                       const char** value, const char** value_end)
{
    const char* at =
        static_cast<const char*>(memmem(from, static_cast<std::size_t>(end - from), marker, marker_length));
    if (at == nullptr) {
        return false;
    }
    *value = at + marker_length;
    *value_end = static_cast<const char*>(std::memchr(*value, '\'', static_cast<std::size_t>(end - *value)));
    return *value_end != nullptr;
}

// Finds where each value's attribute ends, its first single quote, and
// checks that the page without the two values is the empty page byte for
// byte: whatever the texts hold, the page has the same elements. False when
// the page has another shape.
inline bool split_page(const char* page, std::size_t length, const char* empty, std::size_t empty_length,
                       page_values* values)
{
    static const char request_marker[] = "name='user_input' value='";
    static const char reply_marker[] = "id='result' value='";
    const char* end = page + length;
    const char* request = nullptr;
    const char* request_end = nullptr;
    const char* reply = nullptr;
    const char* reply_end = nullptr;
    if (!find_value(page, end, request_marker, sizeof request_marker - 1, &request, &request_end) ||
        !find_value(request_end, end, reply_marker, sizeof reply_marker - 1, &reply, &reply_end)) {
        return false;
    }
    values->request = request;
    values->request_length = static_cast<std::size_t>(request_end - request);
    values->reply = reply;
    values->reply_length = static_cast<std::size_t>(reply_end - reply);

    // The page less its two values, piece by piece against the empty page.
    const std::size_t head = static_cast<std::size_t>(request - page);
    const std::size_t middle = static_cast<std::size_t>(reply - request_end);
    const std::size_t tail = static_cast<std::size_t>(end - reply_end);
    return head + middle + tail == empty_length && std::memcmp(page, empty, head) == 0 &&
           std::memcmp(request_end, empty + head, middle) == 0 &&
           std::memcmp(reply_end, empty + head + middle, tail) == 0;
}
