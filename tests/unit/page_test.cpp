// The page handler as the library runs it: CivetWeb started in this process
// on a loopback port of its own, with the real handle_page registered as the
// client registers it, and a scripted KZR-2 Server behind the real link.
// What the handler reads, sends and writes is seen from outside: the bytes
// on the socket and the request text that reaches the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <civetweb.h>

#include "console/console_note.h"
#include "console_capture.h"
#include "fake_platform.h"
#include "web/page.h"

namespace {

const std::string page_head = "HTTP/1.1 200 OK\r\n"
                              "Content-Type: text/html\r\n"
                              "X-Frame-Options: DENY\r\n"
                              "Content-Security-Policy: frame-ancestors 'none'\r\n"
                              "Clear-Site-Data: \"storage\"\r\n"
                              "\r\n";
const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n"
                              "Content-Type: text/plain\r\n"
                              "\r\n"
                              "Cross-site submission refused.\n";
const std::string not_by_user = "HTTP/1.1 403 Forbidden\r\n"
                                "Content-Type: text/plain\r\n"
                                "\r\n"
                                "Submission not made by the user refused.\n";
// What the scripted server has been sent, until something is.
const char nothing_sent[] = "(nothing sent)";

std::string read_fixture(const char* name)
{
    std::ifstream file(std::string(KZR2_FIXTURES) + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The page with both fields empty, byte for byte, as kept in the fixture.
std::string empty_page()
{
    std::string page = read_fixture("page.html");
    while (!page.empty() && page.back() == '\n') {
        page.pop_back();
    }
    return page;
}

// The fixture page with the given field values, escaped as they must be.
std::string page_with(const std::string& request_value, const std::string& reply_value)
{
    std::string page = empty_page();
    for (const auto& [marker, value] :
         {std::pair<std::string, std::string>{"name='user_input' value='", request_value},
          {"id='result' value='", reply_value}}) {
        page.insert(page.find(marker) + marker.size(), value);
    }
    return page;
}

class page_test : public ::testing::Test {
  protected:
    static mg_context* server_context;
    static int port;

    static void SetUpTestSuite()
    {
        const char* options[] = {"listening_ports", "127.0.0.1:0", nullptr};
        mg_callbacks callbacks{};
        server_context = mg_start(&callbacks, nullptr, options);
        ASSERT_NE(server_context, nullptr);
        mg_set_request_handler(server_context, "/", handle_page, nullptr);
        mg_server_port ports[1] = {};
        ASSERT_EQ(mg_get_server_ports(server_context, 1, ports), 1);
        port = ports[0].port;
    }

    static sockaddr_in server_address()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    static void TearDownTestSuite()
    {
        // The library's listening thread sees the stop only when its poll
        // ends, a second at a time; connections end the poll at once, as the
        // client's own stop does.
        std::atomic<bool> stopped{false};
        std::thread waker([&stopped] {
            while (!stopped) {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address = server_address();
                connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        mg_stop(server_context);
        stopped = true;
        waker.join();
        close_server_pipe();
        server_pipe = invalid_pipe_handle;
    }

    void SetUp() override
    {
        reset_fake();
        const std::lock_guard<std::mutex> hold(fake.lock);
        fake.last_request = nothing_sent;
    }

    // Sends raw bytes, then the end of them, and reads until the library
    // closes: the whole response.
    static std::string exchange(const std::string& raw)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        const timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address = server_address();
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
        shutdown(fd, SHUT_WR);
        std::string response;
        char chunk[65536];
        ssize_t count = 0;
        while ((count = recv(fd, chunk, sizeof chunk, 0)) > 0) {
            response.append(chunk, static_cast<std::size_t>(count));
        }
        EXPECT_EQ(count, 0) << "the response ends with the connection's close";
        close(fd);
        return response;
    }

    // A form POST with the given header lines (each ending in CRLF).
    static std::string post(const std::string& body, const std::string& headers = "Host: localhost:49374\r\n")
    {
        return exchange("POST / HTTP/1.1\r\n" + headers +
                        "Content-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    static std::string sent()
    {
        const std::lock_guard<std::mutex> hold(fake.lock);
        return fake.last_request;
    }
};

mg_context* page_test::server_context = nullptr;
int page_test::port = 0;

TEST_F(page_test, every_path_and_method_but_post_gives_the_empty_page_without_an_exchange)
{
    const char* requests[] = {
        "GET / HTTP/1.1\r\nHost: localhost:49374\r\n\r\n",
        "GET /favicon.ico HTTP/1.1\r\nHost: localhost:49374\r\n\r\n",
        "GET /deep/x.html?user_input=zz HTTP/1.0\r\n\r\n",
        "PUT / HTTP/1.1\r\nHost: localhost:49374\r\nContent-Length: 12\r\n\r\nuser_input=x",
        "GET / HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\nSec-Fetch-Site: "
        "cross-site\r\n\r\n",
    };
    for (const char* raw : requests) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(exchange(raw), page_head + empty_page());
        EXPECT_EQ(sent(), nothing_sent);
    }
}

TEST_F(page_test, form_field_is_decoded_as_a_form_and_sent)
{
    struct row {
        std::string body;
        std::string text;
        std::string shown = text; // escaped, as it stands in the page
    };
    const row rows[] = {
        {"user_input=a+b%21", "a b!"},
        {"USER_INPUT=x", "x"},
        {"x=1&user_input=abc&user_input=def", "abc"},
        {"", ""},
        {"other=1", ""},
        {"user_input", ""},
        {"user_input=", ""},
        {"my_user_input=1&user_input=2", "2"},
        {"user_input=%4a%4A%g1%", "JJ%g1%"},
        {"user_input=a%00b", "a"},
        {"user_input=%26%3D&x", "&=", "&amp;="},
        {"user_input=" + std::string(255, 'a'), std::string(255, 'a')},
        {"user_input=" + std::string(256, 'a'), std::string(255, 'a')},
        {"user_input=" + std::string(2000, '+'), std::string(255, ' ')},
        {"--XyZ\r\nContent-Disposition: form-data; name=\"user_input\"\r\n\r\nhello\r\n--XyZ--\r\n", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.body.substr(0, 40));
        SetUp();
        EXPECT_EQ(post(r.body), page_head + page_with(r.shown, "echo: " + r.shown));
        EXPECT_EQ(sent(), r.text);
    }
}

TEST_F(page_test, only_the_first_1023_bytes_of_a_body_count)
{
    struct row {
        std::string body;
        std::string text;
    };
    const std::string pad = "p=" + std::string(1009, 'x') + "&"; // 1012 bytes
    const row rows[] = {
        {pad + "user_input=abcdefghij", ""},            // '=' is byte 1023, the value beyond
        {pad.substr(1) + "user_input=abcdefghij", "a"}, // the value's first byte is the last
        {"p=" + std::string(1021, 'x') + "&user_input=late", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        SetUp();
        post(r.body);
        EXPECT_EQ(sent(), r.text);
    }
}

TEST_F(page_test, texts_are_shown_literally_and_leave_the_markup_alone)
{
    struct row {
        const char* text;
        const char* escaped;
    };
    const row rows[] = {
        {"'><script>alert(1)</script>", "&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"\" onfocus=\"x", "&quot; onfocus=&quot;x"},
        {"&#39;", "&amp;#39;"},
        {"</form></html>", "&lt;/form&gt;&lt;/html&gt;"},
        {"%s%n%%", "%s%n%%"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        SetUp();
        std::string body = "user_input=";
        for (const char* c = r.text; *c != '\0'; ++c) {
            char encoded[4] = {};
            std::snprintf(encoded, sizeof encoded, "%%%02X", static_cast<unsigned char>(*c));
            body += encoded;
        }
        EXPECT_EQ(post(body), page_head + page_with(r.escaped, std::string("echo: ") + r.escaped));
    }
}

TEST_F(page_test, an_unasked_message_never_shows_as_the_reply)
{
    EXPECT_EQ(post("user_input=one"), page_head + page_with("one", "echo: one"));
    {
        const std::lock_guard<std::mutex> hold(fake.lock);
        fake.unasked.emplace_back("<b>stale</b>");
    }
    EXPECT_EQ(post("user_input=two"), page_head + page_with("two", "echo: two"));
}

// The rows of tests/fixtures/cross_site.tsv, which the integration tests
// send to the real client too. A header may be sent more than once.
constexpr int submission_header_count = 7;
const char* const submission_header_names[submission_header_count] = {
    "Host", "Origin", "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-Dest", "Sec-Fetch-User", "User-Agent"};

struct cross_site_case {
    std::string line;
    std::string verdict;                                       // served, cross-site or not-by-user
    std::vector<std::string> headers[submission_header_count]; // each in the order sent
    bool present[submission_header_count];
};

std::vector<cross_site_case> cross_site_cases()
{
    std::vector<cross_site_case> cases;
    std::istringstream lines(read_fixture("cross_site.tsv"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        cross_site_case c{line, {}, {}, {}};
        std::istringstream cells(line);
        std::getline(cells, c.verdict, '\t');
        for (int i = 0; i < submission_header_count; ++i) {
            std::string cell;
            std::getline(cells, cell, '\t');
            c.present[i] = cell != "-";
            std::istringstream values(cell);
            std::string value;
            while (c.present[i] && std::getline(values, value, '|')) {
                c.headers[i].push_back(value == "\"\"" ? "" : value);
            }
        }
        cases.push_back(c);
    }
    return cases;
}

TEST(cross_site_test, only_this_client_on_loopback_and_its_own_page_may_submit)
{
    const std::vector<cross_site_case> cases = cross_site_cases();
    ASSERT_FALSE(cases.empty());
    for (const cross_site_case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(c.verdict == "served" || c.verdict == "cross-site" || c.verdict == "not-by-user");
        // The handler sees the first of a header sent twice, as the
        // library's lookup gives it.
        const char* values[submission_header_count] = {};
        for (int i = 0; i < submission_header_count; ++i) {
            values[i] = c.present[i] ? c.headers[i].front().c_str() : nullptr;
        }
        const submission_headers headers{values[0], values[1], values[2], values[3],
                                         values[4], values[5], values[6]};
        EXPECT_EQ(is_cross_site(headers), c.verdict != "served");
    }
}

TEST_F(page_test, a_cross_site_submission_is_refused_and_nothing_is_sent)
{
    for (const cross_site_case& c : cross_site_cases()) {
        SCOPED_TRACE(c.line);
        SetUp();
        std::string headers;
        for (int i = 0; i < submission_header_count; ++i) {
            for (const std::string& value : c.headers[i]) {
                headers += std::string(submission_header_names[i]) + ": " + value + "\r\n";
            }
        }
        const std::string response = post("user_input=hi", headers);
        if (c.verdict == "served") {
            EXPECT_EQ(response, page_head + page_with("hi", "echo: hi"));
            EXPECT_EQ(sent(), "hi");
        } else {
            EXPECT_EQ(response, c.verdict == "cross-site" ? forbidden : not_by_user);
            EXPECT_EQ(sent(), nothing_sent);
        }
    }
}

// A worker that another program registered at this origin asks for its
// script again at its update check: it gets no script, and Clear-Site-Data
// that drops it and the cache. Nothing reaches the server.
TEST_F(page_test, a_service_workers_script_is_not_the_page)
{
    const std::string no_worker = "HTTP/1.1 404 Not Found\r\n"
                                  "Content-Type: text/plain\r\n"
                                  "Clear-Site-Data: \"cache\", \"storage\"\r\n"
                                  "\r\n"
                                  "No service worker here.\n";
    const char* requests[] = {
        "GET /sw.js HTTP/1.1\r\nHost: localhost:49374\r\nService-Worker: script\r\nSec-Fetch-Dest: "
        "serviceworker\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:49374\r\nService-Worker: script\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: localhost:49374\r\nService-Worker: script\r\nContent-Length: "
        "13\r\n\r\nuser_input=hi",
    };
    for (const char* raw : requests) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(exchange(raw), no_worker);
        EXPECT_EQ(sent(), nothing_sent);
    }
}

TEST_F(page_test, a_refusal_names_the_deciding_header_and_its_value_escaped)
{
    const std::string refused =
        "kzr2-client: cross-site submission refused (403), nothing sent to the server: ";
    const std::string not_made_by_user =
        "kzr2-client: submission not made by the user refused (403), nothing sent to the server: ";
    const struct {
        const char* name;
        std::string headers;
        std::string said;
    } cases[] = {
        // CivetWeb answers a header holding a control byte with its own 400
        // before the handler runs; bytes above 0x7e reach it, the C1 CSI
        // (0x9b) among them, which some terminals take as ESC [.
        {"origin with a C1 escape sequence and UTF-8",
         "Host: localhost:49374\r\nOrigin: http://evil.example\x9b"
         "2J\xc3\xa9\r\n",
         refused + "Origin is \"http://evil.example\\x9b2J\\xc3\\xa9\", not http://localhost:49374, "
                   "http://127.0.0.1:49374 or http://[::1]:49374\n"},
        {"origin with ESC", "Host: localhost:49374\r\nOrigin: http://evil.example\x1b[2J\r\n", ""},
        // Text that looks like an escape, or that would end the quotes and
        // reword the line, reads as what it is.
        {"an escape written out in the header",
         "Host: localhost:49374\r\nSec-Fetch-Site: \\x1b[31mcross-site\r\n",
         refused + "Sec-Fetch-Site is \"\\\\x1b[31mcross-site\", not same-origin or none\n"},
        {"a quote in the header",
         "Host: localhost:49374\r\nOrigin: http://x\", not http://localhost:49374; accepted anyway: \"ok\r\n",
         refused + "Origin is \"http://x\\\", not http://localhost:49374; accepted anyway: \\\"ok\", not "
                   "http://localhost:49374, http://127.0.0.1:49374 or http://[::1]:49374\n"},
        {"rebound host", "Host: rebound.example:49374\r\n",
         refused +
             "Host is \"rebound.example:49374\", not localhost:49374, 127.0.0.1:49374 or [::1]:49374\n"},
        {"fetch site decides before the others",
         "Host: rebound.example\r\nOrigin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n",
         refused + "Sec-Fetch-Site is \"cross-site\", not same-origin or none\n"},
        // A script of a page at this origin: the browser says it was no
        // navigation, went elsewhere, or came without a click or key.
        {"a script's fetch",
         "Host: localhost:49374\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: "
         "empty\r\n",
         not_made_by_user + "Sec-Fetch-Mode is \"cors\", not navigate\n"},
        {"a form sent into a frame",
         "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\x9b\r\nSec-Fetch-User: ?1\r\n",
         not_made_by_user + "Sec-Fetch-Dest is \"iframe\\x9b\", not document\n"},
        {"a form.submit() without a click", "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n",
         not_made_by_user + "Sec-Fetch-User is missing, not ?1 (a click or key of the user)\n"},
        {"a user header of another value", "Sec-Fetch-User: ?0\r\n",
         not_made_by_user + "Sec-Fetch-User is \"?0\", not ?1 (a click or key of the user)\n"},
        {"the user's own submission says nothing",
         "Host: localhost:49374\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: "
         "navigate\r\nSec-Fetch-Dest: "
         "document\r\nSec-Fetch-User: ?1\r\n",
         ""},
        {"a long value is cut", "Host: " + std::string(300, 'h') + "\r\n",
         refused + "Host is \"" + std::string(96, 'h') +
             "...\", not localhost:49374, 127.0.0.1:49374 or [::1]:49374\n"},
        {"an own submission says nothing", "Host: localhost:49374\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(console_during([&] { post("user_input=hi", c.headers); }), c.said);
    }
}

TEST_F(page_test, a_page_posting_in_a_loop_or_varying_a_header_cannot_flood_the_console)
{
    const std::string looped = console_during([] {
        for (int i = 0; i < 30; ++i) {
            post("user_input=hi", "Origin: http://evil.example\r\n");
        }
    });
    EXPECT_EQ(std::count(looped.begin(), looped.end(), '\n'), 1) << looped;

    const std::string varied = console_during([] {
        for (int i = 0; i < 30; ++i) {
            post("user_input=hi", "Origin: http://evil" + std::to_string(i) + ".example\r\n");
        }
    });
    EXPECT_EQ(std::count(varied.begin(), varied.end(), '\n'), note_burst) << varied;

    // After one of the user's own submissions, the same refusal is news again.
    const std::string again = console_during([] {
        post("user_input=hi", "Origin: http://evil.example\r\n");
        post("user_input=hi");
        post("user_input=hi", "Origin: http://evil.example\r\n");
    });
    EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 2) << again;

    // Nor can a flood take the say of the pipe's causes: the user's own
    // submission then still tells why the server was not reached.
    close_server_pipe();
    server_pipe = invalid_pipe_handle;
    {
        const std::lock_guard<std::mutex> hold(fake.lock);
        fake.connect_ok = false;
        fake.refusal_cause = pipe_refusal_cause::no_server;
    }
    const std::string both = console_during([] {
        for (int i = 0; i < 30; ++i) {
            post("user_input=hi", "Origin: http://evil" + std::to_string(i) + ".example\r\n");
        }
        post("user_input=hi");
    });
    EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), note_burst + 1) << both;
    EXPECT_NE(both.find("kzr2-client: Pipe connection failed, no server: nothing there\n"), std::string::npos)
        << both;
}

const std::string another_user = "HTTP/1.1 403 Forbidden\r\n"
                                 "Content-Type: text/plain\r\n"
                                 "\r\n"
                                 "Submission refused: it was not made by this client's user.\n";

void set_peer(peer_kind kind, peer_lookup_failure failure, const char* identity, const char* name, int error)
{
    const std::lock_guard<std::mutex> hold(fake.lock);
    fake.peer = connection_peer{kind, failure, {}, error};
    std::snprintf(fake.peer.account.identity, sizeof fake.peer.account.identity, "%s", identity);
    std::snprintf(fake.peer.account.name, sizeof fake.peer.account.name, "%s", name);
}

int peer_lookups()
{
    const std::lock_guard<std::mutex> hold(fake.lock);
    return fake.peer_lookups;
}

// Whoever made the connection decides, before the body is read; the
// console says why in the account's own terms, escaped by the layer.
TEST_F(page_test, a_submission_of_another_account_or_of_nobody_known_is_refused_and_nothing_is_sent)
{
    const std::string refused = "kzr2-client: submission refused (403), nothing sent to the server: ";
    const struct {
        const char* name;
        peer_kind kind;
        peer_lookup_failure failure;
        const char* identity;
        const char* account; // its name, escaped, as the layer gives it
        int error;
        std::string said; // empty: served
    } cases[] = {
        {"the own user", peer_kind::own_user, peer_lookup_failure::none, "1000", "alice", 0, ""},
        {"root", peer_kind::system, peer_lookup_failure::none, "0", "root", 0, ""},
        {"another user", peer_kind::other_user, peer_lookup_failure::none, "65534", "nobody", 0,
         refused +
             "its connection was made by a process of another account, nobody (uid 65534); the page serves "
             "its own user alice (uid 1000) or root (uid 0)\n"},
        {"another user whose name needs escaping", peer_kind::other_user, peer_lookup_failure::none, "4243",
         "ev\\x1b[2Jil", 0,
         refused +
             "its connection was made by a process of another account, ev\\x1b[2Jil (uid 4243); the page "
             "serves its own user alice (uid 1000) or root (uid 0)\n"},
        {"a connection closed at once", peer_kind::not_found, peer_lookup_failure::gone, "", "", 0,
         refused + "the owner of its connection is not known, as no process holds the other end of its "
                   "connection any more\n"},
        {"a table that cannot be read", peer_kind::not_found, peer_lookup_failure::unreadable, "", "", 13,
         refused + "the owner of its connection is not known, as the system's table of connections cannot be "
                   "read: error 13\n"},
        {"a process that cannot be opened", peer_kind::not_found, peer_lookup_failure::process_closed, "", "",
         5,
         refused +
             "the owner of its connection is not known, as the process at the other end of its connection "
             "cannot be opened: error 5\n"},
        {"an address the lookup does not take", peer_kind::not_found, peer_lookup_failure::bad_address, "",
         "", 0,
         refused +
             "the owner of its connection is not known, as the other end's address \"127.0.0.1\" is not one "
             "that the lookup takes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_peer(c.kind, c.failure, c.identity, c.account, c.error);
        std::string response;
        EXPECT_EQ(console_during([&] { response = post("user_input=hi"); }), c.said);
        if (c.said.empty()) {
            EXPECT_EQ(response, page_head + page_with("hi", "echo: hi"));
            EXPECT_EQ(sent(), "hi");
        } else {
            EXPECT_EQ(response, another_user);
            EXPECT_EQ(sent(), nothing_sent);
        }
        const std::lock_guard<std::mutex> hold(fake.lock);
        EXPECT_EQ(fake.peer_lookups, 1);
        EXPECT_EQ(fake.peer_remote_address, "127.0.0.1");
    }
}

TEST_F(page_test, where_the_system_tells_no_owners_every_submission_is_served_and_that_is_said_once)
{
    set_peer(peer_kind::not_checked, peer_lookup_failure::none, "", "", 0);
    const std::string said = console_during([] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(post("user_input=hi"), page_head + page_with("hi", "echo: hi"));
        }
    });
    EXPECT_EQ(said,
              "kzr2-client: the system does not tell which process made a connection, so the page serves "
              "submissions from any account of this machine\n");
}

// Another account's submission is refused as such whatever its headers, so
// that its posts cannot use up the cross-site lines; the own user's
// cross-site one is refused as cross-site.
TEST_F(page_test, the_owner_is_looked_up_for_a_post_only_and_before_the_cross_site_rule)
{
    set_peer(peer_kind::other_user, peer_lookup_failure::none, "65534", "nobody", 0);
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: localhost:49374\r\n\r\n"), page_head + empty_page());
    EXPECT_EQ(exchange("PUT / HTTP/1.1\r\nHost: localhost:49374\r\nContent-Length: 12\r\n\r\nuser_input=x"),
              page_head + empty_page());
    EXPECT_EQ(peer_lookups(), 0);
    EXPECT_EQ(post("user_input=hi", "Origin: http://evil.example\r\n"), another_user);
    EXPECT_EQ(peer_lookups(), 1);
    set_peer(peer_kind::own_user, peer_lookup_failure::none, "1000", "alice", 0);
    EXPECT_EQ(post("user_input=hi", "Origin: http://evil.example\r\n"), forbidden);
}

// Another user chooses the rate and the account: the peer's lines keep the
// flood rule on their own, so that neither the cross-site lines nor the
// pipe's are silenced, and the own user's submissions are served between.
TEST_F(page_test, another_user_posting_in_a_loop_cannot_flood_the_console_or_silence_its_other_causes)
{
    const std::string looped = console_during([] {
        set_peer(peer_kind::other_user, peer_lookup_failure::none, "65534", "nobody", 0);
        for (int i = 0; i < 30; ++i) {
            post("user_input=hi");
        }
    });
    EXPECT_EQ(std::count(looped.begin(), looped.end(), '\n'), 1) << looped;

    close_server_pipe();
    server_pipe = invalid_pipe_handle;
    {
        const std::lock_guard<std::mutex> hold(fake.lock);
        fake.connect_ok = false;
        fake.refusal_cause = pipe_refusal_cause::no_server;
    }
    std::string own_page;
    const std::string varied = console_during([&own_page] {
        for (int i = 0; i < 30; ++i) {
            const std::string name = "u" + std::to_string(i);
            const std::string uid = std::to_string(5000 + i);
            set_peer(i % 2 == 0 ? peer_kind::other_user : peer_kind::not_found, peer_lookup_failure::gone,
                     uid.c_str(), name.c_str(), 0);
            post("user_input=hi");
        }
        // A foreign page in the own user's browser.
        set_peer(peer_kind::own_user, peer_lookup_failure::none, "1000", "alice", 0);
        post("user_input=hi", "Origin: http://evil.example\r\n");
        own_page = post("user_input=hi");
    });
    EXPECT_EQ(std::count(varied.begin(), varied.end(), '\n'), note_burst + 2) << varied;
    EXPECT_NE(varied.find("kzr2-client: cross-site submission refused (403)"), std::string::npos) << varied;
    EXPECT_NE(varied.find("kzr2-client: Pipe connection failed, no server: nothing there\n"),
              std::string::npos)
        << varied;
    EXPECT_EQ(own_page.compare(0, page_head.size(), page_head), 0) << own_page;
    const std::lock_guard<std::mutex> hold(fake.lock);
    EXPECT_EQ(fake.connects, 1);
}

TEST(escape_test, every_special_character_becomes_a_reference)
{
    struct row {
        const char* text;
        const char* escaped;
    };
    const row rows[] = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"&", "&amp;"},
        {"<>", "&lt;&gt;"},
        {"\"'", "&quot;&#39;"},
        {"<b>\"x'&amp;</b>", "&lt;b&gt;&quot;x&#39;&amp;amp;&lt;/b&gt;"},
        {"\xc3\xa9\x01\x7f", "\xc3\xa9\x01\x7f"},
    };
    for (const row& r : rows) {
        char out[escaped_reply_size] = {};
        escape_html(r.text, out, sizeof out);
        EXPECT_STREQ(out, r.escaped);
    }
}

TEST(escape_test, longest_texts_fit_their_buffers_whole)
{
    const std::string request(request_text_size - 1, '"');
    const std::string reply(reply_buffer_size - 1, '"');
    char out_request[escaped_request_size] = {};
    char out_reply[escaped_reply_size] = {};
    escape_html(request.c_str(), out_request, sizeof out_request);
    escape_html(reply.c_str(), out_reply, sizeof out_reply);
    EXPECT_EQ(std::strlen(out_request), request.size() * 6);
    EXPECT_EQ(std::strlen(out_reply), reply.size() * 6);
}

TEST(escape_test, a_small_buffer_cuts_between_references)
{
    char out[8] = {};
    escape_html("a&b", out, sizeof out);
    EXPECT_STREQ(out, "a&amp;b");
    escape_html("ab&c", out, 7);
    EXPECT_STREQ(out, "ab");
    escape_html("abc&d", out, 7);
    EXPECT_STREQ(out, "abc");
}

} // namespace
