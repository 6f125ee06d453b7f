// The Win32 form of the platform services.
//
// Every pipe handle, either end, is opened for overlapped I/O, because a
// synchronous ReadFile or WriteFile cannot be bounded in time: each
// operation waits on an event of its own for as long as it may, and one that
// runs out of time is cancelled and waited for before the call returns, so
// that nothing can land in the caller's buffer afterwards. A flush, which
// has no overlapped form, is cancelled by a watchdog (pipe_flush).
#include "platform/pipe_server.h"
#include "platform/console.h"
#include "platform/loopback.h"
#include "platform/mutex.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/trust.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

namespace {

const char pipe_prefix[] = "\\\\.\\pipe\\";
constexpr DWORD pipe_buffer_size = 4096;

enum class io_outcome { done, more_data, failed, timed_out };

// Why this thread's last pipe operation failed, for pipe_last_error.
thread_local DWORD last_pipe_error = ERROR_SUCCESS;

HANDLE to_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t from_handle(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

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

// What is left of a wait that ends at deadline; INFINITE when the caller
// gave a negative time-out.
DWORD time_left(int timeout_ms, ULONGLONG deadline)
{
    if (timeout_ms < 0) {
        return INFINITE;
    }
    const ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

// Completes an overlapped ReadFile or WriteFile whose start returned
// started. Past wait_ms the operation is cancelled; it is waited for all the
// same, so that the OVERLAPPED and the buffer are free again on return.
io_outcome finish_io(HANDLE pipe, OVERLAPPED* overlapped, BOOL started, DWORD* transferred, DWORD wait_ms)
{
    *transferred = 0;
    bool cancelled = false;
    if (!started) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
            last_pipe_error = error;
            return io_outcome::failed; // nothing was queued, so nothing to wait for
        }
        if (error == ERROR_IO_PENDING && WaitForSingleObject(overlapped->hEvent, wait_ms) != WAIT_OBJECT_0) {
            cancelled = CancelIoEx(pipe, overlapped) != FALSE;
        }
    }
    if (GetOverlappedResult(pipe, overlapped, transferred, TRUE)) {
        return io_outcome::done; // includes a read that finished just before its cancel
    }
    const DWORD error = GetLastError();
    if (error == ERROR_MORE_DATA) {
        return io_outcome::more_data;
    }
    last_pipe_error = error;
    return cancelled && error == ERROR_OPERATION_ABORTED ? io_outcome::timed_out : io_outcome::failed;
}

// Reads the next part of a message into buffer: done when the message ended
// within size bytes, more_data when some of it is still to come.
io_outcome read_part(HANDLE pipe, char* buffer, DWORD size, DWORD* count, DWORD wait_ms)
{
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        return io_outcome::failed;
    }
    const BOOL started = ReadFile(pipe, buffer, size, nullptr, &overlapped);
    const io_outcome outcome = finish_io(pipe, &overlapped, started, count, wait_ms);
    CloseHandle(overlapped.hEvent);
    return outcome;
}

// The SID of the user this process runs as, copied into sid (at least
// SECURITY_MAX_SID_SIZE bytes).
bool own_user_sid(PSID sid)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
    DWORD size = 0;
    const bool found = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) != FALSE;
    CloseHandle(token);
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer);
    return found && CopySid(SECURITY_MAX_SID_SIZE, sid, user->User.Sid) != FALSE;
}

// A service's own SID, NT SERVICE\NAME: S-1-5-80 and the five parts of a
// hash of the name. Only that service's processes carry it. S-1-5-80-0, the
// group of every service, is not one.
bool is_service_sid(PSID sid)
{
    const SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
    const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
    return std::memcmp(authority->Value, nt_authority.Value, sizeof nt_authority.Value) == 0 &&
           *GetSidSubAuthorityCount(sid) == SECURITY_SERVICE_ID_RID_COUNT &&
           *GetSidSubAuthority(sid, 0) == SECURITY_SERVICE_ID_BASE_RID;
}

// The Win32 form of "our own user or root": the pipe object's owner must be
// the user we run as, or an account that a standard user cannot make the
// owner of anything: LocalSystem, the Administrators (the owner of what an
// elevated process makes), and the accounts that services run as
// (LocalService, NetworkService, a service's own SID). Anyone else may have
// claimed the name first to read the requests and forge the replies; groups
// that other users belong to (Users, Authenticated Users, Everyone, ...) are
// refused for that reason.
bool sid_is_trusted(PSID owner)
{
    if (owner == nullptr || !IsValidSid(owner)) {
        return false;
    }
    alignas(SID) unsigned char own[SECURITY_MAX_SID_SIZE] = {};
    return IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
           IsWellKnownSid(owner, WinLocalServiceSid) || IsWellKnownSid(owner, WinNetworkServiceSid) ||
           is_service_sid(owner) || (own_user_sid(own) && EqualSid(owner, own));
}

// The owner of an open pipe, read through our own handle (READ_CONTROL), so
// it is the object we are connected to. owner is copied into a buffer of
// SECURITY_MAX_SID_SIZE bytes; *has_owner is false for a pipe without one.
// Gives the error of the read, ERROR_SUCCESS when it worked.
DWORD pipe_owner(HANDLE pipe, PSID owner, bool* has_owner)
{
    *has_owner = false;
    PSID found = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &found, nullptr,
                                        nullptr, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (found != nullptr && IsValidSid(found)) {
        *has_owner = CopySid(SECURITY_MAX_SID_SIZE, owner, found) != FALSE;
    }
    LocalFree(descriptor);
    return ERROR_SUCCESS;
}

