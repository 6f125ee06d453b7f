// Fuzzes the way from a form body to the page: the request text taken from
// the body, and the page rendered around it and around a server reply. The
// input is both the body and the reply, so that one run covers both texts.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tests/fuzz/fuzz_support.h"

namespace {

int hex_digit(unsigned char byte)
{
    if (byte >= '0' && byte <= '9') {
        return byte - '0';
    }
    if (byte >= 'a' && byte <= 'f') {
        return byte - 'a' + 10;
    }
    if (byte >= 'A' && byte <= 'F') {
        return byte - 'A' + 10;
    }
    return -1;
}

unsigned char lower(unsigned char byte) { return byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte; }

// Form decoding of one value: '+' is a space, %XX a byte when both digits
// are inside the value, anything else as it is; at most 255 bytes kept.
void decode_value(const unsigned char* value, std::size_t length, char* text)
{
    std::size_t used = 0;
    for (std::size_t i = 0; i < length && used < request_text_size - 1; ++i) {
        const int high = i + 2 < length ? hex_digit(value[i + 1]) : -1;
        const int low = i + 2 < length ? hex_digit(value[i + 2]) : -1;
        if (value[i] == '%' && high >= 0 && low >= 0) {
            text[used++] = static_cast<char>(high * 16 + low);
            i += 2;
        } else if (value[i] == '+') {
            text[used++] = ' ';
        } else {
            text[used++] = static_cast<char>(value[i]);
        }
    }
    text[used] = '\0';
}

// The request text a form body should give, written apart from the
// library: the first field whose name is user_input in any case, starting
// the body or following '&', with '=' right after the name; its value runs
// to the next '&'. The text is a C string, so it ends at a decoded zero.
void reference_request_text(const unsigned char* body, std::size_t length, char* text)
{
    const std::size_t name_length = std::strlen(form_field_name);
    for (std::size_t start = 0; start + name_length < length; ++start) {
        if (start > 0 && body[start - 1] != '&') {
            continue;
        }
        bool same = body[start + name_length] == '=';
        for (std::size_t i = 0; same && i < name_length; ++i) {
            same = lower(body[start + i]) == static_cast<unsigned char>(form_field_name[i]);
        }
        if (!same) {
            continue;
        }
        const std::size_t value = start + name_length + 1;
        std::size_t value_end = value;
        while (value_end < length && body[value_end] != '&') {
            ++value_end;
        }
        decode_value(body + value, value_end - value, text);
        return;
    }
}

// An escaped text holds no byte that could end its attribute or open markup,
// and unescapes to the text itself, whole.
void check_escaped(const char* text, const char* escaped)
{
    char unescaped[reply_buffer_size] = {};
    fuzz_check(std::strchr(escaped, '\'') == nullptr, "no text can end its attribute value");
    fuzz_check(html_unescape(escaped, std::strlen(escaped), unescaped, sizeof unescaped),
               "every special byte of a text is escaped, and nothing else looks escaped");
    fuzz_check(std::strcmp(unescaped, text) == 0, "the escaped text reads back as the text");
}

char empty_page[8192] = {};
std::size_t empty_page_length = 0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (empty_page_length == 0) {
        empty_page_length = render_page("", "", empty_page, sizeof empty_page);
    }

    // As handle_page takes it: at most 1023 bytes into a zero-filled buffer,
    // and no decoding at all of an empty body.
    char body[body_buffer_size] = {};
    const std::size_t length = size < body_buffer_size - 1 ? size : body_buffer_size - 1;
    std::memcpy(body, data, length);
    char request_text[request_text_size] = {};
    if (length > 0) {
        extract_request_text(body, length, request_text);
    }
    char expected[request_text_size] = {};
    reference_request_text(reinterpret_cast<const unsigned char*>(body), length, expected);
    fuzz_check(std::memchr(request_text, '\0', sizeof request_text) != nullptr,
               "the request text is terminated");
    fuzz_check(std::strlen(request_text) <= request_text_size - 1, "the request text is at most 255 bytes");
    fuzz_check(std::strcmp(request_text, expected) == 0, "the request text is the form's first user_input");

    // Any bytes a server may send, as many as the link keeps.
    char reply_text[reply_buffer_size] = {};
    std::memcpy(reply_text, data, size < reply_buffer_size - 1 ? size : reply_buffer_size - 1);

    char escaped_request[escaped_request_size] = {};
    char escaped_reply[escaped_reply_size] = {};
    escape_html(request_text, escaped_request, sizeof escaped_request);
    escape_html(reply_text, escaped_reply, sizeof escaped_reply);
    check_escaped(request_text, escaped_request);
    check_escaped(reply_text, escaped_reply);

    static char page[16384];
    const std::size_t page_length = render_page(request_text, reply_text, page, sizeof page);
    page_values values{};
    fuzz_check(split_page(page, page_length, empty_page, empty_page_length, &values),
               "the page less its two values is the empty page");
    fuzz_check(values.request_length == std::strlen(escaped_request) &&
                   std::memcmp(values.request, escaped_request, values.request_length) == 0,
               "the request field holds the whole escaped request text");
    fuzz_check(values.reply_length == std::strlen(escaped_reply) &&
                   std::memcmp(values.reply, escaped_reply, values.reply_length) == 0,
               "the response field holds the whole escaped reply");
    return 0;
}
