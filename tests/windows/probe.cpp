// kzr2-probe: looks, from inside the wine prefix, at what the tests cannot
// see from outside it.
//
// "pipe PATH" connects to a server's pipe as the client does (through the
// platform layer) and prints what the connected handle is: the access that
// it was granted, as the object manager records it, and its read mode.
#include <cstdio>
#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <winternl.h>

#include "platform/platform.h"

namespace {

const char usage[] = "usage: kzr2-probe pipe PATH  (exit 1 when the connection fails)\n";

int probe_pipe(const char* path)
{
    const pipe_handle pipe = pipe_connect(path);
    if (pipe == invalid_pipe_handle) {
        std::printf("not connected\n");
        return 1;
    }
    const auto handle = reinterpret_cast<HANDLE>(pipe);
    PUBLIC_OBJECT_BASIC_INFORMATION basic{};
    ULONG size = 0;
    const NTSTATUS status = NtQueryObject(handle, ObjectBasicInformation, &basic, sizeof basic, &size);
    DWORD state = 0;
    const bool have_state =
        GetNamedPipeHandleStateA(handle, &state, nullptr, nullptr, nullptr, nullptr, 0) != FALSE;
    pipe_close(pipe);
    if (status != 0 || !have_state) {
        std::fprintf(stderr, "kzr2-probe: the handle could not be read (status 0x%08lx)\n",
                     static_cast<unsigned long>(status));
        return 2;
    }
    std::printf("access: 0x%08lx\n", static_cast<unsigned long>(basic.GrantedAccess));
    std::printf("read mode: %s\n", (state & PIPE_READMODE_MESSAGE) != 0 ? "message" : "byte");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "pipe") == 0) {
        return probe_pipe(argv[2]);
    }
    std::fputs(usage, stderr);
    return 2;
}