void sid_text(PSID sid, char* text, std::size_t size)
{
    text[0] = '\0';
    char* converted = nullptr;
    if (ConvertSidToStringSidA(sid, &converted)) {
        std::snprintf(text, size, "%s", converted);
        LocalFree(converted);
    }
}

// An account's name as DOMAIN\NAME, escaped; empty where it does not
// resolve. The last answer is kept: a squatter refused at every submission
// would otherwise cost a lookup, which may ask a domain controller, each time.
void account_name(PSID sid, char* name, std::size_t size)
{
    static std::mutex cache_lock;
    static unsigned char cached_sid[SECURITY_MAX_SID_SIZE] = {};
    static char cached_name[128] = {};
    const std::lock_guard<std::mutex> hold(cache_lock);
    name[0] = '\0';
    if (!IsValidSid(reinterpret_cast<PSID>(cached_sid)) ||
        !EqualSid(reinterpret_cast<PSID>(cached_sid), sid)) {
        char account[256] = {};
        char domain[256] = {};
        DWORD account_size = sizeof account;
        DWORD domain_size = sizeof domain;
        SID_NAME_USE use = SidTypeUnknown;
        char joined[520] = {};
        if (LookupAccountSidA(nullptr, sid, account, &account_size, domain, &domain_size, &use)) {
            std::snprintf(joined, sizeof joined, "%s%s%s", domain, domain[0] != '\0' ? "\\" : "", account);
        }
        escape_outside_text(joined, std::strlen(joined), cached_name, sizeof cached_name);
        CopySid(sizeof cached_sid, reinterpret_cast<PSID>(cached_sid), sid);
    }
    std::snprintf(name, size, "%s", cached_name);
}

void judge_sid(PSID sid, pipe_peer* peer)
{
    *peer = pipe_peer{};
    sid_text(sid, peer->identity, sizeof peer->identity);
    account_name(sid, peer->name, sizeof peer->name);
    peer->trusted = sid_is_trusted(sid);
}

// "S-1-5-21-...-1001 (HOST\bob)", or the SID alone where it has no name.
void describe_sid(PSID sid, char* text, std::size_t size)
{
    pipe_peer peer{};
    judge_sid(sid, &peer);
    if (peer.name[0] != '\0') {
        std::snprintf(text, size, "%s (%s)", peer.identity, peer.name);
    } else {
        std::snprintf(text, size, "%s", peer.identity);
    }
}

// The system's text for an error, one line, escaped: it may be in any
// language and code page.
void error_text(DWORD error, char* text, std::size_t size)
{
    char message[512] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                  0, message, sizeof message, nullptr);
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r' ||
                          message[length - 1] == ' ' || message[length - 1] == '.')) {
        --length;
    }
    if (length == 0) {
        std::snprintf(text, size, "error %lu", static_cast<unsigned long>(error));
        return;
    }
    char escaped[256] = {};
    escape_outside_text(message, length, escaped, sizeof escaped);
    std::snprintf(text, size, "error %lu: %s", static_cast<unsigned long>(error), escaped);
}

// Sets why's cause and gives its detail to fill, with snprintf and
// pipe_refusal_detail_size.
char* refusal_detail(pipe_refusal* why, pipe_refusal_cause cause)
{
    *why = pipe_refusal{};
    why->cause = cause;
    return why->detail;
}

// The owner that pipe_listen gives its pipes: our own user unless
// pipe_set_owner chose another; none at all for the system's default.
alignas(SID) unsigned char listen_owner[SECURITY_MAX_SID_SIZE] = {};
bool listen_owner_chosen = false;
// The descriptor names no owner (pipe_set_owner's "none").
bool listen_owner_unset = false;
bool listen_default_descriptor = false;
bool listen_byte_type = false;
// How many instances the pipe may have (pipe_set_instance_limit).
DWORD listen_instance_limit = PIPE_UNLIMITED_INSTANCES;
// A third party that pipe_set_extra_grant lets make instances too.
alignas(SID) unsigned char listen_extra_grant[SECURITY_MAX_SID_SIZE] = {};
bool listen_extra_grant_chosen = false;
DWORD listen_extra_grant_rights = GENERIC_READ | GENERIC_WRITE;

