// The checks of kzr2-check-server on Windows: the server's pipe, its owner
// and descriptor, its type and instances, the client's own open of it, and
// the server's mutex. The descriptor is read through a connection that asks
// only for READ_CONTROL and the pipe's attributes; nothing is ever written.
// The owner and the descriptor are judged in check_owner.cpp.
#include "tools/check/check.h"

#include "console/refusal_text.h"
#include "platform/common/internal.h"
#include "platform/console.h"
#include "platform/pipe.h"
#include "platform/win32/internal.h"
#include "tools/check/win32/check_internal.h"

#include <cctype>
#include <cstdio>
#include <cstring>

// After windows.h, which it needs.
#include <aclapi.h>

namespace {

// The contract's headings (docs/server-contract.md) that a failure points to.
const char pipe_section[] = "Windows: the pipe";
const char mutex_section[] = "Windows: the mutexes";

// How long a new instance may take to appear after a connection.
constexpr DWORD next_instance_wait_ms = 1000;

} // namespace

bool check_list_append(char* list, std::size_t size, std::size_t* used, const char* entry)
{
    const char ellipsis[] = "...";
    const char* separator = *used > 0 ? ", " : "";
    const std::size_t length = std::strlen(separator) + std::strlen(entry);
    // Each entry keeps room for the ellipsis and its separator after it.
    if (*used + length + std::strlen(", ") + sizeof ellipsis <= size) {
        std::snprintf(list + *used, size - *used, "%s%s", separator, entry);
        *used += length;
        return true;
    }
    if (*used + std::strlen(separator) + sizeof ellipsis <= size) {
        std::snprintf(list + *used, size - *used, "%s%s", separator, ellipsis);
        *used += std::strlen(separator) + sizeof ellipsis - 1;
    }
    return false;
}

namespace {

// The names that a pipe near the pipe's own may have, each tried where the
// system does not list the pipes (wine does not): the contract's other
// names, the mutexes' namespaces carried over to the pipe, other spellings.
const char* const near_names[] = {"KZR-2 Server", "KZR-2 Client", "Global\\KZR-2", "Global\\KZR-2 Server",
                                  "Local\\KZR-2", "KZR2",         "KZR_2",         "KZR 2"};

// name's letters and digits, in lower case: "kzr2server" for "KZR-2 Server".
void letters_and_digits(const char* name, char* key, std::size_t size)
{
    std::size_t used = 0;
    for (const char* c = name; *c != '\0' && used + 1 < size; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c)) != 0) {
            key[used++] = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        }
    }
    key[used] = '\0';
}

// Whether a pipe of this name is there, found without connecting to it:
// WaitNamedPipe fails with ERROR_FILE_NOT_FOUND only where there is none.
bool pipe_is_there(const char* path)
{
    return WaitNamedPipeA(path, 1) || GetLastError() != ERROR_FILE_NOT_FOUND;
}

// The pipes, other than name's own, whose names hold name's letters and
// digits ("KZR-2 Server", "kzr2" for "KZR-2"), as "\\.\pipe\NAME" (escaped)
// in list (size bytes), cut with "...". Listed where the system
// lists \\.\pipe\; elsewhere each of near_names is tried, and *list_error is
// why the list was refused. Gives how many were found.
int find_near_pipes(const char* name, char* list, std::size_t size, DWORD* list_error)
{
    char key[64] = {};
    letters_and_digits(name, key, sizeof key);
    std::size_t used = 0;
    int count = 0;
    bool whole = true;
    const auto add = [&](const char* other) {
        char shown[300] = {};
        char escaped[260] = {};
        escape_outside_text(other, std::strlen(other), escaped, sizeof escaped);
        std::snprintf(shown, sizeof shown, "%s%s", pipe_prefix, escaped);
        whole = whole && check_list_append(list, size, &used, shown);
        ++count;
    };
    *list_error = ERROR_SUCCESS;
    char pattern[sizeof pipe_prefix + 1] = {};
    std::snprintf(pattern, sizeof pattern, "%s*", pipe_prefix);
    WIN32_FIND_DATAA entry{};
    const HANDLE listing = FindFirstFileA(pattern, &entry);
    if (listing != INVALID_HANDLE_VALUE) {
        do {
            char other[64] = {};
            letters_and_digits(entry.cFileName, other, sizeof other);
            if (_stricmp(entry.cFileName, name) != 0 && std::strstr(other, key) != nullptr) {
                add(entry.cFileName);
            }
        } while (FindNextFileA(listing, &entry));
        FindClose(listing);
        return count;
    }
    *list_error = GetLastError();
    for (const char* other : near_names) {
        char path[300] = {};
        std::snprintf(path, sizeof path, "%s%s", pipe_prefix, other);
        if (_stricmp(other, name) != 0 && pipe_is_there(path)) {
            add(other);
        }
    }
    return count;
}

