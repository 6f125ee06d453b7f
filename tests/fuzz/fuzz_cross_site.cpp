// Fuzzes is_cross_site on any Host, Origin and Sec-Fetch-Site headers, each
// present or absent, against the rule as fuzz_support.h writes it out.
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
    // The first byte says which headers are present; the rest is the Host,
    // a newline, the Origin, a newline, then the Sec-Fetch-Site.
    const bool has_host = (data[0] & 1) != 0;
    const bool has_origin = (data[0] & 2) != 0;
    const bool has_fetch_site = (data[0] & 4) != 0;
    char* headers = new char[size]();
    std::memcpy(headers, data + 1, size - 1);
    char* origin_line = next_line(headers);
    char* fetch_site_line = next_line(origin_line);
    const char* host = has_host ? headers : nullptr;
    const char* origin = has_origin ? origin_line : nullptr;
    const char* fetch_site = has_fetch_site ? fetch_site_line : nullptr;

    if (!is_cross_site(host, origin, fetch_site)) {
        fuzz_check(is_accepted_submission(host, origin, fetch_site),
                   "a request passes only with headers of the accepted forms");
    } else {
        fuzz_check(!is_accepted_submission(host, origin, fetch_site), "headers of the accepted forms pass");
    }
    delete[] headers;
    return 0;
}
