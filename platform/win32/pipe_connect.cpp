// The client's open of a pipe on Windows, and why it refuses what it finds:
// before anything is written, the object must be a pipe, its owner one that
// the client trusts (trust.cpp), and its read mode set to messages where it
// has them.
#include "platform/pipe.h"

#include "platform/common/internal.h"
#include "platform/console.h"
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

// Says why the open of path failed with error.
void refuse_open(pipe_refusal* why, const char* path, DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        std::snprintf(refusal_detail(why, pipe_refusal_cause::no_server), pipe_refusal_detail_size,
                      "there is no pipe %s (ERROR_FILE_NOT_FOUND); the KZR-2 Server is not running", path);
        break;
    case ERROR_PIPE_BUSY:
        std::snprintf(
            refusal_detail(why, pipe_refusal_cause::busy), pipe_refusal_detail_size,
            "every instance of the pipe %s is busy (ERROR_PIPE_BUSY); the client does not wait, so the "
            "server must have an instance waiting for it",
            path);
        break;
    case ERROR_ACCESS_DENIED:
        std::snprintf(
            refusal_detail(why, pipe_refusal_cause::access_denied), pipe_refusal_detail_size,
            "the descriptor of the pipe %s refuses this user the rights that the client asks for "
            "(ERROR_ACCESS_DENIED); it must grant FILE_READ_DATA, FILE_WRITE_DATA, FILE_READ_ATTRIBUTES, "
            "FILE_WRITE_ATTRIBUTES, READ_CONTROL and SYNCHRONIZE (0x%08lx)",
            path, static_cast<unsigned long>(client_pipe_access));
        break;
    default: {
        char text[300] = {};
        error_text(error, text, sizeof text);
        std::snprintf(refusal_detail(why, pipe_refusal_cause::other), pipe_refusal_detail_size,
                      "the pipe %s cannot be opened: %s", path, text);
        break;
    }
    }
}

} // namespace

pipe_handle pipe_connect(const char* path, pipe_refusal* asked_why)
{
    // A caller that did not ask why gets the detail written here, on the
    // stack, not in a thread_local scratch that a thread keeps all its life.
    pipe_refusal unasked{};
    pipe_refusal* const why = asked_why != nullptr ? asked_why : &unasked;
    refusal_detail(why, pipe_refusal_cause::none);
    if (!is_pipe_path(path)) {
        std::snprintf(refusal_detail(why, pipe_refusal_cause::other), pipe_refusal_detail_size, "%s",
                      "the pipe's path is not of the form \\\\.\\pipe\\NAME");
        return invalid_pipe_handle;
    }
    // The prefix, checked above, is written as it is; the name is escaped.
    char shown_path[160] = {};
    const std::size_t prefix_length = sizeof pipe_prefix - 1;
    std::memcpy(shown_path, pipe_prefix, prefix_length);
    escape_outside_text(path + prefix_length, std::strlen(path + prefix_length), shown_path + prefix_length,
                        sizeof shown_path - prefix_length);
    // No sharing, and identification only: the server may learn who we are
    // but can never act as us. A busy pipe fails at once; we never wait.
    const HANDLE pipe =
        CreateFileA(path, client_pipe_access, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        refuse_open(why, shown_path, GetLastError());
        return invalid_pipe_handle;
    }
    // Nothing is written before both checks.
    alignas(SID) unsigned char owner[SECURITY_MAX_SID_SIZE] = {};
    bool has_owner = false;
    const DWORD owner_error = pipe_owner(pipe, owner, &has_owner);
    DWORD mode_error = ERROR_SUCCESS;
    if (owner_error != ERROR_SUCCESS) {
        char text[300] = {};
        error_text(owner_error, text, sizeof text);
        std::snprintf(refusal_detail(why, pipe_refusal_cause::other), pipe_refusal_detail_size,
                      "the owner of the pipe %s cannot be read: %s", shown_path, text);
    } else if (!has_owner || !sid_is_trusted(owner)) {
        char seen[200] = {};
        char trusted[300] = {};
        if (has_owner) {
            describe_sid(owner, seen, sizeof seen);
        }
        pipe_trusted_peers(trusted, sizeof trusted);
        std::snprintf(refusal_detail(why, pipe_refusal_cause::untrusted_peer), pipe_refusal_detail_size,
                      "the pipe %s is owned by %s, which the client does not trust; it trusts %s", shown_path,
                      has_owner ? seen : "nobody", trusted);
    } else if ((mode_error = set_read_mode(pipe)) != ERROR_SUCCESS) {
        char text[300] = {};
        error_text(mode_error, text, sizeof text);
        std::snprintf(refusal_detail(why, mode_error == ERROR_BAD_PIPE ? pipe_refusal_cause::wrong_type
                                                                       : pipe_refusal_cause::other),
                      pipe_refusal_detail_size, "the pipe %s cannot be put in message read mode: %s",
                      shown_path, text);
    } else {
        return from_handle(pipe);
    }
    CloseHandle(pipe);
    return invalid_pipe_handle;
}