// The descriptor of a served pipe: the chosen owner, and full access for it
// and LocalSystem only. Our own user, where another owner was chosen, gets
// what a client needs (0x0012018b), as a service's descriptor grants its
// clients. Without it the pipe would take the default descriptor, which can
// let other users in and, under wine, has no owner.
struct pipe_security {
    SECURITY_DESCRIPTOR descriptor;
    alignas(SID) unsigned char owner[SECURITY_MAX_SID_SIZE];
    alignas(SID) unsigned char user[SECURITY_MAX_SID_SIZE];
    alignas(SID) unsigned char system[SECURITY_MAX_SID_SIZE];
    alignas(ACL) unsigned char acl[sizeof(ACL) + 4 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
    SECURITY_ATTRIBUTES attributes;
};

// FILE_GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES: all that the
// client asks for, and no FILE_CREATE_PIPE_INSTANCE.
constexpr DWORD client_rights_granted = 0x0012018b;

bool make_pipe_security(pipe_security* security)
{
    *security = pipe_security{};
    DWORD system_size = sizeof security->system;
    if (!own_user_sid(security->user) ||
        !CreateWellKnownSid(WinLocalSystemSid, nullptr, security->system, &system_size)) {
        return false;
    }
    const PSID owner =
        listen_owner_chosen ? static_cast<PSID>(listen_owner) : static_cast<PSID>(security->user);
    auto* acl = reinterpret_cast<PACL>(security->acl);
    if (!CopySid(sizeof security->owner, security->owner, owner) ||
        !InitializeAcl(acl, sizeof security->acl, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, security->owner) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, security->system) ||
        (!EqualSid(security->owner, security->user) &&
         !AddAccessAllowedAce(acl, ACL_REVISION, client_rights_granted, security->user)) ||
        (listen_extra_grant_chosen &&
         !AddAccessAllowedAce(acl, ACL_REVISION, listen_extra_grant_rights, listen_extra_grant)) ||
        !InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        (!listen_owner_unset && !SetSecurityDescriptorOwner(&security->descriptor, security->owner, FALSE)) ||
        !SetSecurityDescriptorDacl(&security->descriptor, TRUE, acl, FALSE)) {
        return false;
    }
    security->attributes.nLength = sizeof security->attributes;
    security->attributes.lpSecurityDescriptor = &security->descriptor;
    security->attributes.bInheritHandle = FALSE;
    return true;
}

// The serving end of a pipe name. Its handle, given to the caller, is the
// event that its connection waits use; the instance beside it is the one
// that waits for the next client. One is always waiting, even while a
// connection is being handed over, so a client never finds the name gone.
struct listener_slot {
    HANDLE key = nullptr;
    HANDLE waiting = INVALID_HANDLE_VALUE;
    // An accept is waiting for an instance that the limit does not let it
    // make; pipe_end_connection then hands it the one that is freed.
    bool starved = false;
    char path[256] = {};
};

listener_slot listeners[4];
std::mutex listeners_lock;

// The first instance claims the name: FILE_FLAG_FIRST_PIPE_INSTANCE makes
// the creation fail where another server has it already. Remote clients are
// turned away, as only this machine's client may talk to the server.
HANDLE create_instance(const char* path, bool first)
{
    const DWORD open_mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD pipe_type =
        listen_byte_type ? PIPE_TYPE_BYTE | PIPE_READMODE_BYTE : PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE;
    const DWORD pipe_mode = pipe_type | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    pipe_security security{};
    SECURITY_ATTRIBUTES* attributes = nullptr;
    if (!listen_default_descriptor) {
        if (!make_pipe_security(&security)) {
            return INVALID_HANDLE_VALUE;
        }
        attributes = &security.attributes;
    }
    return CreateNamedPipeA(path, open_mode, pipe_mode, listen_instance_limit, pipe_buffer_size,
                            pipe_buffer_size, 0, attributes);
}

listener_slot* find_listener(HANDLE key)
{
    for (listener_slot& slot : listeners) {
        if (slot.key != nullptr && slot.key == key) {
            return &slot;
        }
    }
    return nullptr;
}

// Waits until a client is connected to instance. A client that came and
// went before the wait began is let go, and the instance waits again.
bool wait_for_client(HANDLE instance, HANDLE event)
{
    for (;;) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        ResetEvent(event);
        if (ConnectNamedPipe(instance, &overlapped)) {
            return true;
        }
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            DWORD unused = 0;
            if (GetOverlappedResult(instance, &overlapped, &unused, TRUE)) {
                return true;
            }
            error = GetLastError();
        }
        if (error == ERROR_PIPE_CONNECTED) {
            return true;
        }
        if (error != ERROR_NO_DATA || !DisconnectNamedPipe(instance)) {
            return false;
        }
    }
}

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

bool pipe_judge_peer(const char* identity, pipe_peer* peer)
{
    *peer = pipe_peer{};
    PSID sid = nullptr;
    if (identity == nullptr || !ConvertStringSidToSidA(identity, &sid)) {
        return false;
    }
    judge_sid(sid, peer);
    LocalFree(sid);
    return true;
}

bool pipe_peer_of(pipe_handle pipe, pipe_peer* peer)
{
    *peer = pipe_peer{};
    alignas(SID) unsigned char owner[SECURITY_MAX_SID_SIZE] = {};
    bool has_owner = false;
    if (pipe_owner(to_handle(pipe), owner, &has_owner) != ERROR_SUCCESS) {
        return false;
    }
    if (has_owner) {
        judge_sid(owner, peer);
    }
    return true;
}

void pipe_trusted_peers(char* text, std::size_t size)
{
    alignas(SID) unsigned char own[SECURITY_MAX_SID_SIZE] = {};
    char user[200] = {};
    if (own_user_sid(own)) {
        describe_sid(own, user, sizeof user);
    }
    std::snprintf(text, size,
                  "its own user %s, LocalSystem (S-1-5-18), the Administrators (S-1-5-32-544), LocalService "
                  "(S-1-5-19), NetworkService (S-1-5-20) or a service's own SID (S-1-5-80-...)",
                  user);
}

