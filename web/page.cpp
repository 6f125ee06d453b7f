#include "web/page.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <civetweb.h>

#include "console/console_note.h"
#include "console/peer_text.h"
#include "link/server_link.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/peer.h"
#include "web/page_template.h"

const char form_field_name[] = "user_input";

namespace {

const char forbidden_response[] = "HTTP/1.1 403 Forbidden\r\n"
                                  "Content-Type: text/plain\r\n"
                                  "\r\n"
                                  "Cross-site submission refused.\n";
const char another_user_response[] = "HTTP/1.1 403 Forbidden\r\n"
                                     "Content-Type: text/plain\r\n"
                                     "\r\n"
                                     "Submission refused: it was not made by this client's user.\n";
const char not_by_user_response[] = "HTTP/1.1 403 Forbidden\r\n"
                                    "Content-Type: text/plain\r\n"
                                    "\r\n"
                                    "Submission not made by the user refused.\n";

// A host:port that reaches this client on the loopback address. The host
// part is matched without regard to case, as DNS names are.
bool is_own_address(const char* address, std::size_t length)
{
    static const char* const own_hosts[] = {"localhost", "127.0.0.1", "[::1]"};
    char port[16] = {};
    std::snprintf(port, sizeof port, ":%d", client_port);
    const std::size_t port_length = std::strlen(port);
    // The port is compared from the end, so the colons inside "[::1]" need no parsing. An address
    // without a port is refused, and so is a port with no host before it. Were client_port 8080,
    // "localhost:8080" would split into 9 and 5 characters.
    if (length <= port_length || std::memcmp(address + length - port_length, port, port_length) != 0) {
        return false;
    }
    const std::size_t host_length = length - port_length;
    for (const char* host : own_hosts) {
        // The lengths must agree first: address is not terminated where its host ends, and a
        // comparison over host_length alone would let a mere prefix such as "local" match.
        if (std::strlen(host) == host_length && strncasecmp(address, host, host_length) == 0) {
            return true;
        }
    }
    return false;
}

submission_headers submission_headers_of(mg_connection* connection)
{
    return {mg_get_header(connection, "Host"),           mg_get_header(connection, "Origin"),
            mg_get_header(connection, "Sec-Fetch-Site"), mg_get_header(connection, "Sec-Fetch-Mode"),
            mg_get_header(connection, "Sec-Fetch-Dest"), mg_get_header(connection, "Sec-Fetch-User"),
            mg_get_header(connection, "User-Agent")};
}

// WebKit's own browsers (Safari, GNOME Web) send Sec-Fetch-Mode and
// Sec-Fetch-Dest but never Sec-Fetch-User; Chromium's name WebKit too, and
// Chrome. A page cannot change the User-Agent of a navigation.
bool is_webkit_only(const char* user_agent)
{
    return user_agent != nullptr && std::strstr(user_agent, "AppleWebKit/") != nullptr &&
           std::strstr(user_agent, "Chrome/") == nullptr;
}

} // namespace

const char* cross_site_header(const submission_headers& headers)
{
    // Browsers that leave out Origin still say where a request comes from;
    // only our own page ("same-origin") and the user's own typing ("none")
    // may submit.
    if (headers.fetch_site != nullptr && std::strcmp(headers.fetch_site, "same-origin") != 0 &&
        std::strcmp(headers.fetch_site, "none") != 0) {
        return "Sec-Fetch-Site";
    }
    if (headers.host != nullptr && !is_own_address(headers.host, std::strlen(headers.host))) {
        return "Host";
    }
    if (headers.origin != nullptr) {
        const char scheme[] = "http://";
        const std::size_t scheme_length = sizeof scheme - 1;
        if (std::strncmp(headers.origin, scheme, scheme_length) != 0 ||
            !is_own_address(headers.origin + scheme_length, std::strlen(headers.origin) - scheme_length)) {
            return "Origin";
        }
    }
    // Another program's page left open at this origin is same-origin too;
    // the browser still tells its scripts from the user: a fetch or a
    // beacon is no navigation, a form sent into a frame has another
    // destination, and a form.submit() that no click or key started comes
    // without Sec-Fetch-User, where the browser sends it at all.
    if (headers.fetch_mode != nullptr && std::strcmp(headers.fetch_mode, "navigate") != 0) {
        return "Sec-Fetch-Mode";
    }
    if (headers.fetch_dest != nullptr && std::strcmp(headers.fetch_dest, "document") != 0) {
        return "Sec-Fetch-Dest";
    }
    if (headers.fetch_user != nullptr
            ? std::strcmp(headers.fetch_user, "?1") != 0
            : headers.fetch_mode != nullptr && !is_webkit_only(headers.user_agent)) {
        return "Sec-Fetch-User";
    }
    return nullptr;
}

bool is_cross_site(const submission_headers& headers) { return cross_site_header(headers) != nullptr; }