// Reports that there is no pipe at path, and names the pipes of near names.
void report_no_pipe(const char* path, check_report report)
{
    char near_pipes[320] = {};
    DWORD list_error = ERROR_SUCCESS;
    const int count =
        find_near_pipes(path + sizeof pipe_prefix - 1, near_pipes, sizeof near_pipes, &list_error);
    char seen[768] = {};
    if (count > 0) {
        std::snprintf(seen, sizeof seen,
                      "there is no pipe %s, but there is %s: the client opens %s alone, so its every "
                      "submission shows \"Pipe connection failed.\"",
                      path, near_pipes, path);
        char fix[160] = {};
        std::snprintf(fix, sizeof fix, "serve the pipe %s, named exactly so", path);
        report(check_verdict::fail, "pipe", seen, fix, pipe_section);
        return;
    }
    char tried[256] = {};
    std::size_t used = 0;
    for (const char* other : near_names) {
        if (!check_list_append(tried, sizeof tried, &used, other)) {
            break;
        }
    }
    char key[64] = {};
    letters_and_digits(path + sizeof pipe_prefix - 1, key, sizeof key);
    if (list_error == ERROR_SUCCESS) {
        std::snprintf(seen, sizeof seen,
                      "there is no pipe %s: is the server running? Nor is there a pipe of a near name (one "
                      "whose letters and digits hold \"%s\", in any case) among those that \\\\.\\pipe\\ "
                      "lists",
                      path, key);
    } else {
        char text[256] = {};
        error_text(list_error, text, sizeof text);
        std::snprintf(seen, sizeof seen,
                      "there is no pipe %s: is the server running? Nor is there one of these near names "
                      "(the pipes cannot be listed here: %s): %s",
                      path, text, tried);
    }
    report(check_verdict::fail, "pipe", seen, "serve the pipe while the server runs", pipe_section);
}

// How long an instance of path took to be free for a client, within bound_ms.
struct instance_wait {
    bool free;     // an instance was free within the bound
    bool gone;     // for some of the time there was no pipe of that name
    DWORD took_ms; // until one was free, or the whole bound
    DWORD error;   // the last failure of WaitNamedPipe
};

