// What the fuzz targets share: the page as the tests know it and a reading
// of it, and the cross-site rule, all independent of the code that writes
// the page, so that every input can be checked against the page's rules
// rather than against the client's own logic.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "web/page.h"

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

// The status line and headers of every page, and the whole answers to a
// refused submission.
constexpr char page_head[] = "HTTP/1.1 200 OK\r\n"
                             "Content-Type: text/html\r\n"
                             "X-Frame-Options: DENY\r\n"
                             "Content-Security-Policy: frame-ancestors 'none'\r\n"
                             "Clear-Site-Data: \"storage\"\r\n"
                             "\r\n";
constexpr char forbidden_response[] = "HTTP/1.1 403 Forbidden\r\n"
                                      "Content-Type: text/plain\r\n"
                                      "\r\n"
                                      "Cross-site submission refused.\n";
constexpr char not_by_user_response[] = "HTTP/1.1 403 Forbidden\r\n"
                                        "Content-Type: text/plain\r\n"
                                        "\r\n"
                                        "Submission not made by the user refused.\n";
// The whole answer to a request for a service worker's script.
constexpr char no_worker_response[] = "HTTP/1.1 404 Not Found\r\n"
                                      "Content-Type: text/plain\r\n"
                                      "Clear-Site-Data: \"cache\", \"storage\"\r\n"
                                      "\r\n"
                                      "No service worker here.\n";

// The response with both fields empty: the head, then the document of
// tests/fixtures/page.html, which the integration tests compare byte for
// byte too (less the file's closing newline). Gives its length.
inline std::size_t load_empty_response(char* out, std::size_t size)
{
    std::FILE* file = std::fopen(KZR2_FIXTURES "/page.html", "rb");
    if (file == nullptr) {
        fuzz_fail("the page fixture " KZR2_FIXTURES "/page.html can be read");
    }
    const std::size_t head_length = sizeof page_head - 1;
    std::memcpy(out, page_head, head_length);
    std::size_t length = head_length + std::fread(out + head_length, 1, size - head_length, file);
    const bool whole = std::feof(file) != 0 && length < size;
    std::fclose(file);
    fuzz_check(whole, "the page fixture fits its buffer");
    while (length > head_length && out[length - 1] == '\n') {
        --length;
    }
    return length;
}

// The cross-site rule, written out whole: a submission passes only when
// every header present (nullptr for an absent one) names this client on the
// loopback address in one of the accepted forms, the browser, where it
// says, puts the request on our own page or on the user's own typing, and,
// where it says, the request is a navigation of the whole tab that a click
// or key of the user started.
inline bool is_accepted_address(const char* address)
{
    static const char* const accepted[] = {"localhost:49374", "127.0.0.1:49374", "[::1]:49374"};
    for (const char* form : accepted) {
        if (strcasecmp(address, form) == 0) {
            return true;
        }
    }
    return false;
}

inline bool is_absent_or(const char* value, const char* accepted)
{
    return value == nullptr || std::strcmp(value, accepted) == 0;
}

// Host, Origin and Sec-Fetch-Site: our own page or the user's typing.
inline bool is_same_site_submission(const submission_headers& headers)
{
    const bool host_ok = headers.host == nullptr || is_accepted_address(headers.host);
    const bool origin_ok = headers.origin == nullptr || (std::strncmp(headers.origin, "http://", 7) == 0 &&
                                                         is_accepted_address(headers.origin + 7));
    const bool site_ok =
        is_absent_or(headers.fetch_site, "same-origin") || is_absent_or(headers.fetch_site, "none");
    return host_ok && origin_ok && site_ok;
}

// Sec-Fetch-Mode, Sec-Fetch-Dest and Sec-Fetch-User: the user's own. WebKit
// (AppleWebKit without Chrome in its User-Agent) never sends the last.
inline bool is_user_submission(const submission_headers& headers)
{
    const char* agent = headers.user_agent;
    const bool sends_user = agent == nullptr ||
                            memmem(agent, std::strlen(agent), "AppleWebKit/", 12) == nullptr ||
                            memmem(agent, std::strlen(agent), "Chrome/", 7) != nullptr;
    return is_absent_or(headers.fetch_mode, "navigate") && is_absent_or(headers.fetch_dest, "document") &&
           is_absent_or(headers.fetch_user, "?1") &&
           (headers.fetch_mode == nullptr || headers.fetch_user != nullptr || !sends_user);
}

inline bool is_accepted_submission(const submission_headers& headers)
{
    return is_same_site_submission(headers) && is_user_submission(headers);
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
