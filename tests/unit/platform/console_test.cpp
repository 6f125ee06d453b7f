// The escaping of outside text before it reaches a console: the one rule
// that the client's console lines and kzr2-check-server share.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "platform/console.h"

namespace {

TEST(escape_outside_text, outside_text_cannot_pass_for_an_escape_or_end_its_quotes_and_long_text_is_cut)
{
    const struct {
        const char* name;
        std::string text;
        std::size_t size;
        const char* shown;
    } cases[] = {
        {"plain", "http://evil.example", 64, "http://evil.example"},
        {"escape sequence", "\x1b]0;owned\x07\x1b[2J", 64, "\\x1b]0;owned\\x07\\x1b[2J"},
        {"an escape written out reads otherwise than the byte", "\\x1b[31m", 64, "\\\\x1b[31m"},
        {"a quote cannot end the quotes around it", "http://x\", not http://localhost:49374; accepted: \"ok",
         64, "http://x\\\", not http://localhost:49374; accepted: \\\"ok"},
        {"line breaks", "a\r\nkzr2-client: forged", 64, "a\\x0d\\x0akzr2-client: forged"},
        {"high bytes and DEL", "\xc3\xa9\x7f\xff", 64, "\\xc3\\xa9\\x7f\\xff"},
        {"a zero inside", std::string("a\0b", 3), 64, "a\\x00b"},
        {"an account name", "NT AUTHORITY\\SYSTEM", 64, "NT AUTHORITY\\\\SYSTEM"},
        {"cut with an ellipsis", "abcdefghij", 8, "abcd..."},
        {"exactly the buffer's size, which leaves no room for the zero", "abcdefgh", 8, "abcd..."},
        {"an escape is never cut in half",
         "abc\x1b"
         "defg",
         9, "abc..."},
        {"nor a backslash", "abc\\defgh", 8, "abc..."},
        {"fits exactly", "abcdefg", 8, "abcdefg"},
        {"no room even for the ellipsis", "abcdef", 3, ""},
        {"empty", "", 8, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char out[128];
        std::memset(out, 'Z', sizeof out);
        const std::size_t length = escape_outside_text(c.text.data(), c.text.size(), out, c.size);
        EXPECT_STREQ(out, c.shown);
        EXPECT_EQ(length, std::strlen(c.shown));
        EXPECT_EQ(out[c.size], 'Z') << "wrote past size";
        for (const char* p = out; *p != '\0'; ++p) {
            EXPECT_TRUE(*p >= 0x20 && *p <= 0x7e);
        }
    }
}

// Reads text as the rule writes it; false where it could not have been
// written so (a backslash that begins no escape, a quote of its own).
bool unescape(const std::string& shown, std::string* text)
{
    text->clear();
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '"') {
            return false;
        }
        if (shown[i] != '\\') {
            *text += shown[i];
        } else if (i + 1 < shown.size() && (shown[i + 1] == '\\' || shown[i + 1] == '"')) {
            *text += shown[++i];
        } else if (i + 3 < shown.size() && shown[i + 1] == 'x' && std::isxdigit(shown[i + 2]) != 0 &&
                   std::isxdigit(shown[i + 3]) != 0) {
            *text += static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

TEST(escape_outside_text, every_text_reads_back_as_itself)
{
    std::string every_byte;
    for (int byte = 0; byte < 256; ++byte) {
        every_byte += static_cast<char>(byte);
    }
    const std::string texts[] = {every_byte, "\\x41", "\\\\x41", "\\\"", "\"\\", "x\\", "\\"};
    for (const std::string& text : texts) {
        char out[1100] = {};
        escape_outside_text(text.data(), text.size(), out, sizeof out);
        std::string read_back;
        EXPECT_TRUE(unescape(out, &read_back)) << out;
        EXPECT_EQ(read_back, text) << out;
    }
}

} // namespace