// A write waits while the peer's buffer has no room for it: past its time it
// is cancelled like a read.
pipe_io_result pipe_write(pipe_handle pipe, const char* bytes, std::size_t count, int timeout_ms)
{
    if (count > MAXDWORD) {
        last_pipe_error = ERROR_INVALID_PARAMETER;
        return pipe_io_result::failed;
    }
    const HANDLE handle = to_handle(pipe);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        last_pipe_error = GetLastError();
        return pipe_io_result::failed;
    }
    // In message mode a write of zero bytes still sends a message, an empty one.
    const BOOL started = WriteFile(handle, bytes, static_cast<DWORD>(count), nullptr, &overlapped);
    DWORD written = 0;
    const io_outcome outcome = finish_io(handle, &overlapped, started, &written,
                                         timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    CloseHandle(overlapped.hEvent);
    if (outcome == io_outcome::timed_out) {
        return pipe_io_result::timed_out;
    }
    if (outcome == io_outcome::done && written != count) {
        last_pipe_error = ERROR_MORE_DATA; // a part of the message only
    }
    return outcome == io_outcome::done && written == count ? pipe_io_result::ok : pipe_io_result::failed;
}

namespace {

// While a flush has not returned, a cancel that finds nothing (the flush
// had not reached the pipe yet) is made again after this long.
constexpr DWORD flush_cancel_retry_ms = 10;

// What the watchdog of one bounded flush shares with it.
struct flush_watch {
    HANDLE pipe;
    HANDLE returned; // set once FlushFileBuffers has returned
    DWORD wait_ms;
    bool cancelled; // read only once the watchdog has ended
};

DWORD WINAPI watch_flush(void* context)
{
    auto* watch = static_cast<flush_watch*>(context);
    if (WaitForSingleObject(watch->returned, watch->wait_ms) != WAIT_TIMEOUT) {
        return 0;
    }
    watch->cancelled = true;
    do {
        CancelIoEx(watch->pipe, nullptr);
    } while (WaitForSingleObject(watch->returned, flush_cancel_retry_ms) == WAIT_TIMEOUT);
    return 0;
}

} // namespace

// FlushFileBuffers takes no time-out and waits, even on a handle opened for
// overlapped I/O, until the peer has read everything written: a server that
// takes no request off the pipe would hold it for good. It runs on the
// calling thread while a watchdog thread waits out the time and then
// cancels every I/O on the handle (CancelIoEx with no OVERLAPPED, which
// Windows documents to reach the requests of every thread of the process,
// and which wine carries out on a pending flush too); the flush then fails
// with ERROR_OPERATION_ABORTED. The caller makes no other I/O on the handle
// until this returns (the link holds pipe_lock), so nothing else is
// cancelled.
pipe_io_result pipe_flush(pipe_handle pipe, int timeout_ms)
{
    const HANDLE handle = to_handle(pipe);
    if (timeout_ms < 0) {
        if (FlushFileBuffers(handle)) {
            return pipe_io_result::ok;
        }
        last_pipe_error = GetLastError();
        return pipe_io_result::failed;
    }
    flush_watch watch{handle, CreateEventA(nullptr, TRUE, FALSE, nullptr), static_cast<DWORD>(timeout_ms),
                      false};
    if (watch.returned == nullptr) {
        last_pipe_error = GetLastError();
        return pipe_io_result::failed;
    }
    // Without its watchdog the flush is not made: it could not be bounded,
    // and the read that follows has its own bound all the same.
    const HANDLE watchdog =
        CreateThread(nullptr, 64 * 1024, watch_flush, &watch, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (watchdog == nullptr) {
        last_pipe_error = GetLastError();
        CloseHandle(watch.returned);
        return pipe_io_result::failed;
    }
    const BOOL flushed = FlushFileBuffers(handle);
    const DWORD error = flushed ? ERROR_SUCCESS : GetLastError();
    SetEvent(watch.returned);
    WaitForSingleObject(watchdog, INFINITE);
    CloseHandle(watchdog);
    CloseHandle(watch.returned);
    if (flushed) {
        return pipe_io_result::ok;
    }
    last_pipe_error = error;
    return watch.cancelled && error == ERROR_OPERATION_ABORTED ? pipe_io_result::timed_out
                                                               : pipe_io_result::failed;
}

// A Windows server turns users away with its pipe's descriptor, before any
// connection: a closed connection tells nothing about whom it serves.
bool pipe_last_error(char* text, std::size_t size, bool /*opened_now*/)
{
    error_text(last_pipe_error, text, size);
    return false;
}

bool pipe_carries_empty_messages(pipe_handle pipe)
{
    DWORD flags = 0;
    return GetNamedPipeInfo(to_handle(pipe), &flags, nullptr, nullptr, nullptr) &&
           (flags & PIPE_TYPE_MESSAGE) != 0;
}

pipe_io_result pipe_read(pipe_handle pipe, char* buffer, std::size_t limit, std::size_t* count,
                         int timeout_ms)
{
    *count = 0;
    const HANDLE handle = to_handle(pipe);
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms > 0 ? timeout_ms : 0);
    const DWORD size = limit < MAXDWORD ? static_cast<DWORD>(limit) : MAXDWORD;
    DWORD got = 0;
    io_outcome outcome = read_part(handle, buffer, size, &got, time_left(timeout_ms, deadline));
    if (outcome == io_outcome::failed || outcome == io_outcome::timed_out) {
        return outcome == io_outcome::failed ? pipe_io_result::failed : pipe_io_result::timed_out;
    }
    *count = got;
    // The rest of a longer message is taken and dropped here, so that it can
    // never be read as the next reply.
    char discard[512] = {};
    while (outcome == io_outcome::more_data) {
        outcome = read_part(handle, discard, sizeof discard, &got, time_left(timeout_ms, deadline));
    }
    switch (outcome) {
    case io_outcome::done: return pipe_io_result::ok;
    case io_outcome::timed_out: return pipe_io_result::timed_out;
    default: return pipe_io_result::failed;
    }
}

