// The checks of kzr2-check-server on Windows: the server's pipe, its owner
// and descriptor, its type and instances, the client's own open of it, and
// the server's mutex. The descriptor is read through a connection that asks
// only for READ_CONTROL and the pipe's attributes; nothing is ever written.
#include "platform/check.h"
#include "platform/console.h"
#include "platform/pipe.h"
#include "platform/trust.h"

#include <cstdio>
#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

namespace {

const char pipe_prefix[] = "\\\\.\\pipe\\";

// The contract's headings (docs/server-contract.md) that a failure points to.
const char pipe_section[] = "Windows: the pipe";
const char trust_section[] = "Windows: whom the client trusts";
const char descriptor_section[] = "Windows: the pipe's descriptor";
const char mutex_section[] = "Windows: the mutexes";

// How long a new instance may take to appear after a connection.
constexpr DWORD next_instance_wait_ms = 1000;

// The rights whose holder can make instances of the pipe, and so serve the
// client under the pipe's owner: FILE_CREATE_PIPE_INSTANCE (which is
// FILE_APPEND_DATA), and the generic rights that carry it.
constexpr DWORD instance_rights = FILE_CREATE_PIPE_INSTANCE | GENERIC_WRITE | GENERIC_ALL;

// The system's text for an error, on one line, escaped (it may be in any
// language and code page) and cut to fit.
void error_text(DWORD error, char* text, std::size_t size)
{
    char message[256] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        error, 0, message, sizeof message, nullptr);
    for (DWORD i = 0; i < length; ++i) {
        if (message[i] == '\r' || message[i] == '\n') {
            message[i] = ' ';
        }
    }
    std::size_t end = std::strlen(message);
    while (end > 0 && (message[end - 1] == ' ' || message[end - 1] == '.')) {
        message[--end] = '\0';
    }
    char escaped[256] = {};
    escape_outside_text(message, end, escaped, sizeof escaped);
    std::snprintf(text, size, "error %lu%s%s", static_cast<unsigned long>(error), end > 0 ? ": " : "",
                  escaped);
}

// "S-1-5-18 (NT AUTHORITY\\SYSTEM)", the name escaped as the client
// escapes it, or the SID alone where no account has it.
void describe_peer(const pipe_peer& peer, char* text, std::size_t size)
{
    if (peer.name[0] != '\0') {
        std::snprintf(text, size, "%s (%s)", peer.identity, peer.name);
    } else {
        std::snprintf(text, size, "%s", peer.identity);
    }
}

void describe_sid(PSID sid, char* text, std::size_t size)
{
    char* string_sid = nullptr;
    pipe_peer peer{};
    if (!ConvertSidToStringSidA(sid, &string_sid)) {
        std::snprintf(text, size, "an unreadable SID");
        return;
    }
    if (pipe_judge_peer(string_sid, &peer)) {
        describe_peer(peer, text, size);
    } else {
        std::snprintf(text, size, "%s", string_sid);
    }
    LocalFree(string_sid);
}

// The user that the server's process runs as, copied into user (at least
// SECURITY_MAX_SID_SIZE bytes), where this user may ask: of a server of its
// own user, say, but not of a service. It tells the server's own grants
// from those of others, and an owner that the descriptor failed to set.
bool server_process_user(HANDLE pipe, PSID user)
{
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid)) {
        return false;
    }
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    bool found = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
        alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
        DWORD size = 0;
        const auto* token_user = reinterpret_cast<const TOKEN_USER*>(buffer);
        found = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
                CopySid(SECURITY_MAX_SID_SIZE, user, token_user->User.Sid);
        CloseHandle(token);
    }
    CloseHandle(process);
    return found;
}

