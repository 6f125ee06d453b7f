// The request handler: every path gets the page, but for a service worker's
// script; a POST first submits its user_input field to the KZR-2 Server,
// unless it is cross-site, not made by the user, or its connection was made
// by another account than the client's own user or the system, which get
// 403.
#pragma once

#include <cstddef>

#include "contract/contract.h"
#include "link/server_link.h"

struct mg_connection;

constexpr std::size_t body_buffer_size = body_limit + 1;
constexpr std::size_t request_text_size = request_limit + 1;
// Every escaped byte takes at most six ("&quot;"), plus the closing zero.
constexpr std::size_t escaped_request_size = (request_text_size - 1) * 6 + 1;
constexpr std::size_t escaped_reply_size = (reply_buffer_size - 1) * 6 + 1;

extern const char form_field_name[];

// The handler in the form mg_set_request_handler takes. Always answers.
int handle_page(mg_connection* connection, void* callback_data);

// Decodes the first user_input field of a form body of length bytes into
// request_text (request_text_size bytes), cut at 255 bytes; empty when the
// field is missing.
void extract_request_text(const char* body, std::size_t length, char* request_text);

// Writes text into out (size bytes) with & < > " ' as character references,
// so that no text can end the attribute value that holds it. Cuts rather
// than overflows when out is too small.
void escape_html(const char* text, char* out, std::size_t size);

// What a POST says of where it comes from and how it was made: each
// header's value, nullptr when it is absent.
struct submission_headers {
    const char* host;
    const char* origin;
    const char* fetch_site;
    const char* fetch_mode;
    const char* fetch_dest;
    const char* fetch_user;
    const char* user_agent;
};

// True when a request names a host or an origin other than this client on
// the loopback address, or when the browser's Sec-Fetch-Site says it comes
// from another site: a page of another site posting to us, or a DNS name
// rebound to 127.0.0.1. Also true when the browser says that the request
// was not the user's submission of a page: not a navigation of the whole
// tab (Sec-Fetch-Mode, Sec-Fetch-Dest), or a navigation that no click or
// key of the user started (Sec-Fetch-User missing where Sec-Fetch-Mode is
// navigate, but from WebKit, which never sends it): a script of a page at
// this origin. Absent headers pass.
bool is_cross_site(const submission_headers& headers);

// The header by which is_cross_site refuses a request: "Sec-Fetch-Site",
// "Host", "Origin", "Sec-Fetch-Mode", "Sec-Fetch-Dest" or
// "Sec-Fetch-User", the first that decides in that order; nullptr when
// the request is served.
const char* cross_site_header(const submission_headers& headers);

// Whether a refusal by that header (as cross_site_header gives it) is of a
// submission that the user did not make, rather than of another site's.
bool is_refused_as_not_by_user(const char* header);

// The console's line for a refused submission, which header decided (as
// cross_site_header gives it), its value escaped and cut (nullptr when the
// header is missing), and what would have been accepted. Said once per
// header and value, within the budget of the console's notes.
void say_why_cross_site(const char* header, const char* value);
