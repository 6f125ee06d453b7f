// The page's pieces: form extraction, escaping, the cross-site rule, and the
// page rendered from its template.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "web/page.h"
#include "web/page_template.h"

namespace {

std::string extract(const std::string& body)
{
    char request_text[request_text_size];
    std::memset(request_text, 'Z', sizeof request_text);
    request_text[0] = '\0';
    extract_request_text(body.data(), body.size(), request_text);
    return request_text;
}

// What the handler takes from a body: its first 1023 bytes.
std::string extract_from_body(const std::string& body)
{
    return extract(body.substr(0, body_buffer_size - 1));
}

TEST(form_test, field_is_found_and_decoded_like_a_form)
{
    struct row {
        std::string body;
        std::string text;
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
        {"user_input=%26%3D&x", "&="},
        {"user_input=" + std::string(255, 'a'), std::string(255, 'a')},
        {"user_input=" + std::string(256, 'a'), std::string(255, 'a')},
        {"user_input=" + std::string(2000, '+'), std::string(255, ' ')},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.body.substr(0, 40));
        EXPECT_EQ(extract(r.body), r.text);
    }
}

TEST(form_test, only_the_first_1023_bytes_of_a_body_count)
{
    const std::string pad = "p=" + std::string(1009, 'x') + "&";     // 1012 bytes
    EXPECT_EQ(extract_from_body(pad + "user_input=abcdefghij"), ""); // '=' at 1022, value beyond
    EXPECT_EQ(extract_from_body(pad.substr(1) + "user_input=abcdefghij"),
              "a"); // value's first byte is the last
    EXPECT_EQ(extract_from_body("p=" + std::string(1021, 'x') + "&user_input=late"), "");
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

TEST(cross_site_test, only_this_client_on_loopback_may_submit)
{
    struct row {
        const char* host;
        const char* origin;
        bool cross_site;
    };
    const row rows[] = {
        {nullptr, nullptr, false},
        {"localhost:49374", nullptr, false},
        {"127.0.0.1:49374", "http://127.0.0.1:49374", false},
        {"[::1]:49374", "http://[::1]:49374", false},
        {"LOCALHOST:49374", "http://LocalHost:49374", false},
        {"localhost", nullptr, true},
        {"localhost:80", nullptr, true},
        {"localhost:049374", nullptr, true},
        {"example.com:49374", nullptr, true},
        {"xlocalhost:49374", nullptr, true},
        {":49374", nullptr, true},
        {"", nullptr, true},
        {nullptr, "null", true},
        {nullptr, "", true},
        {nullptr, "http://", true},
        {nullptr, "https://localhost:49374", true},
        {nullptr, "http://localhost:49374/", true},
        {nullptr, "http://evil.example:49374", true},
        {"localhost:49374", "http://evil.example", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.host ? r.host : "(none)") + " / " + (r.origin ? r.origin : "(none)"));
        EXPECT_EQ(is_cross_site(r.host, r.origin), r.cross_site);
    }
}

std::string render(const char* request_text, const char* reply_text)
{
    char escaped_request[escaped_request_size] = {};
    char escaped_reply[escaped_reply_size] = {};
    escape_html(request_text, escaped_request, sizeof escaped_request);
    escape_html(reply_text, escaped_reply, sizeof escaped_reply);
    static char page[16384];
    std::snprintf(page, sizeof page, page_template, form_field_name, escaped_request, escaped_reply);
    return page;
}

// The page with the two field values taken out: its markup.
std::string markup_of(std::string page)
{
    for (const char* start : {"name='user_input' value='", "id='result' value='"}) {
        const std::size_t from = page.find(start) + std::strlen(start);
        page.erase(from, page.find('\'', from) - from);
    }
    return page;
}

TEST(page_test, no_text_can_change_the_markup)
{
    const std::string empty = render("", "");
    const char* texts[] = {"'><script>alert(1)</script>", "\" onfocus=\"x", "&#39;", "</form></html>",
                           "%s%n%%"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(markup_of(render(text, text)), empty);
    }
}

TEST(page_test, starts_with_the_only_header_and_has_no_stray_percent_signs)
{
    const std::string page = render("", "");
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head>", 0), 0U);
    EXPECT_EQ(page.find("\r\n\r\n"), page.rfind("\r\n\r\n"));
    EXPECT_NE(page.find("width:100%;box-sizing"), std::string::npos);
    EXPECT_EQ(page.find("%%"), std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 14), "</body></html>");
}

} // namespace