// Waits for an instance of path to be free. WaitNamedPipe waits while a
// pipe is busy, and fails at once where there is none: a pipe that a server
// makes again after each connection is asked about again until the bound.
instance_wait wait_for_instance(const char* path, DWORD bound_ms)
{
    instance_wait wait{};
    const ULONGLONG started = GetTickCount64();
    for (;;) {
        const auto spent = static_cast<DWORD>(GetTickCount64() - started);
        if (spent >= bound_ms) {
            wait.took_ms = bound_ms;
            return wait;
        }
        if (WaitNamedPipeA(path, bound_ms - spent)) {
            wait.free = true;
            wait.took_ms = static_cast<DWORD>(GetTickCount64() - started);
            return wait;
        }
        wait.error = GetLastError();
        if (wait.error == ERROR_SEM_TIMEOUT) {
            wait.took_ms = bound_ms;
            return wait;
        }
        wait.gone = true;
        Sleep(1);
    }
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
    if ((flags & PIPE_TYPE_MESSAGE) != 0) {
        report(check_verdict::ok, "pipe type", "message type: each reply is one message", nullptr, nullptr);
    } else {
        // Allowed, at a cost that the server cannot make up for.
        report(check_verdict::note, "pipe type",
               "byte type: each reply must be written in one write; an empty request reaches the server as "
               "nothing, so an empty submission shows \"Read from pipe timed out.\" after 30 s, and an "
               "empty reply cannot be sent (a message-type pipe carries both)",
               nullptr, nullptr);
    }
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

// Opens path for READ_CONTROL and the attributes only, or gives
// INVALID_HANDLE_VALUE and the system's error in *error.
HANDLE open_for_inspection(const char* path, DWORD* error)
{
    const auto open = [path, error] {
        const HANDLE pipe =
            CreateFileA(path, READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0, nullptr, OPEN_EXISTING,
                        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        *error = pipe == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        return pipe;
    };
    const HANDLE pipe = open();
    if (*error != ERROR_PIPE_BUSY) {
        return pipe;
    }
    // A busy pipe may be between two clients: it is given the time that a
    // next instance is given, and then looked at again.
    wait_for_instance(path, next_instance_wait_ms);
    return open();
}

// Reports why path could not be opened for inspection (error). Gives
// whether the pipe is there to check further.
bool report_unopened(const char* path, DWORD error, check_report report)
{
    char text[256] = {};
    error_text(error, text, sizeof text);
    char seen[768] = {};
    switch (error) {
    case ERROR_ACCESS_DENIED:
        std::snprintf(seen, sizeof seen,
                      "this user may not read the pipe's owner and descriptor (%s): not checked", text);
        report(check_verdict::note, "pipe", seen, nullptr, nullptr);
        return true;
    case ERROR_FILE_NOT_FOUND: report_no_pipe(path, report); return false;
    case ERROR_PIPE_BUSY:
        // The instance limit is read through a connection, which needs a
        // free instance.
        std::snprintf(seen, sizeof seen,
                      "every instance of %s stayed busy for %lu ms, so the client, which does not wait, "
                      "shows \"Pipe connection failed.\": the pipe's limit of instances, which cannot be "
                      "read while none is free, is reached, or the server makes no next instance",
                      path, static_cast<unsigned long>(next_instance_wait_ms));
        report(check_verdict::fail, "pipe", seen,
               "make the pipe with PIPE_UNLIMITED_INSTANCES, or as many as clients may run, and create "
               "the next instance before handing a connection over",
               pipe_section);
        return false;
    default:
        std::snprintf(seen, sizeof seen, "%s could not be opened (%s)", path, text);
        report(check_verdict::fail, "pipe", seen, "serve the pipe while the server runs", pipe_section);
        return false;
    }
}

// Reports on the owner and the descriptor of pipe, read through its handle.
void check_owner_and_descriptor(HANDLE pipe, check_report report)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read =
        GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &descriptor);
    alignas(SID) unsigned char server_user[SECURITY_MAX_SID_SIZE] = {};
    const PSID known_user = server_process_user(pipe, server_user) ? static_cast<PSID>(server_user) : nullptr;
    const bool owner_trusted = check_owner(pipe, read == ERROR_SUCCESS ? owner : nullptr, known_user, report);
    if (read != ERROR_SUCCESS) {
        char text[256] = {};
        error_text(read, text, sizeof text);
        char seen[320] = {};
        std::snprintf(seen, sizeof seen, "the pipe's descriptor could not be read (%s)", text);
        report(check_verdict::note, "descriptor", seen, nullptr, nullptr);
        return;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    check_descriptor(owner, known_user, owner_trusted, dacl, (control & SE_DACL_PRESENT) != 0, report);
    LocalFree(descriptor);
}

// Looks at the pipe through a connection of its own that can read no
// request, and checks what its handle shows. False when there is no pipe
// to check further.
bool inspect_pipe(const char* path, check_report report)
{
    DWORD error = ERROR_SUCCESS;
    const HANDLE pipe = open_for_inspection(path, &error);
    if (pipe == INVALID_HANDLE_VALUE) {
        return report_unopened(path, error, report);
    }
    char seen[320] = {};
    std::snprintf(seen, sizeof seen, "%s is there", path);
    report(check_verdict::ok, "pipe", seen, nullptr, nullptr);
    check_owner_and_descriptor(pipe, report);
    check_pipe_kind(pipe, report);
    CloseHandle(pipe);
    return true;
}

// The instance that the inspection used was closed: one must be free for
// the next client, with no moment in which the pipe is gone.
bool check_next_instance(const char* path, check_report report)
{
    const instance_wait wait = wait_for_instance(path, next_instance_wait_ms);
    if (wait.free && !wait.gone) {
        report(check_verdict::ok, "next instance", "an instance waits for the next client after a connection",
               nullptr, nullptr);
        return true;
    }
    char text[256] = {};
    error_text(wait.error, text, sizeof text);
    char seen[512] = {};
    if (wait.gone) {
        char back[96] = {};
        std::snprintf(back, sizeof back, "for %lu ms, until the server made it again",
                      static_cast<unsigned long>(wait.took_ms));
        std::snprintf(seen, sizeof seen,
                      "when a connection ended, the pipe was gone %s (%s): a client that came then was told "
                      "that there is no pipe, and showed \"Pipe connection failed.\"",
                      wait.free ? back : "and had not come back within 1000 ms", text);
    } else {
        std::snprintf(seen, sizeof seen,
                      "no instance was free within %lu ms of a connection: every one was busy (%s)",
                      static_cast<unsigned long>(next_instance_wait_ms), text);
    }
    report(check_verdict::fail, "next instance", seen,
           "create the next instance before handing a connection over, so that a client never finds the pipe "
           "busy or gone",
           pipe_section);
    return wait.free;
}

void check_client_open(const char* path, check_report report)
{
    pipe_refusal refusal{};
    const pipe_handle pipe = pipe_connect(path, &refusal);
    if (pipe == invalid_pipe_handle) {
        char detail[512] = {};
        word_refusal(refusal, path, detail, sizeof detail);
        char seen[768] = {};
        if (refusal.cause == pipe_refusal_cause::no_server) {
            // The client's own line guesses that no server runs; this one
            // saw the pipe a moment ago.
            std::snprintf(
                seen, sizeof seen,
                "the client's open fails, so a submission now shows \"Pipe connection failed.\": the "
                "pipe %s, there a moment ago, is gone",
                path);
        } else {
            std::snprintf(
                seen, sizeof seen,
                "the client's open fails, so every submission shows \"Pipe connection failed.\": %s", detail);
        }
        const char* fix = "serve the pipe so that the client's open succeeds";
        const char* section = pipe_section;
        if (refusal.cause == pipe_refusal_cause::access_denied) {
            fix = "grant the client's users 0x0012018b (FILE_GENERIC_READ | FILE_WRITE_DATA | "
                  "FILE_WRITE_ATTRIBUTES)";
            section = descriptor_section;
        } else if (refusal.cause == pipe_refusal_cause::untrusted_peer) {
            fix = "make the pipe with an owner that the client trusts";
            section = trust_section;
        }
        report(check_verdict::fail, "client's open", seen, fix, section);
        return;
    }
    pipe_close(pipe);
    // The server's next instance, for a connection that may follow (--send).
    wait_for_instance(path, next_instance_wait_ms);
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
void check_server(const char* pipe_path, const char* mutex_name, bool /*other_user_request*/,
                  check_report report)
{
    if (std::strncmp(pipe_path, pipe_prefix, sizeof pipe_prefix - 1) != 0) {
        report(check_verdict::fail, "pipe", "not a pipe path", "name the pipe \\\\.\\pipe\\NAME",
               pipe_section);
    } else if (inspect_pipe(pipe_path, report) && check_next_instance(pipe_path, report)) {
        check_client_open(pipe_path, report);
    }
    check_mutex(mutex_name, report);
    report(check_verdict::note, "not checked",
           "FILE_FLAG_FIRST_PIPE_INSTANCE on the first instance and PIPE_REJECT_REMOTE_CLIENTS on every one "
           "cannot "
           "be seen from outside the server",
           nullptr, nullptr);
}

// Windows keeps no queue of connections to look into: whether the server
// serves the instance that a connection holds cannot be seen.
connection_acceptance check_pipe_accepted(const char* /*pipe_path*/, pipe_handle /*pipe*/)
{
    return connection_acceptance::unknown;
}