// A read that may not wait: one that finishes at once had a message, or a
// part of one, waiting; one that would wait is cancelled, and nothing was
// waiting. A broken pipe is left for the next read to report. Each read
// counts toward the bound, so that neither a stream of messages nor one
// long message (or a byte-type pipe that is never empty) holds the drain.
bool pipe_discard_pending(pipe_handle pipe)
{
    const HANDLE handle = to_handle(pipe);
    const ULONGLONG deadline = GetTickCount64() + discard_limit_ms;
    char discard[4096] = {};
    for (int reads = 0;; ++reads) {
        DWORD got = 0;
        const io_outcome outcome = read_part(handle, discard, sizeof discard, &got, 0);
        if (outcome != io_outcome::done && outcome != io_outcome::more_data) {
            return true;
        }
        if (reads >= discard_limit_messages || GetTickCount64() >= deadline) {
            return false;
        }
    }
}

// PeekNamedPipe never waits, so the wait is a poll: a test server's only.
bool pipe_peek(pipe_handle pipe, char* buffer, std::size_t limit, std::size_t* count)
{
    *count = 0;
    const DWORD size = limit < MAXDWORD ? static_cast<DWORD>(limit) : MAXDWORD;
    for (;;) {
        DWORD copied = 0;
        DWORD waiting = 0;
        if (!PeekNamedPipe(to_handle(pipe), buffer, size, &copied, &waiting, nullptr)) {
            return false;
        }
        if (waiting > 0) {
            *count = copied;
            return true;
        }
        Sleep(1);
    }
}

void pipe_close(pipe_handle pipe)
{
    if (pipe == invalid_pipe_handle) {
        return;
    }
    const HANDLE handle = to_handle(pipe);
    {
        const std::lock_guard<std::mutex> hold(listeners_lock);
        listener_slot* slot = find_listener(handle);
        if (slot != nullptr) {
            if (slot->waiting != INVALID_HANDLE_VALUE) {
                CloseHandle(slot->waiting);
            }
            *slot = listener_slot{};
        }
    }
    CloseHandle(handle);
}

