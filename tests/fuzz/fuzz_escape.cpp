// Fuzzes escape_html on any bytes and any output size: it must never write
// past its buffer, must always terminate, and must cut only between whole
// references, keeping as much as fits.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    // The first two bytes choose the output size, 1 to 65536; the rest,
    // up to its first zero, is the text.
    const std::size_t out_size = (static_cast<std::size_t>(data[0]) << 8 | data[1]) + 1;
    char* text = new char[size - 1]();
    std::memcpy(text, data + 2, size - 2);

    // Exactly out_size bytes on the heap, so that a write of one more byte
    // is caught by AddressSanitizer.
    char* out = new char[out_size];
    std::memset(out, 'Z', out_size);
    escape_html(text, out, out_size);

    // The escaping no cut would give, and the longest run of whole pieces
    // that leaves room for the zero.
    std::size_t expected_length = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        const char* reference = reference_for(*c);
        const std::size_t piece = reference != nullptr ? std::strlen(reference) : 1;
        if (expected_length + piece >= out_size) {
            break;
        }
        expected_length += piece;
    }
    const void* zero = std::memchr(out, '\0', out_size);
    fuzz_check(zero != nullptr, "the output is terminated inside its buffer");
    const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(zero) - out);
    fuzz_check(length == expected_length, "the output keeps every whole piece that fits, and no more");

    char unescaped[65536] = {};
    fuzz_check(html_unescape(out, length, unescaped, sizeof unescaped),
               "the output holds only whole references");
    fuzz_check(std::strlen(unescaped) <= std::strlen(text) &&
                   std::strncmp(unescaped, text, std::strlen(unescaped)) == 0,
               "the output reads back as the start of the text");
    if (out_size > 6 * std::strlen(text)) {
        fuzz_check(std::strcmp(unescaped, text) == 0, "a buffer of six bytes a byte keeps the whole text");
    }
    delete[] out;
    delete[] text;
    return 0;
}
