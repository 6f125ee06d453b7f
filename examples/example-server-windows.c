/* A minimal KZR-2 Server for Windows, for a server team to start from.
 *
 * It keeps to the contract that kzr2-client relies on (server-contract.md,
 * the sections that begin with "Windows:") and does nothing else: it
 * answers each request with "echo: " and the request's bytes. The server's
 * own work goes in make_reply. It is a user's own server, run by the user
 * who runs the client, not a service.
 *
 * Build: x86_64-w64-mingw32-gcc -O2 -Wall -o kzr2-example-server.exe
 *        example-server-windows.c -ladvapi32
 * It runs until it is ended (Ctrl+C). Check it with
 * kzr2-check-server.exe --send hello while it runs.
 */
#include <windows.h>

#include <sddl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char pipe_path[] = "\\\\.\\pipe\\KZR-2";
static const char mutex_name[] = "Global\\KZR-2 Server";

/* The client takes a reply with one read of at most 511 bytes. Requests are
 * at most 255 bytes from the client; the rest of a longer one is dropped. */
enum { request_size = 512, reply_limit = 511 };

/* The pipe's descriptor, made once in main. */
static SECURITY_ATTRIBUTES pipe_security;

/* Says why the server cannot run, in one line with the system's reason for
 * the last error, and ends it. */
static void fail(const char* what)
{
    const DWORD error = GetLastError();
    char reason[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0, reason,
                   sizeof reason, NULL);
    reason[strcspn(reason, "\r\n")] = '\0';
    fprintf(stderr, "kzr2-example-server: %s: %s (error %lu)\n", what, reason, (unsigned long)error);
    exit(1);
}

/* The server's work. This one answers "echo: " and the request's bytes as
 * they came. Nothing converts the text on its way, so the bytes are in the
 * encoding that the browser chose for the page, which declares none
 * (windows-1252 in most Western locales; see "Text" in server-contract.md):
 * a character missing from it comes as the text "&#N;", and a request of 255
 * bytes may end in part of a character. Cut to what the client reads. */
static DWORD make_reply(const char* request, DWORD length, char* reply)
{
    static const char prefix[] = "echo: ";
    const DWORD prefix_length = sizeof prefix - 1;
    if (length > reply_limit - prefix_length) {
        length = reply_limit - prefix_length;
    }
    memcpy(reply, prefix, prefix_length);
    memcpy(reply + prefix_length, request, length);
    return prefix_length + length;
}

/* Takes the next request: one message, in message read mode. An empty
 * request is an empty message, which ReadFile gives as a success of 0
 * bytes; a client that has gone makes it fail. What does not fit is read
 * and dropped, so that the next read starts at the next request. */
static BOOL read_request(HANDLE connection, char* request, DWORD size, DWORD* length)
{
    if (ReadFile(connection, request, size, length, NULL)) {
        return TRUE;
    }
    while (GetLastError() == ERROR_MORE_DATA) {
        char rest[256];
        DWORD dropped = 0;
        if (ReadFile(connection, rest, sizeof rest, &dropped, NULL)) {
            return TRUE;
        }
    }
    return FALSE;
}

/* Serves one connection for as long as the client keeps it: the client
 * opens it on its first submission and keeps it while it runs. Exactly one
 * reply per request, in one write, within 30 s (the client waits no longer,
 * then closes the connection). */
static DWORD WINAPI serve(LPVOID argument)
{
    HANDLE connection = argument;
    char request[request_size];
    char reply[reply_limit];
    for (;;) {
        DWORD length = 0;
        DWORD written = 0;
        if (!read_request(connection, request, sizeof request, &length)) {
            break;
        }
        const DWORD reply_length = make_reply(request, length, reply);
        if (!WriteFile(connection, reply, reply_length, &written, NULL)) {
            break;
        }
    }
    CloseHandle(connection);
    return 0;
}

