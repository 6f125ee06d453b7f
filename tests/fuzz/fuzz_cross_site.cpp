// Fuzzes is_cross_site on any Host, Origin and Sec-Fetch-Site headers, each
// present or absent: a request may pass only when every address present
// names this client on the loopback address in one of the accepted forms,
// and the browser, where it says, puts the request on our own page or on
// the user's own typing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "tests/fuzz/fuzz_support.h"

namespace {

// The accepted forms of an address, written out whole.
bool is_accepted_address(const char* address)
{
    static const char* const accepted[] = {"localhost:49374", "127.0.0.1:49374", "[::1]:49374"};
    for (const char* form : accepted) {
        if (strcasecmp(address, form) == 0) {
            return true;
        }
    }
    return false;
}

bool is_accepted_origin(const char* origin)
{
    return std::strncmp(origin, "http://", 7) == 0 && is_accepted_address(origin + 7);
}

bool is_accepted_fetch_site(const char* fetch_site)
{
    return std::strcmp(fetch_site, "same-origin") == 0 || std::strcmp(fetch_site, "none") == 0;
}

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
    const char* host = headers;
    char* origin = next_line(headers);
    const char* fetch_site = next_line(origin);

    const bool cross_site = is_cross_site(has_host ? host : nullptr, has_origin ? origin : nullptr,
                                          has_fetch_site ? fetch_site : nullptr);
    const bool accepted = (!has_host || is_accepted_address(host)) &&
                          (!has_origin || is_accepted_origin(origin)) &&
                          (!has_fetch_site || is_accepted_fetch_site(fetch_site));
    if (!cross_site) {
        fuzz_check(accepted, "a request passes only with headers of the accepted forms");
    } else {
        fuzz_check(!accepted, "headers of the accepted forms pass");
    }
    delete[] headers;
    return 0;
}