// The owner, judged by the client's own rule. server_user: the server's
// process's user, or nullptr where it is not known. Gives whether the
// client trusts the owner.
bool check_owner(HANDLE pipe, PSID owner, PSID server_user, check_report report)
{
    char seen[768] = {};
    pipe_peer peer{};
    if (!pipe_peer_of(reinterpret_cast<pipe_handle>(pipe), &peer)) {
        char text[256] = {};
        error_text(GetLastError(), text, sizeof text);
        std::snprintf(seen, sizeof seen, "the pipe's owner could not be read (%s)", text);
        report(check_verdict::fail, "owner", seen, "give the pipe a descriptor that its clients may read",
               trust_section);
        return false;
    }
    if (peer.identity[0] == '\0') {
        report(check_verdict::fail, "owner", "the pipe has no owner",
               "give the pipe an explicit descriptor whose owner is the server's own account (O:SID in SDDL)",
               trust_section);
        return false;
    }
    char owner_text[256] = {};
    describe_peer(peer, owner_text, sizeof owner_text);
    if (peer.trusted) {
        std::snprintf(seen, sizeof seen, "the pipe's owner is %s, whom the client trusts", owner_text);
        report(check_verdict::ok, "owner", seen, nullptr, nullptr);
        return true;
    }
    char trusted[384] = {};
    pipe_trusted_peers(trusted, sizeof trusted);
    char server_text[192] = {};
    pipe_peer server_peer{};
    char* server_sid = nullptr;
    if (server_user != nullptr && owner != nullptr && !EqualSid(owner, server_user) &&
        ConvertSidToStringSidA(server_user, &server_sid)) {
        pipe_judge_peer(server_sid, &server_peer);
        LocalFree(server_sid);
        describe_peer(server_peer, server_text, sizeof server_text);
    }
    if (server_peer.trusted) {
        // The server runs as an account that would do: the descriptor did
        // not make it the owner. Where a descriptor names no owner, the
        // system picks one, and it need not be the server's account.
        std::snprintf(seen, sizeof seen,
                      "the pipe's owner is %s, though the server runs as %s; the client trusts only %s",
                      owner_text, server_text, trusted);
        report(check_verdict::fail, "owner", seen,
               "set the owner in the pipe's descriptor to the server's own account (O:SID in SDDL, or "
               "SetSecurityDescriptorOwner): one that names none gets an owner that the system picks",
               trust_section);
        return false;
    }
    std::snprintf(seen, sizeof seen, "the pipe's owner is %s; the client trusts only %s", owner_text,
                  trusted);
    report(check_verdict::fail, "owner", seen,
           "run the server as a service account or as the client's user, and make the pipe with that owner",
           trust_section);
    return false;
}

// Whom the descriptor lets make instances of the pipe: nobody but the
// owner, the server's own account (server_user, where known), LocalSystem
// and the Administrators may. Where the owner is not one that the client
// trusts and the server's account is not known, whose grants are whose
// cannot be told, and the owner's line names the cause already.
void check_descriptor(PSID owner, PSID server_user, bool owner_trusted, const ACL* dacl, bool has_dacl,
                      check_report report)
{
    if (!has_dacl || dacl == nullptr) {
        report(check_verdict::fail, "descriptor", "the pipe has no DACL: everyone may do everything with it",
               "give the pipe an explicit descriptor, such as O:SYD:P(A;;GA;;;SY)(A;;0x12018b;;;IU)",
               descriptor_section);
        return;
    }
    char others[512] = {};
    std::size_t used = 0;
    int count = 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) {
            continue;
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        const auto sid = const_cast<PSID>(static_cast<const void*>(&allowed->SidStart));
        if ((allowed->Mask & instance_rights) == 0 || (owner != nullptr && EqualSid(sid, owner)) ||
            (server_user != nullptr && EqualSid(sid, server_user)) ||
            IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
            continue;
        }
        char text[160] = {};
        describe_sid(sid, text, sizeof text);
        const int written =
            std::snprintf(others + used, sizeof others - used, "%s%s (access 0x%08lx)", count > 0 ? ", " : "",
                          text, static_cast<unsigned long>(allowed->Mask));
        if (written > 0 && used + static_cast<std::size_t>(written) < sizeof others) {
            used += static_cast<std::size_t>(written);
        }
        ++count;
    }
    if (count == 0) {
        report(check_verdict::ok, "descriptor",
               "nobody but the owner, the server's account, LocalSystem and the Administrators may make "
               "instances of the pipe (FILE_CREATE_PIPE_INSTANCE, GENERIC_WRITE, GENERIC_ALL)",
               nullptr, nullptr);
        return;
    }
    char seen[768] = {};
    if (!owner_trusted && server_user == nullptr) {
        std::snprintf(seen, sizeof seen,
                      "not judged, as the owner is not one that the client trusts (see the owner) and the "
                      "server's account cannot be read: these may make instances of the pipe: %s",
                      others);
        report(check_verdict::note, "descriptor", seen, nullptr, nullptr);
        return;
    }
    std::snprintf(
        seen, sizeof seen,
        "the descriptor lets others make instances of the pipe (FILE_CREATE_PIPE_INSTANCE, GENERIC_WRITE "
        "or GENERIC_ALL), and so serve the client under its owner: %s",
        others);
    report(
        check_verdict::fail, "descriptor", seen,
        "grant the client's users 0x0012018b (FILE_GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES) "
        "and nothing more",
        descriptor_section);
}