pipe_handle pipe_listen(const char* path)
{
    if (!is_pipe_path(path) || std::strlen(path) >= sizeof listener_slot::path) {
        return invalid_pipe_handle;
    }
    const std::lock_guard<std::mutex> hold(listeners_lock);
    listener_slot* slot = nullptr;
    for (listener_slot& candidate : listeners) {
        if (candidate.key == nullptr) {
            slot = &candidate;
            break;
        }
    }
    if (slot == nullptr) {
        return invalid_pipe_handle;
    }
    // A name with instances is another server's. The first-instance flag
    // refuses it where that flag is honoured; wine ignores the flag, so the
    // name is asked about first. Only "no such pipe" leaves it free.
    if (WaitNamedPipeA(path, 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
        return invalid_pipe_handle;
    }
    const HANDLE first = create_instance(path, true);
    if (first == INVALID_HANDLE_VALUE) {
        return invalid_pipe_handle;
    }
    const HANDLE key = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (key == nullptr) {
        CloseHandle(first);
        return invalid_pipe_handle;
    }
    slot->key = key;
    slot->waiting = first;
    std::memcpy(slot->path, path, std::strlen(path) + 1);
    return from_handle(key);
}

// One thread at a time accepts on a listener, as the stand-in does.
pipe_handle pipe_accept(pipe_handle listener)
{
    const HANDLE key = to_handle(listener);
    char path[sizeof listener_slot::path] = {};
    HANDLE instance = INVALID_HANDLE_VALUE;
    {
        const std::lock_guard<std::mutex> hold(listeners_lock);
        listener_slot* slot = find_listener(key);
        if (slot == nullptr) {
            return invalid_pipe_handle;
        }
        std::memcpy(path, slot->path, sizeof path);
        instance = slot->waiting;
        slot->waiting = INVALID_HANDLE_VALUE;
    }
    // The last hand-over could not make one. With an instance limit, that is
    // every instance connected: the next is made, or handed back by
    // pipe_end_connection, once one of them ends.
    while (instance == INVALID_HANDLE_VALUE) {
        {
            const std::lock_guard<std::mutex> hold(listeners_lock);
            listener_slot* slot = find_listener(key);
            if (slot == nullptr) {
                return invalid_pipe_handle;
            }
            if (slot->waiting != INVALID_HANDLE_VALUE) {
                instance = slot->waiting;
                slot->waiting = INVALID_HANDLE_VALUE;
                slot->starved = false;
                break;
            }
            slot->starved = true;
        }
        instance = create_instance(path, false);
        if (instance != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) {
            break;
        }
        Sleep(10);
    }
    {
        const std::lock_guard<std::mutex> hold(listeners_lock);
        listener_slot* slot = find_listener(key);
        // An instance handed back after this accept made its own is kept
        // for the next accept.
        if (slot != nullptr) {
            slot->starved = false;
        }
    }
    if (instance == INVALID_HANDLE_VALUE) {
        return invalid_pipe_handle;
    }
    if (!wait_for_client(instance, key)) {
        CloseHandle(instance);
        return invalid_pipe_handle;
    }
    // The next client's instance is made before this one is handed over. A
    // failure here is tried again by the next accept.
    const HANDLE next = create_instance(path, false);
    {
        const std::lock_guard<std::mutex> hold(listeners_lock);
        listener_slot* slot = find_listener(key);
        if (slot != nullptr && slot->waiting == INVALID_HANDLE_VALUE) {
            slot->waiting = next;
        } else if (next != INVALID_HANDLE_VALUE) {
            // The listener was closed meanwhile, or an instance handed back
            // waits already.
            CloseHandle(next);
        }
    }
    return from_handle(instance);
}

void pipe_end_connection(pipe_handle listener, pipe_handle connection)
{
    const HANDLE instance = to_handle(connection);
    {
        const std::lock_guard<std::mutex> hold(listeners_lock);
        listener_slot* slot = find_listener(to_handle(listener));
        if (slot != nullptr && slot->starved && slot->waiting == INVALID_HANDLE_VALUE &&
            DisconnectNamedPipe(instance)) {
            slot->waiting = instance;
            return;
        }
    }
    pipe_close(connection);
}

bool pipe_set_owner(const char* sid)
{
    listen_owner_unset = false;
    if (sid == nullptr) {
        listen_default_descriptor = true;
        return true;
    }
    if (std::strcmp(sid, "none") == 0) {
        listen_owner_unset = true;
        listen_owner_chosen = false;
        listen_default_descriptor = false;
        return true;
    }
    // ConvertStringSidToSid takes the S-1-... form and the two-letter
    // aliases (SY, BA) alike.
    PSID converted = nullptr;
    if (!ConvertStringSidToSidA(sid, &converted)) {
        return false;
    }
    const bool copied = CopySid(sizeof listen_owner, listen_owner, converted) != FALSE;
    LocalFree(converted);
    listen_owner_chosen = copied;
    listen_default_descriptor = false;
    return copied;
}

bool pipe_set_byte_type(bool byte_type)
{
    listen_byte_type = byte_type;
    return true;
}

bool pipe_set_instance_limit(int instances)
{
    if (instances < 0 || instances > PIPE_UNLIMITED_INSTANCES) {
        return false;
    }
    listen_instance_limit = instances == 0 ? PIPE_UNLIMITED_INSTANCES : static_cast<DWORD>(instances);
    return true;
}

bool pipe_set_extra_grant(const char* sid, bool all_rights)
{
    PSID converted = nullptr;
    if (!ConvertStringSidToSidA(sid, &converted)) {
        return false;
    }
    listen_extra_grant_chosen = CopySid(sizeof listen_extra_grant, listen_extra_grant, converted) != FALSE;
    listen_extra_grant_rights = all_rights ? GENERIC_ALL : GENERIC_READ | GENERIC_WRITE;
    LocalFree(converted);
    return listen_extra_grant_chosen;
}

namespace {

SOCKET loopback_holder = INVALID_SOCKET;
bool winsock_started = false;

} // namespace

ipv6_loopback loopback_claim(int port, bool keep_bound)
{
    WSADATA data{};
    if (!winsock_started) {
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            return ipv6_loopback::taken;
        }
        winsock_started = true;
    }
    const SOCKET sock = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET) {
        return WSAGetLastError() == WSAEAFNOSUPPORT ? ipv6_loopback::absent : ipv6_loopback::taken;
    }
    // No option is needed for no other socket to bind [::1]:port while this
    // one is there, whatever options it sets, and SO_EXCLUSIVEADDRUSE would
    // make a quick restart fail (see loopback_bind.cpp).
    const DWORD on = 1;
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<u_short>(port));
    address.sin6_addr = in6addr_loopback;
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = WSAGetLastError();
        closesocket(sock);
        return error == WSAEADDRNOTAVAIL ? ipv6_loopback::absent : ipv6_loopback::taken;
    }
    if (keep_bound) {
        loopback_holder = sock;
    } else {
        closesocket(sock);
    }
    return ipv6_loopback::claimed;
}

void loopback_release()
{
    if (loopback_holder != INVALID_SOCKET) {
        closesocket(loopback_holder);
        loopback_holder = INVALID_SOCKET;
    }
    if (winsock_started) {
        WSACleanup();
        winsock_started = false;
    }
}

// At most 2 MSL of TIME_WAIT, 240 s, where the machine is not set otherwise.
const int connection_linger_ms = 240000;