bool is_refused_as_not_by_user(const char* header)
{
    return std::strcmp(header, "Sec-Fetch-Mode") == 0 || std::strcmp(header, "Sec-Fetch-Dest") == 0 ||
           std::strcmp(header, "Sec-Fetch-User") == 0;
}

void say_why_cross_site(const char* header, const char* value)
{
    // A header value is whatever a foreign page or program sent: escaped, so
    // that no escape sequence reaches the terminal, and cut.
    char escaped[100] = {};
    char shown[sizeof escaped + 2] = {};
    if (value != nullptr) {
        escape_outside_text(value, std::strlen(value), escaped, sizeof escaped);
        std::snprintf(shown, sizeof shown, "\"%s\"", escaped);
    } else {
        std::snprintf(shown, sizeof shown, "missing");
    }
    char accepted[128] = {};
    if (std::strcmp(header, "Sec-Fetch-Site") == 0) {
        std::snprintf(accepted, sizeof accepted, "same-origin or none");
    } else if (std::strcmp(header, "Sec-Fetch-Mode") == 0) {
        std::snprintf(accepted, sizeof accepted, "navigate");
    } else if (std::strcmp(header, "Sec-Fetch-Dest") == 0) {
        std::snprintf(accepted, sizeof accepted, "document");
    } else if (std::strcmp(header, "Sec-Fetch-User") == 0) {
        std::snprintf(accepted, sizeof accepted, "?1 (a click or key of the user)");
    } else {
        const char* scheme = std::strcmp(header, "Origin") == 0 ? "http://" : "";
        std::snprintf(accepted, sizeof accepted, "%slocalhost:%d, %s127.0.0.1:%d or %s[::1]:%d", scheme,
                      client_port, scheme, client_port, scheme, client_port);
    }
    const char* what =
        is_refused_as_not_by_user(header) ? "submission not made by the user" : "cross-site submission";
    char text[note_line_size] = {};
    std::snprintf(text, sizeof text, "%s refused (403), nothing sent to the server: %s is %s, not %s", what,
                  header, shown, accepted);
    say_why(note_subject::cross_site, text, text);
}

namespace {

// The pipe's trust rule, for the connection's other end. Where the system
// cannot tell (wine), the page serves as a plain relay would.
bool is_own_users_connection(const connection_peer& peer)
{
    return peer.kind == peer_kind::own_user || peer.kind == peer_kind::system ||
           peer.kind == peer_kind::not_checked;
}

// Words why the owner of a connection could not be found into cause (size
// bytes).
void word_peer_lookup_failure(const connection_peer& peer, const char* remote_address, char* cause,
                              std::size_t size)
{
    char error[200] = {};
    if (peer.error != 0) {
        error[0] = ':';
        error[1] = ' ';
        system_error_text(static_cast<unsigned long>(peer.error), error + 2, sizeof error - 2);
    }
    switch (peer.failure) {
    case peer_lookup_failure::none:
    case peer_lookup_failure::gone:
        std::snprintf(cause, size, "no process holds the other end of its connection any more");
        break;
    case peer_lookup_failure::unreadable:
        std::snprintf(cause, size, "the system's table of connections cannot be read%s", error);
        break;
    case peer_lookup_failure::process_closed:
        std::snprintf(cause, size, "the process at the other end of its connection cannot be opened%s",
                      error);
        break;
    case peer_lookup_failure::bad_address: {
        char shown[64] = {};
        escape_outside_text(remote_address, std::strlen(remote_address), shown, sizeof shown);
        std::snprintf(cause, size, "the other end's address \"%s\" is not one that the lookup takes", shown);
        break;
    }
    }
}

void say_why_peer(const connection_peer& peer, const char* remote_address)
{
    // Said once: nothing else tells the user that the page serves everyone.
    static std::atomic<bool> said_not_checked{false};
    char text[note_line_size] = {};
    const char refused[] = "submission refused (403), nothing sent to the server:";
    switch (peer.kind) {
    case peer_kind::own_user:
    case peer_kind::system: return;
    case peer_kind::not_checked:
        if (said_not_checked.exchange(true)) {
            return;
        }
        std::snprintf(text, sizeof text,
                      "the system does not tell which process made a connection, so the page serves "
                      "submissions from any account of this machine");
        say_why(note_subject::peer, text, text);
        return;
    case peer_kind::other_user: {
        char account[256] = {};
        word_peer(peer.account, account, sizeof account);
        pipe_peer served[pipe_trusted_peer_limit] = {};
        char trusted[300] = {};
        word_trusted_peers(served, connection_trusted_peers(served, pipe_trusted_peer_limit), trusted,
                           sizeof trusted);
        std::snprintf(text, sizeof text,
                      "%s its connection was made by a process of another account, %s; the page serves %s",
                      refused, account, trusted);
        say_why(note_subject::peer, text, text);
        return;
    }
    case peer_kind::not_found: break;
    }
    char cause[400] = {};
    word_peer_lookup_failure(peer, remote_address, cause, sizeof cause);
    std::snprintf(text, sizeof text, "%s the owner of its connection is not known, as %s", refused, cause);
    say_why(note_subject::peer, text, text);
}

} // namespace