/* The descriptor decides who may talk to the server: here its own user
 * (who runs the client) and LocalSystem, nobody else. The owner is set,
 * to this user: the client trusts a pipe whose owner is its own user, and
 * a descriptor without one may get an owner that it does not trust. Nobody
 * else may make instances of the pipe either (GENERIC_ALL includes that
 * right), since whoever may make one serves clients in the owner's name.
 * "P" keeps inherited entries out. */
static void make_pipe_security(void)
{
    HANDLE token = NULL;
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } info;
    DWORD size = 0;
    char* sid = NULL;
    char sddl[256];
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
        !GetTokenInformation(token, TokenUser, &info, sizeof info, &size) ||
        !ConvertSidToStringSidA(info.user.User.Sid, &sid)) {
        fail("cannot read this process's user");
    }
    CloseHandle(token);
    snprintf(sddl, sizeof sddl, "O:%sD:P(A;;GA;;;%s)(A;;GA;;;SY)", sid, sid);
    LocalFree(sid);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, NULL)) {
        fail("cannot make the pipe's descriptor");
    }
    pipe_security.nLength = sizeof pipe_security;
    pipe_security.lpSecurityDescriptor = descriptor;
    pipe_security.bInheritHandle = FALSE;
}

/* Makes an instance of the pipe, which waits for one client. Message type,
 * read in message mode, so that one write is one request or reply. As many
 * instances as there are clients, so that each client has a connection of
 * its own. The first instance claims the name: it fails where another
 * process has the pipe already (FILE_FLAG_FIRST_PIPE_INSTANCE), so that
 * only one server serves it. Clients of other machines are turned away. */
static HANDLE make_instance(BOOL first)
{
    const DWORD open_mode = PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD pipe_mode =
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    HANDLE instance = CreateNamedPipeA(pipe_path, open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES,
                                       request_size, request_size, 0, &pipe_security);
    if (instance == INVALID_HANDLE_VALUE && first) {
        fail("cannot serve the pipe \\\\.\\pipe\\KZR-2");
    }
    if (instance == INVALID_HANDLE_VALUE) {
        fail("cannot make the next instance of the pipe");
    }
    return instance;
}

int main(void)
{
    make_pipe_security();
    /* The mutex tells the client that the server runs. It is held for as
     * long as the process lives: the handle is never closed, and Windows
     * closes it when the process ends, however it ends. NULL when an object
     * of another kind has the name, or this user may not open it. It is
     * taken before the pipe, and one that exists already means that another
     * server runs: where FILE_FLAG_FIRST_PIPE_INSTANCE is not enforced (wine
     * ignores it), both would serve the name, each client talking to either. */
    if (CreateMutexA(NULL, FALSE, mutex_name) == NULL) {
        fail("cannot hold the mutex Global\\KZR-2 Server");
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        fprintf(stderr, "kzr2-example-server: cannot serve the pipe \\\\.\\pipe\\KZR-2: the mutex "
                        "Global\\KZR-2 Server exists already, so another server runs\n");
        return 1;
    }
    HANDLE instance = make_instance(TRUE);
    printf("kzr2-example-server: serving \\\\.\\pipe\\KZR-2; Ctrl+C ends it\n");
    fflush(stdout);
    for (;;) {
        /* ERROR_PIPE_CONNECTED: a client came before the wait began.
         * ERROR_NO_DATA: one came and went; its thread finds it gone. */
        if (!ConnectNamedPipe(instance, NULL) && GetLastError() != ERROR_PIPE_CONNECTED &&
            GetLastError() != ERROR_NO_DATA) {
            fail("cannot wait for a client on the pipe");
        }
        /* The next instance first, so that an instance always waits for
         * the next client: the client does not wait for a busy pipe. */
        HANDLE next = make_instance(FALSE);
        /* A thread per connection, so that one client's connection, which
         * stays open, never keeps another (the checker, say) waiting. */
        HANDLE thread = CreateThread(NULL, 0, serve, instance, 0, NULL);
        if (thread != NULL) {
            CloseHandle(thread);
        } else {
            CloseHandle(instance);
        }
        instance = next;
    }
}
