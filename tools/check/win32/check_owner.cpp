// The checks of kzr2-check-server on Windows of the pipe's owner and
// descriptor: whether the client trusts the owner, and who else may make
// instances of the pipe, and so serve the client under that owner.
#include "tools/check/win32/check_internal.h"

#include "console/peer_text.h"
#include "platform/trust.h"
#include "platform/win32/internal.h"

#include <cstdio>

// After windows.h, which it needs.
#include <sddl.h>

namespace {

// The rights whose holder can make instances of the pipe, and so serve the
// client under the pipe's owner: FILE_CREATE_PIPE_INSTANCE (which is
// FILE_APPEND_DATA), and the generic rights that carry it.
constexpr DWORD instance_rights = FILE_CREATE_PIPE_INSTANCE | GENERIC_WRITE | GENERIC_ALL;

} // namespace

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

// Reports an owner that the client does not trust (owner_text, as the
// client describes it): where the server runs as an account that would do,
// the descriptor failed to make it the owner. server_user: the server's
// process's user, or nullptr where it is not known.
void report_untrusted_owner(PSID owner, PSID server_user, const char* owner_text, check_report report)
{
    char trusted[384] = {};
    word_pipe_trusted_peers(trusted, sizeof trusted);
    char server_text[256] = {};
    pipe_peer server_peer{};
    char* server_sid = nullptr;
    if (server_user != nullptr && owner != nullptr && !EqualSid(owner, server_user) &&
        ConvertSidToStringSidA(server_user, &server_sid)) {
        pipe_judge_peer(server_sid, &server_peer);
        LocalFree(server_sid);
        word_peer(server_peer, server_text, sizeof server_text);
    }
    char seen[768] = {};
    if (server_peer.trusted) {
        std::snprintf(seen, sizeof seen,
                      "the pipe's owner is %s, though the server runs as %s; the client trusts only %s",
                      owner_text, server_text, trusted);
        report(check_verdict::fail, "owner", seen,
               "set the owner in the pipe's descriptor to the server's own account (O:SID in SDDL, or "
               "SetSecurityDescriptorOwner): one that names none gets an owner that the system picks",
               trust_section);
        return;
    }
    std::snprintf(seen, sizeof seen, "the pipe's owner is %s; the client trusts only %s", owner_text,
                  trusted);
    report(check_verdict::fail, "owner", seen,
           "run the server as a service account or as the client's user, and make the pipe with that owner",
           trust_section);
}

// The owner, judged by the client's own rule. server_user: the server's
// process's user, or nullptr where it is not known. Gives whether the
// client trusts the owner.
bool check_owner(HANDLE pipe, PSID owner, PSID server_user, check_report report)
{
    pipe_peer peer{};
    if (!pipe_peer_of(reinterpret_cast<pipe_handle>(pipe), &peer)) {
        char text[256] = {};
        error_text(GetLastError(), text, sizeof text);
        char seen[320] = {};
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
    word_peer(peer, owner_text, sizeof owner_text);
    if (!peer.trusted) {
        report_untrusted_owner(owner, server_user, owner_text, report);
        return false;
    }
    char seen[320] = {};
    std::snprintf(seen, sizeof seen, "the pipe's owner is %s, whom the client trusts", owner_text);
    report(check_verdict::ok, "owner", seen, nullptr, nullptr);
    return true;
}

// Whether the entry ace of a DACL lets someone other than owner, the
// server's account (server_user, where known), LocalSystem and the
// Administrators make instances of the pipe.
bool grants_instances_to_another(const void* ace, PSID owner, PSID server_user)
{
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
        return false;
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    const auto sid = const_cast<PSID>(static_cast<const void*>(&allowed->SidStart));
    return (allowed->Mask & instance_rights) != 0 && (owner == nullptr || !EqualSid(sid, owner)) &&
           (server_user == nullptr || !EqualSid(sid, server_user)) &&
           !IsWellKnownSid(sid, WinLocalSystemSid) && !IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// Lists in list (size bytes) those whom dacl lets make instances of the
// pipe beside the owner and the server's own accounts, each with its
// access mask. Gives how many there are.
int list_instance_makers(const ACL* dacl, PSID owner, PSID server_user, char* list, std::size_t size)
{
    std::size_t used = 0;
    int count = 0;
    bool whole = true;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(const_cast<ACL*>(dacl), i, &ace) ||
            !grants_instances_to_another(ace, owner, server_user)) {
            continue;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        char sid_text[256] = {};
        pipe_peer grantee{};
        judge_sid(const_cast<PSID>(static_cast<const void*>(&allowed->SidStart)), &grantee);
        word_peer(grantee, sid_text, sizeof sid_text);
        char entry[288] = {};
        std::snprintf(entry, sizeof entry, "%s (access 0x%08lx)", sid_text,
                      static_cast<unsigned long>(allowed->Mask));
        whole = whole && check_list_append(list, size, &used, entry);
        ++count;
    }
    return count;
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
    if (list_instance_makers(dacl, owner, server_user, others, sizeof others) == 0) {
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
