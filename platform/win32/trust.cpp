// Who may be the KZR-2 Server on Windows, judged by the owner of the pipe
// object that the client opened: the client's own user, or an account that
// a standard user cannot make the owner of anything.
#include "platform/trust.h"

#include "platform/console.h"
#include "platform/win32/internal.h"

#include <cstdio>
#include <cstring>
#include <mutex>

// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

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

namespace {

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

} // namespace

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

namespace {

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

} // namespace

void judge_sid(PSID sid, pipe_peer* peer)
{
    *peer = pipe_peer{};
    sid_text(sid, peer->identity, sizeof peer->identity);
    account_name(sid, peer->name, sizeof peer->name);
    peer->trusted = sid_is_trusted(sid);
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

std::size_t pipe_trusted_peers(pipe_peer* peers, std::size_t limit)
{
    // The accounts that a standard user cannot make the owner of anything,
    // as sid_is_trusted takes them; their names are the caller's to give.
    const char* const system_accounts[] = {"S-1-5-18", "S-1-5-32-544", "S-1-5-19", "S-1-5-20",
                                           "S-1-5-80-..."};
    if (limit == 0) {
        return 0;
    }
    // The own user, with an empty identity where its token cannot be read.
    peers[0] = pipe_peer{};
    alignas(SID) unsigned char own[SECURITY_MAX_SID_SIZE] = {};
    if (own_user_sid(own)) {
        judge_sid(own, &peers[0]);
    }
    peers[0].trusted = true;
    std::size_t count = 1;
    for (const char* identity : system_accounts) {
        if (count < limit) {
            peers[count] = pipe_peer{};
            std::snprintf(peers[count].identity, sizeof peers[count].identity, "%s", identity);
            peers[count].trusted = true;
            ++count;
        }
    }
    return count;
}