// request_text must have room for request_text_size bytes, as no size is passed for it.
void extract_request_text(const char* body, std::size_t length, char* request_text)
{
    // The library's decoder: the name matched without regard to case at the
    // start or after '&', the first occurrence, '+' as space, %XX as a byte,
    // cut to fit and always terminated. Its result adds nothing we use.
    mg_get_var(body, length, form_field_name, request_text, request_text_size);
}

void escape_html(const char* text, char* out, std::size_t size)
{
    // Without this, the terminator at the end would be written into a buffer with no room for it.
    if (size == 0) {
        return;
    }
    std::size_t used = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        const char* piece = nullptr;
        switch (*c) {
        case '&': piece = "&amp;"; break;
        case '<': piece = "&lt;"; break;
        case '>': piece = "&gt;"; break;
        case '"': piece = "&quot;"; break;
        case '\'': piece = "&#39;"; break;
        default: break;
        }
        const std::size_t piece_length = piece != nullptr ? std::strlen(piece) : 1;
        // Stops before a piece that would not fit whole, so no entity is cut in half, and keeps a
        // byte for the terminator. "a<b" with size 6 gives "a&lt;", with size 5 only "a".
        if (used + piece_length >= size) {
            break;
        }
        if (piece != nullptr) {
            std::memcpy(out + used, piece, piece_length);
        } else {
            out[used] = *c;
        }
        used += piece_length;
    }
    out[used] = '\0';
}

namespace {

// A submission that passes the rules: its head is written and its text read
// into request_text. False when it was refused, its response written.
bool take_submission(mg_connection* connection, const mg_request_info* request, char* request_text)
{
    // Before any other rule: another account's submission is refused as
    // such, whatever its headers, and cannot use up the cross-site lines.
    connection_peer peer{};
    connection_peer_of(request->remote_addr, request->remote_port, request->server_port, &peer);
    if (!is_own_users_connection(peer)) {
        say_why_peer(peer, request->remote_addr);
        mg_write(connection, another_user_response, sizeof another_user_response - 1);
        return false;
    }
    const char* refused_by = cross_site_header(submission_headers_of(connection));
    if (refused_by != nullptr) {
        say_why_cross_site(refused_by, mg_get_header(connection, refused_by));
        const char* refusal =
            is_refused_as_not_by_user(refused_by) ? not_by_user_response : forbidden_response;
        mg_write(connection, refusal, std::strlen(refusal));
        return false;
    }
    // The head goes out before the body is read: a write fails on our end
    // once it is reset, when its four addresses, looked up above, may
    // already be those of another connection.
    if (mg_write(connection, page_template, page_head_length) <= 0) {
        peer = connection_peer{peer_kind::not_found, peer_lookup_failure::gone, {}, 0};
        say_why_peer(peer, request->remote_addr);
        return false;
    }
    say_why_peer(peer, request->remote_addr);
    say_why_forget(note_subject::cross_site);
    if (peer.kind != peer_kind::not_checked) {
        say_why_forget(note_subject::peer);
    }
    char body[body_buffer_size] = {};
    const int count = mg_read(connection, body, body_buffer_size - 1);
    if (count > 0) {
        body[count] = '\0';
        extract_request_text(body, static_cast<std::size_t>(count), request_text);
    }
    return true;
}

} // namespace

int handle_page(mg_connection* connection, void* /*callback_data*/)
{
    char request_text[request_text_size] = {};
    char reply_text[reply_buffer_size] = {};

    const mg_request_info* request = mg_get_request_info(connection);
    if (mg_get_header(connection, "Service-Worker") != nullptr) {
        mg_write(connection, no_worker_response, sizeof no_worker_response - 1);
        return 1;
    }
    const char* method = request != nullptr ? request->request_method : nullptr;
    const bool submission = method != nullptr && std::strcmp(method, "POST") == 0;
    if (submission) {
        if (!take_submission(connection, request, request_text)) {
            return 1;
        }
        send_to_server(request_text, reply_text);
    }

    char escaped_request[escaped_request_size] = {};
    char escaped_reply[escaped_reply_size] = {};
    escape_html(request_text, escaped_request, sizeof escaped_request);
    escape_html(reply_text, escaped_reply, sizeof escaped_reply);
    // A submission's head is out already.
    mg_printf(connection, submission ? page_template + page_head_length : page_template, form_field_name,
              escaped_request, escaped_reply);
    return 1;
}
