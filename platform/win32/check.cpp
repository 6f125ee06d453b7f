// The checks of kzr2-check-server on Windows: the server's pipe, its owner
// and descriptor, its type and instances, the client's own open of it, and
// the server's mutex. The descriptor is read through a connection that asks
// only for READ_CONTROL and the pipe's attributes; nothing is ever written.
// The owner and the descriptor are judged in check_owner.cpp.
#include "platform/check.h"

#include "platform/common/internal.h"
#include "platform/console.h"
#include "platform/pipe.h"
#include "platform/win32/check_internal.h"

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

// The system's text for an error, on one line, escaped (it may be in any
// language and code page) and cut to fit.
void check_error_text(DWORD error, char* text, std::size_t size)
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

namespace {

void check_pipe_kind(HANDLE pipe, check_report report)
{
    DWORD flags = 0;
    DWORD most = 0;
    DWORD now = 0;
    if (!GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, &most)) {
        char seen[256] = {};
        check_error_text(GetLastError(), seen, sizeof seen);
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
        check_error_text(error, text, sizeof text);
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
        check_error_text(read, text, sizeof text);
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
    check_error_text(GetLastError(), text, sizeof text);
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
    check_error_text(error, text, sizeof text);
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

// Windows keeps no queue of connections to look into: whether the server
// serves the instance that a connection holds cannot be seen.
connection_acceptance check_pipe_accepted(const char* /*pipe_path*/, pipe_handle /*pipe*/)
{
    return connection_acceptance::unknown;
}
