// Fuzzes is_cross_site on any pair of Host and Origin headers, each present
// or absent: a request may pass only when every header present names this
// client on the loopback address in one of the accepted forms.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    // The first byte says which headers are present; the rest is the Host,
    // a newline, then the Origin.
    const bool has_host = (data[0] & 1) != 0;
    const bool has_origin = (data[0] & 2) != 0;
    char* headers = new char[size]();
    std::memcpy(headers, data + 1, size - 1);
    char* origin = std::strchr(headers, '\n');
    if (origin != nullptr) {
        *origin++ = '\0';
    } else {
        origin = headers + std::strlen(headers);
    }
    const char* host = headers;

    const bool cross_site = is_cross_site(has_host ? host : nullptr, has_origin ? origin : nullptr);
    const bool accepted =
        (!has_host || is_accepted_address(host)) && (!has_origin || is_accepted_origin(origin));
    if (!cross_site) {
        fuzz_check(accepted, "a request passes only with headers of the accepted forms");
    } else {
        fuzz_check(!accepted, "headers of the accepted forms pass");
    }
    delete[] headers;
    return 0;
}