// Not needed here: the addresses are bound without SO_EXCLUSIVEADDRUSE,
// and then a connection that lingers on the port does not stand in the
// way of a bind (loopback_bind.cpp), so a port that cannot be bound is a
// program's.
bool ipv4_loopback_busy(int /*port*/) { return false; }

mutex_handle mutex_open(const char* name) { return from_handle(OpenMutexA(SYNCHRONIZE, FALSE, name)); }

mutex_handle mutex_create(const char* name) { return from_handle(CreateMutexA(nullptr, FALSE, name)); }

void mutex_close(mutex_handle mutex) { CloseHandle(to_handle(mutex)); }

namespace {

// What kind of object, other than a mutex, has the name: asked of each kind
// that shares the namespace, with a right that every holder of a handle has.
const char* other_object_kind(const char* name)
{
    const struct {
        HANDLE (*open)(const char* name);
        const char* kind;
    } kinds[] = {
        {[](const char* n) { return OpenEventA(SYNCHRONIZE, FALSE, n); }, "an event"},
        {[](const char* n) { return OpenSemaphoreA(SYNCHRONIZE, FALSE, n); }, "a semaphore"},
        {[](const char* n) { return OpenWaitableTimerA(SYNCHRONIZE, FALSE, n); }, "a waitable timer"},
        {[](const char* n) { return OpenFileMappingA(FILE_MAP_READ, FALSE, n); }, "a file mapping"},
    };
    for (const auto& candidate : kinds) {
        const HANDLE found = candidate.open(name);
        if (found != nullptr) {
            CloseHandle(found);
            return candidate.kind;
        }
        if (GetLastError() == ERROR_ACCESS_DENIED) {
            return candidate.kind;
        }
    }
    return "an object of another kind";
}

} // namespace

// Access denied means that the mutex is there: a service that creates it
// with its default descriptor grants a standard user nothing. Not found, or
// an object of that name that is no mutex, means no server.
bool mutex_exists_why(const char* name, mutex_absence* why)
{
    *why = mutex_absence{};
    const HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (mutex != nullptr) {
        CloseHandle(mutex);
        return true;
    }
    const DWORD error = GetLastError();
    // The namespace's prefix is written as it is, as a pipe's is; the name
    // after it is escaped.
    static const char global_prefix[] = "Global\\";
    const std::size_t prefix_length =
        std::strncmp(name, global_prefix, sizeof global_prefix - 1) == 0 ? sizeof global_prefix - 1 : 0;
    char shown[160] = {};
    std::memcpy(shown, name, prefix_length);
    escape_outside_text(name + prefix_length, std::strlen(name + prefix_length), shown + prefix_length,
                        sizeof shown - prefix_length);
    switch (error) {
    case ERROR_ACCESS_DENIED: return true;
    case ERROR_FILE_NOT_FOUND:
        why->cause = mutex_absence_cause::not_found;
        std::snprintf(why->detail, sizeof why->detail, "there is no mutex %s (ERROR_FILE_NOT_FOUND)", shown);
        break;
    case ERROR_INVALID_HANDLE:
        why->cause = mutex_absence_cause::other_kind;
        std::snprintf(why->detail, sizeof why->detail, "%s is %s, not a mutex (ERROR_INVALID_HANDLE)", shown,
                      other_object_kind(name));
        break;
    default: {
        char text[200] = {};
        error_text(error, text, sizeof text);
        why->cause = mutex_absence_cause::other;
        std::snprintf(why->detail, sizeof why->detail, "the mutex %s cannot be opened: %s", shown, text);
        break;
    }
    }
    return false;
}

mutex_handle mutex_create_system_only(const char* name)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("O:SYD:P(A;;GA;;;SY)", SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return null_mutex_handle;
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    const HANDLE mutex = CreateMutexA(&attributes, FALSE, name);
    LocalFree(descriptor);
    return from_handle(mutex);
}

void show_warning_box(const char* caption, const char* text)
{
    MessageBoxA(nullptr, text, caption, MB_ICONWARNING);
}

// GetConsoleProcessList counts the processes attached to our console: one
// means the console was made for us and vanishes when we exit. With no
// console at all (standard error redirected by the parent) it fails and
// gives 0, and the line alone stays, as it does in a console of the user's.
void report_start_failure(const char* caption, const char* line)
{
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
    DWORD processes[2] = {};
    if (GetConsoleProcessList(processes, 2) == 1) {
        MessageBoxA(nullptr, line, caption, MB_OK | MB_ICONERROR);
    }
}

bool touch_loopback_port(int port, int wait_ms)
{
    // Winsock counts its start-ups, so this holds whether or not the page
    // server's own start-up is still in force (mg_stop ends it).
    WSADATA winsock{};
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
        return false;
    }
    bool connected = false;
    const SOCKET socket_handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long non_blocking = 1;
    if (socket_handle != INVALID_SOCKET && ioctlsocket(socket_handle, FIONBIO, &non_blocking) == 0) {
        // Non-blocking: a listener whose queue is full drops the handshake,
        // and a blocking connect would then retry for seconds.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(socket_handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (!connected && WSAGetLastError() == WSAEWOULDBLOCK) {
            WSAPOLLFD entry{socket_handle, POLLOUT, 0};
            connected = WSAPoll(&entry, 1, wait_ms) == 1 && (entry.revents & (POLLERR | POLLHUP)) == 0;
        }
    }
    if (socket_handle != INVALID_SOCKET) {
        closesocket(socket_handle);
    }
    WSACleanup();
    return connected;
}

