// The client's open of a pipe on Windows, and why it refuses what it finds:
// before anything is written, the object must be a pipe, its owner one that
// the client trusts (trust.cpp), and its read mode set to messages where it
// has them.
#include "platform/pipe.h"

#include "platform/common/internal.h"
#include "platform/trust.h"
#include "platform/win32/internal.h"

#include <cstdio>
#include <cstring>

// Only "\\.\pipe\NAME": anything else would let CreateFile open a file or a
// device in place of the server. A "." or ".." part of the name is refused
// too, as Windows folds it away: "\\.\pipe\..\C:\x" is the file C:\x.
bool is_pipe_path(const char* path)
{
    const std::size_t prefix_length = sizeof pipe_prefix - 1;
    if (std::strncmp(path, pipe_prefix, prefix_length) != 0 || path[prefix_length] == '\0') {
        return false;
    }
    const char* part = path + prefix_length;
    for (;;) {
        const std::size_t length = std::strcspn(part, "\\/");
        if ((length == 1 && part[0] == '.') || (length == 2 && part[0] == '.' && part[1] == '.')) {
            return false;
        }
        if (part[length] == '\0') {
            return true;
        }
        part += length + 1;
    }
}

namespace {

// The rights that the exchange uses and no more: the data both ways, the
// pipe's attributes (its type is read, its read mode set), the owner for the
// check, and the waits. GENERIC_WRITE would add FILE_APPEND_DATA, which on a
// pipe is FILE_CREATE_PIPE_INSTANCE: a server would have to let its clients
// make instances of its pipe, and another user's instance shares the owner
// that the check trusts.
constexpr DWORD client_pipe_access = FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES |
                                     FILE_WRITE_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

// A client end starts in byte read mode, where a read would not stop at the
// end of a message. On a byte-type pipe that is the only mode there is: the
// pipe refuses message read mode, and a read takes what has arrived. Gives
// ERROR_SUCCESS, or the error of the step that failed.
DWORD set_read_mode(HANDLE pipe)
{
    DWORD flags = 0;
    if (GetFileType(pipe) != FILE_TYPE_PIPE) {
        return ERROR_BAD_PIPE;
    }
    if (!GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, nullptr)) {
        return GetLastError();
    }
    if ((flags & PIPE_TYPE_MESSAGE) == 0) {
        return ERROR_SUCCESS;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    return SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) ? ERROR_SUCCESS : GetLastError();
}

// The cause of an open that failed with error.
pipe_refusal_cause open_cause(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND: return pipe_refusal_cause::no_server;
    case ERROR_PIPE_BUSY: return pipe_refusal_cause::busy;
    case ERROR_ACCESS_DENIED: return pipe_refusal_cause::access_denied;
    default: return pipe_refusal_cause::other;
    }
}

} // namespace

const pipe_naming pipe_platform_naming = pipe_naming::named_pipe;

pipe_handle pipe_connect(const char* path, pipe_refusal* asked_why)
{
    pipe_refusal unasked{};
    pipe_refusal* const why = asked_why != nullptr ? asked_why : &unasked;
    *why = pipe_refusal{};
    if (!is_pipe_path(path)) {
        return refuse(why, pipe_refusal_cause::other, pipe_open_step::path);
    }
    // No sharing, and identification only: the server may learn who we are
    // but can never act as us. A busy pipe fails at once; we never wait.
    const HANDLE pipe =
        CreateFileA(path, client_pipe_access, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return refuse(why, open_cause(error), pipe_open_step::open, error);
    }
    // Nothing is written before both checks.
    alignas(SID) unsigned char owner[SECURITY_MAX_SID_SIZE] = {};
    bool has_owner = false;
    const DWORD owner_error = pipe_owner(pipe, owner, &has_owner);
    DWORD mode_error = ERROR_SUCCESS;
    if (owner_error != ERROR_SUCCESS) {
        refuse(why, pipe_refusal_cause::other, pipe_open_step::identify, owner_error);
    } else if (!has_owner || !sid_is_trusted(owner)) {
        if (has_owner) {
            char identity[sizeof why->peer.identity] = {};
            sid_text(owner, identity, sizeof identity);
            pipe_judge_peer(identity, &why->peer);
        }
        refuse(why, pipe_refusal_cause::untrusted_peer, pipe_open_step::trust);
    } else if ((mode_error = set_read_mode(pipe)) != ERROR_SUCCESS) {
        refuse(why, mode_error == ERROR_BAD_PIPE ? pipe_refusal_cause::wrong_type : pipe_refusal_cause::other,
               pipe_open_step::mode, mode_error);
    } else {
        return from_handle(pipe);
    }
    CloseHandle(pipe);
    return invalid_pipe_handle;
}
