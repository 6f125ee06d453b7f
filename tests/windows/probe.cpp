// kzr2-probe: looks, from inside the wine prefix, at what the tests cannot
// see from outside it.
//
// "pipe PATH" connects to a server's pipe as the client does (through the
// platform layer) and prints what the connected handle is: the access that
// it was granted, as the object manager records it, and its read mode.
// "hold PATH" connects the same way and holds the connection, an instance
// of the pipe, until its standard input ends.
// "bind ADDRESS PORT OPTION" binds a TCP socket as another program might,
// with no option, SO_REUSEADDR or SO_EXCLUSIVEADDRUSE, and prints whether
// that was refused.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// After windows.h, which it needs.
#include <winternl.h>

#include "console/refusal_text.h"
#include "platform/pipe.h"

namespace {

const char usage[] = "usage: kzr2-probe pipe PATH                       (exit 1 when the connection fails)\n"
                     "       kzr2-probe hold PATH                       (until standard input ends)\n"
                     "       kzr2-probe bind ADDRESS PORT none|reuse|exclusive\n";

int probe_pipe(const char* path)
{
    pipe_refusal why{};
    const pipe_handle pipe = pipe_connect(path, &why);
    if (pipe == invalid_pipe_handle) {
        char detail[512] = {};
        word_refusal(why, path, detail, sizeof detail);
        std::printf("not connected: %s\n", detail);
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

int hold_pipe(const char* path)
{
    pipe_refusal why{};
    const pipe_handle pipe = pipe_connect(path, &why);
    if (pipe == invalid_pipe_handle) {
        char detail[512] = {};
        word_refusal(why, path, detail, sizeof detail);
        std::printf("not connected: %s\n", detail);
        return 1;
    }
    std::printf("holding\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    pipe_close(pipe);
    return 0;
}

int probe_bind(const char* address, const char* port, const char* option)
{
    int name = 0;
    if (std::strcmp(option, "reuse") == 0) {
        name = SO_REUSEADDR;
    } else if (std::strcmp(option, "exclusive") == 0) {
        name = SO_EXCLUSIVEADDRUSE;
    } else if (std::strcmp(option, "none") != 0) {
        std::fputs(usage, stderr);
        return 2;
    }
    WSADATA winsock{};
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
        return 2;
    }
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address, port, &hints, &found) != 0) {
        std::fprintf(stderr, "kzr2-probe: not an address: %s %s\n", address, port);
        return 2;
    }
    const SOCKET sock = socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
    const DWORD on = 1;
    if (name != 0) {
        setsockopt(sock, SOL_SOCKET, name, reinterpret_cast<const char*>(&on), sizeof on);
    }
    const int result = bind(sock, found->ai_addr, static_cast<int>(found->ai_addrlen));
    const int error = result == 0 ? 0 : WSAGetLastError();
    freeaddrinfo(found);
    closesocket(sock);
    WSACleanup();
    if (error == 0) {
        std::printf("bound\n");
    } else if (error == WSAEADDRINUSE || error == WSAEACCES) {
        std::printf("refused\n");
    } else {
        std::printf("error %d\n", error);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "pipe") == 0) {
        return probe_pipe(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0) {
        return hold_pipe(argv[2]);
    }
    if (argc == 5 && std::strcmp(argv[1], "bind") == 0) {
        return probe_bind(argv[2], argv[3], argv[4]);
    }
    std::fputs(usage, stderr);
    return 2;
}
