// The serving end of a pipe on Windows, for the stand-in and the tests: a
// named pipe with a descriptor of our own, or of a careless server's where a
// test asks for one, that keeps an instance waiting for the next client.
#include "tools/serving/pipe_server.h"

#include "platform/win32/internal.h"

#include <cstring>
#include <mutex>

// After windows.h, which it needs.
#include <sddl.h>

namespace {

constexpr DWORD pipe_buffer_size = 4096;

// What the pipe_set_* calls chose for the pipes that pipe_listen makes. The
// owner is listen_owner where one was chosen, else our own user.
alignas(SID) unsigned char listen_owner[SECURITY_MAX_SID_SIZE] = {};
bool listen_owner_chosen = false;
bool listen_owner_unset = false;        // "none": the descriptor names no owner
bool listen_default_descriptor = false; // nullptr: the system's descriptor
bool listen_byte_type = false;
DWORD listen_instance_limit = PIPE_UNLIMITED_INSTANCES;
// Third parties that may make instances too (pipe_set_extra_grant).
constexpr int extra_grant_limit = 12;
struct extra_grant {
    alignas(SID) unsigned char sid[SECURITY_MAX_SID_SIZE];
    DWORD rights;
};
extra_grant listen_extra_grants[extra_grant_limit] = {};
int listen_extra_grant_count = 0;

// The descriptor of a served pipe: full access for its owner and
// LocalSystem; for our own user, where another owner was chosen, what a
// client needs, as a service's descriptor grants its clients; then the
// extra grants. The default descriptor in its place can let other users in
// and, under wine, has no owner.
struct pipe_security {
    SECURITY_DESCRIPTOR descriptor;
    alignas(SID) unsigned char owner[SECURITY_MAX_SID_SIZE];
    alignas(SID) unsigned char user[SECURITY_MAX_SID_SIZE];
    alignas(SID) unsigned char system[SECURITY_MAX_SID_SIZE];
    alignas(ACL) unsigned char acl[sizeof(ACL) + (3 + extra_grant_limit) *
                                                     (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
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
         !AddAccessAllowedAce(acl, ACL_REVISION, client_rights_granted, security->user))) {
        return false;
    }
    for (int i = 0; i < listen_extra_grant_count; ++i) {
        extra_grant& grant = listen_extra_grants[i];
        if (!AddAccessAllowedAce(acl, ACL_REVISION, grant.rights, grant.sid)) {
            return false;
        }
    }
    if (!InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        (!listen_owner_unset && !SetSecurityDescriptorOwner(&security->descriptor, security->owner, FALSE)) ||
        !SetSecurityDescriptorDacl(&security->descriptor, TRUE, acl, FALSE)) {
        return false;
    }
    security->attributes.nLength = sizeof security->attributes;
    security->attributes.lpSecurityDescriptor = &security->descriptor;
    security->attributes.bInheritHandle = FALSE;
    return true;
}

// A listener. key, the handle that pipe_listen gives, is also the event of
// its waits for a client; waiting is the instance made for the next client.
// One waits even while a connection is being handed over, so that a client
// never finds the name gone, unless an instance limit has them all taken.
struct listener_slot {
    HANDLE key = nullptr;
    HANDLE waiting = INVALID_HANDLE_VALUE;
    // An accept waits for an instance that the limit does not let it make;
    // pipe_end_connection then hands it the one that is freed.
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

// Waits until a client is connected to instance; false when the wait
// fails. A client that came and went before the wait began is let go, and
// the instance waits again.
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

// Takes the instance that waits for the next client from key's listener,
// whose path it copies into path: the one left there, one handed back by
// pipe_end_connection, or a new one. With every instance that the limit
// allows connected, waits until one ends. INVALID_HANDLE_VALUE when the
// listener is closed or no instance can be made.
HANDLE take_free_instance(HANDLE key, char* path)
{
    for (;;) {
        {
            const std::lock_guard<std::mutex> hold(listeners_lock);
            listener_slot* slot = find_listener(key);
            if (slot == nullptr) {
                return INVALID_HANDLE_VALUE;
            }
            std::memcpy(path, slot->path, sizeof slot->path);
            if (slot->waiting != INVALID_HANDLE_VALUE) {
                const HANDLE instance = slot->waiting;
                slot->waiting = INVALID_HANDLE_VALUE;
                slot->starved = false;
                return instance;
            }
            slot->starved = true;
        }
        const HANDLE instance = create_instance(path, false);
        const DWORD error = GetLastError();
        if (instance != INVALID_HANDLE_VALUE || error != ERROR_PIPE_BUSY) {
            // Hand no more back: one handed back meanwhile waits for the next accept.
            const std::lock_guard<std::mutex> hold(listeners_lock);
            listener_slot* slot = find_listener(key);
            if (slot != nullptr) {
                slot->starved = false;
            }
            return instance;
        }
        Sleep(10);
    }
}

// Makes the next client's instance before this one is handed over, so that
// the name never vanishes. A failure here is tried again by the next accept.
void leave_waiting_instance(HANDLE key, const char* path)
{
    const HANDLE next = create_instance(path, false);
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

} // namespace

// The listener's slot is freed with the instance that waits in it.
void pipe_close_listener(pipe_handle listener)
{
    if (listener == invalid_pipe_handle) {
        return;
    }
    const HANDLE key = to_handle(listener);
    {
        const std::lock_guard<std::mutex> hold(listeners_lock);
        listener_slot* slot = find_listener(key);
        if (slot != nullptr) {
            if (slot->waiting != INVALID_HANDLE_VALUE) {
                CloseHandle(slot->waiting);
            }
            *slot = listener_slot{};
        }
    }
    CloseHandle(key);
}

// PeekNamedPipe never waits, so this polls: only the stand-in peeks.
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
    const HANDLE instance = take_free_instance(key, path);
    if (instance == INVALID_HANDLE_VALUE) {
        return invalid_pipe_handle;
    }
    if (!wait_for_client(instance, key)) {
        CloseHandle(instance);
        return invalid_pipe_handle;
    }
    leave_waiting_instance(key, path);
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
    if (listen_extra_grant_count == extra_grant_limit || !ConvertStringSidToSidA(sid, &converted)) {
        return false;
    }
    extra_grant& grant = listen_extra_grants[listen_extra_grant_count];
    const bool copied = CopySid(sizeof grant.sid, grant.sid, converted) != FALSE;
    grant.rights = all_rights ? GENERIC_ALL : GENERIC_READ | GENERIC_WRITE;
    LocalFree(converted);
    listen_extra_grant_count += copied ? 1 : 0;
    return copied;
}