void check_pipe_kind(HANDLE pipe, check_report report)
{
    DWORD flags = 0;
    DWORD most = 0;
    DWORD now = 0;
    if (!GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, &most)) {
        char seen[256] = {};
        error_text(GetLastError(), seen, sizeof seen);
        report(check_verdict::note, "pipe type", seen, nullptr, nullptr);
        return;
    }
    report(check_verdict::ok, "pipe type",
           (flags & PIPE_TYPE_MESSAGE) != 0
               ? "message type: each reply is one message"
               : "byte type: each reply must be written in one write, and an empty one cannot be sent",
           nullptr, nullptr);
    const bool counted = GetNamedPipeHandleStateA(pipe, nullptr, &now, nullptr, nullptr, nullptr, 0) != FALSE;
    char seen[256] = {};
    char current[64] = {};
    if (counted) {
        std::snprintf(current, sizeof current, "; %lu now", static_cast<unsigned long>(now));
    }
    // Wine reports an unlimited pipe with all bits set.
    if (most >= PIPE_UNLIMITED_INSTANCES) {
        std::snprintf(seen, sizeof seen, "unlimited instances (PIPE_UNLIMITED_INSTANCES)%s", current);
        report(check_verdict::ok, "instances", seen, nullptr, nullptr);
    } else if (most == 1) {
        std::snprintf(seen, sizeof seen,
                      "at most 1 instance%s: while a client is connected, every other finds the "
                      "pipe busy",
                      current);
        report(check_verdict::fail, "instances", seen,
               "make the pipe with PIPE_UNLIMITED_INSTANCES, or as many as clients may run", pipe_section);
    } else {
        std::snprintf(seen, sizeof seen, "at most %lu instances%s: as many clients as may run at once?",
                      static_cast<unsigned long>(most), current);
        report(check_verdict::note, "instances", seen, nullptr, nullptr);
    }
}

// Connects for READ_CONTROL and the attributes only, and checks what the
// handle shows. False when there is no pipe to check further.
bool inspect_pipe(const char* path, check_report report)
{
    const HANDLE pipe = CreateFileA(path, READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0, nullptr,
                                    OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    char seen[512] = {};
    if (pipe == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        char text[256] = {};
        error_text(error, text, sizeof text);
        if (error == ERROR_ACCESS_DENIED) {
            std::snprintf(seen, sizeof seen,
                          "this user may not read the pipe's owner and descriptor (%s): not checked", text);
            report(check_verdict::note, "pipe", seen, nullptr, nullptr);
            return true;
        }
        if (error == ERROR_FILE_NOT_FOUND) {
            std::snprintf(seen, sizeof seen, "there is no pipe %s: is the server running?", path);
        } else if (error == ERROR_PIPE_BUSY) {
            std::snprintf(seen, sizeof seen, "every instance of %s is busy", path);
        } else {
            std::snprintf(seen, sizeof seen, "%s could not be opened (%s)", path, text);
        }
        report(check_verdict::fail, "pipe", seen,
               error == ERROR_PIPE_BUSY ? "keep an instance waiting for the next client"
                                        : "serve the pipe while the server runs",
               pipe_section);
        return false;
    }
    std::snprintf(seen, sizeof seen, "%s is there", path);
    report(check_verdict::ok, "pipe", seen, nullptr, nullptr);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read =
        GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &descriptor);
    alignas(SID) unsigned char server_user[SECURITY_MAX_SID_SIZE] = {};
    const PSID known_user = server_process_user(pipe, server_user) ? static_cast<PSID>(server_user) : nullptr;
    const bool owner_trusted = check_owner(pipe, read == ERROR_SUCCESS ? owner : nullptr, known_user, report);
    if (read == ERROR_SUCCESS) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorControl(descriptor, &control, &revision);
        check_descriptor(owner, known_user, owner_trusted, dacl, (control & SE_DACL_PRESENT) != 0, report);
        LocalFree(descriptor);
    } else {
        char text[256] = {};
        error_text(read, text, sizeof text);
        std::snprintf(seen, sizeof seen, "the pipe's descriptor could not be read (%s)", text);
        report(check_verdict::note, "descriptor", seen, nullptr, nullptr);
    }
    check_pipe_kind(pipe, report);
    CloseHandle(pipe);
    return true;
}