// The library's listening socket on 127.0.0.1 across the stop. CivetWeb is
// compiled with its listen and closesocket calls brought to loopback_bind.cpp,
// which tells these two functions about them. While a hold is armed, the
// library's close of that one socket is put off until
// loopback_listener_release: the socket goes on listening, unserved, so
// every wake-up is a connection to us, left in its queue and reset at the
// release, and no other socket can bind the address meanwhile, as while the
// page is served. Once the queue is full (200 connections, on Windows and
// under wine alike) a wake-up fails and they end, which is harmless: the
// listening thread stopped polling before the library closed the socket.
// Putting the close off keeps the very socket open, the same object on
// Windows and under wine (where it is a Linux socket); a duplicate made with
// WSADuplicateSocket would need the same handle first, and adds a second
// handle whose last close is the one that counts.
namespace {

std::mutex listener_lock;
SOCKET library_listener = INVALID_SOCKET; // as listen left it, until closed
SOCKET held_listener = INVALID_SOCKET;    // closed by the library, kept by us
bool listener_hold_armed = false;

// Whether sock listens on 127.0.0.1:port (any port when port is 0).
bool listens_on_ipv4_loopback(SOCKET sock, int port)
{
    sockaddr_in address{};
    int address_size = sizeof address;
    DWORD accepting = 0;
    int accepting_size = sizeof accepting;
    return getsockname(sock, reinterpret_cast<sockaddr*>(&address), &address_size) == 0 &&
           address.sin_family == AF_INET && address.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
           (port == 0 || ntohs(address.sin_port) == port) &&
           getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&accepting),
                      &accepting_size) == 0 &&
           accepting != 0;
}

// Appends argument to line quoted as the C runtime's parser takes it apart
// again: in double quotes, with a quote and the backslashes before it, or
// before the closing quote, doubled up. False when line (size bytes) is full.
bool append_argument(char* line, std::size_t size, const char* argument)
{
    std::size_t used = std::strlen(line);
    const auto put = [&](char c) {
        if (used + 1 >= size) {
            return false;
        }
        line[used++] = c;
        line[used] = '\0';
        return true;
    };
    if ((used > 0 && !put(' ')) || !put('"')) {
        return false;
    }
    std::size_t backslashes = 0;
    for (const char* c = argument;; ++c) {
        if (*c == '\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, or the closing one, each backslash is doubled.
        const std::size_t count = (*c == '"' || *c == '\0') ? backslashes * 2 : backslashes;
        for (std::size_t i = 0; i < count; ++i) {
            if (!put('\\')) {
                return false;
            }
        }
        backslashes = 0;
        if (*c == '\0') {
            break;
        }
        if ((*c == '"' && !put('\\')) || !put(*c)) {
            return false;
        }
    }
    return put('"');
}

} // namespace

// For loopback_bind.cpp: the library's listen on sock has succeeded.
extern "C" void kzr2_library_listening(SOCKET sock)
{
    if (listens_on_ipv4_loopback(sock, 0)) {
        const std::lock_guard<std::mutex> hold(listener_lock);
        library_listener = sock;
    }
}

// For loopback_bind.cpp: the library closes sock. True when the close is put
// off, as the hold asks of its listening socket.
extern "C" bool kzr2_library_closing(SOCKET sock)
{
    const std::lock_guard<std::mutex> hold(listener_lock);
    if (sock == INVALID_SOCKET || sock != library_listener) {
        return false;
    }
    library_listener = INVALID_SOCKET;
    if (!listener_hold_armed) {
        return false;
    }
    held_listener = sock;
    return true;
}

bool loopback_listener_hold(int port)
{
    const std::lock_guard<std::mutex> hold(listener_lock);
    if (listener_hold_armed || library_listener == INVALID_SOCKET ||
        !listens_on_ipv4_loopback(library_listener, port)) {
        return false;
    }
    // Winsock closes every socket of the process at its last clean-up, and
    // the library's stop makes one: this start-up keeps the held socket open.
    WSADATA winsock{};
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
        return false;
    }
    listener_hold_armed = true;
    return true;
}

void loopback_listener_release()
{
    SOCKET held = INVALID_SOCKET;
    {
        const std::lock_guard<std::mutex> hold(listener_lock);
        if (!listener_hold_armed) {
            return;
        }
        listener_hold_armed = false;
        held = held_listener;
        held_listener = INVALID_SOCKET;
    }
    if (held != INVALID_SOCKET) {
        closesocket(held);
    }
    WSACleanup();
}

int run_program(char* const* argv)
{
    char line[8192] = {};
    for (char* const* argument = argv; *argument != nullptr; ++argument) {
        if (!append_argument(line, sizeof line, *argument)) {
            return -1;
        }
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        return -1;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    const bool known = GetExitCodeProcess(process.hProcess, &code) != FALSE;
    CloseHandle(process.hProcess);
    return known ? static_cast<int>(code) : -1;
}
