// Fuzzes is_cross_site on any Host, Origin, Sec-Fetch-Site, Sec-Fetch-Mode,
// Sec-Fetch-Dest, Sec-Fetch-User and User-Agent headers, each present or
// absent, against the rule as fuzz_support.h writes it out.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tests/fuzz/fuzz_support.h"

namespace {

// Cuts the text at the first newline; gives what follows it, or the end.
char* next_line(char* text)
{
    char* end = std::strchr(text, '\n');
    if (end == nullptr) {
        return text + std::strlen(text);
    }
    *end = '\0';
    return end + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    // The first byte says which headers are present, a bit each in the
    // order of submission_headers; the rest is their values, one a line.
    char* headers = new char[size]();
    std::memcpy(headers, data + 1, size - 1);
    const char* values[7] = {};
    char* line = headers;
    for (int i = 0; i < 7; ++i) {
        char* next = next_line(line);
        values[i] = (data[0] & (1 << i)) != 0 ? line : nullptr;
        line = next;
    }
    const submission_headers submission{values[0], values[1], values[2], values[3],
                                        values[4], values[5], values[6]};

    if (!is_cross_site(submission)) {
        fuzz_check(is_accepted_submission(submission),
                   "a request passes only with headers of the accepted forms");
    } else {
        fuzz_check(!is_accepted_submission(submission), "headers of the accepted forms pass");
    }
    delete[] headers;
    return 0;
}