void check_next_instance(const char* path, check_report report)
{
    if (WaitNamedPipeA(path, next_instance_wait_ms)) {
        report(check_verdict::ok, "next instance", "an instance waits for the next client after a connection",
               nullptr, nullptr);
        return;
    }
    char text[256] = {};
    error_text(GetLastError(), text, sizeof text);
    char seen[384] = {};
    std::snprintf(seen, sizeof seen, "no instance was free within %lu ms of a connection (%s)",
                  static_cast<unsigned long>(next_instance_wait_ms), text);
    report(check_verdict::fail, "next instance", seen,
           "create the next instance before handing a connection over, so that a client never finds the pipe "
           "busy or gone",
           pipe_section);
}

void check_client_open(const char* path, check_report report)
{
    pipe_refusal why{};
    const pipe_handle pipe = pipe_connect(path, &why);
    if (pipe == invalid_pipe_handle) {
        char seen[768] = {};
        std::snprintf(seen, sizeof seen,
                      "the client's open fails, so every submission shows \"Pipe connection failed.\": %s",
                      why.detail);
        const char* fix = "serve the pipe so that the client's open succeeds";
        const char* section = pipe_section;
        if (why.cause == pipe_refusal_cause::access_denied) {
            fix = "grant the client's users 0x0012018b (FILE_GENERIC_READ | FILE_WRITE_DATA | "
                  "FILE_WRITE_ATTRIBUTES)";
            section = descriptor_section;
        } else if (why.cause == pipe_refusal_cause::untrusted_peer) {
            fix = "make the pipe with an owner that the client trusts";
            section = trust_section;
        }
        report(check_verdict::fail, "client's open", seen, fix, section);
        return;
    }
    pipe_close(pipe);
    // The server's next instance, for a connection that may follow (--send).
    WaitNamedPipeA(path, next_instance_wait_ms);
    report(check_verdict::ok, "client's open",
           "the client's open succeeds: it is granted 0x00120183 (FILE_READ_DATA, FILE_WRITE_DATA, "
           "FILE_READ_ATTRIBUTES, FILE_WRITE_ATTRIBUTES, READ_CONTROL, SYNCHRONIZE) and trusts the owner",
           nullptr, nullptr);
}

void check_mutex(const char* name, check_report report)
{
    char seen[512] = {};
    const HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (mutex != nullptr) {
        CloseHandle(mutex);
        std::snprintf(seen, sizeof seen, "%s exists, is a mutex, and this user may open it with SYNCHRONIZE",
                      name);
        report(check_verdict::ok, "mutex", seen, nullptr, nullptr);
        return;
    }
    const DWORD error = GetLastError();
    char text[256] = {};
    error_text(error, text, sizeof text);
    if (error == ERROR_ACCESS_DENIED) {
        std::snprintf(
            seen, sizeof seen,
            "%s exists, but this user may not open it with SYNCHRONIZE (%s): the client takes it for a "
            "running server, but the contract asks for the grant ((A;;0x100000;;;IU), say)",
            name, text);
        report(check_verdict::note, "mutex", seen, nullptr, nullptr);
        return;
    }
    const char* fix = "create the mutex, named so, and hold it while the server serves";
    if (error == ERROR_FILE_NOT_FOUND) {
        std::snprintf(seen, sizeof seen,
                      "there is no %s: the client would warn that the server is not running", name);
    } else if (error == ERROR_INVALID_HANDLE) {
        std::snprintf(seen, sizeof seen,
                      "an object named %s is there, but it is no mutex: the client would warn", name);
        fix = "make the object a mutex (CreateMutex), in the Global\\ namespace";
    } else {
        std::snprintf(seen, sizeof seen, "%s could not be opened (%s): the client would warn", name, text);
    }
    report(check_verdict::fail, "mutex", seen, fix, mutex_section);
}

} // namespace

// Windows has no other user to connect as here: the descriptor, checked
// above, decides who may connect.
void check_server(const char* pipe_path, const char* mutex_name, const char* /*other_user_text*/,
                  check_report report)
{
    if (std::strncmp(pipe_path, pipe_prefix, sizeof pipe_prefix - 1) != 0) {
        report(check_verdict::fail, "pipe", "not a pipe path", "name the pipe \\\\.\\pipe\\NAME",
               pipe_section);
    } else if (inspect_pipe(pipe_path, report)) {
        check_next_instance(pipe_path, report);
        check_client_open(pipe_path, report);
    }
    check_mutex(mutex_name, report);
    report(check_verdict::note, "not checked",
           "FILE_FLAG_FIRST_PIPE_INSTANCE on the first instance and PIPE_REJECT_REMOTE_CLIENTS on every one "
           "cannot "
           "be seen from outside the server",
           nullptr, nullptr);
}
