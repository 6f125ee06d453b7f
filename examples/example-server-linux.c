/* A minimal KZR-2 Server for Linux, for a server team to start from.
 *
 * It keeps to the contract that kzr2-client relies on (server-contract.md,
 * "Linux: the pipe" and "Linux: a named mutex") and does nothing else: it
 * answers each request with "echo: " and the request's bytes. The server's
 * own work goes in make_reply.
 *
 * Build: gcc -O2 -Wall -pthread -o kzr2-example-server example-server-linux.c
 * Run it as the user who runs the client (it then serves that user), or as
 * root (it then serves every local user). It runs until it is killed
 * (Ctrl+C). Check it with kzr2-check-server --send hello while it runs.
 */
#define _GNU_SOURCE /* struct ucred, for SO_PEERCRED */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* The pipe "\\.\pipe\KZR-2" is a socket in Linux's abstract namespace: its
 * address is a zero byte and then the five bytes "KZR-2", and its length
 * covers exactly those six bytes (no closing zero). */
static const char pipe_name[] = "\0KZR-2";
static const size_t pipe_name_length = sizeof pipe_name - 1;

/* The mutex "Global\KZR-2 Server" is this file, held with a shared flock. */
static const char mutex_path[] = "/dev/shm/KZR-2 Server.lock";

/* The client takes a reply with one read of at most 511 bytes; the kernel
 * would drop the rest of a longer message. Requests are at most 255 bytes
 * from the client; a longer one is cut by the kernel to the buffer. */
enum { request_size = 512, reply_limit = 511 };

/* Says why the server cannot run, in one line, and ends it. */
static void fail(const char* what, const char* why)
{
    fprintf(stderr, "kzr2-example-server: %s: %s\n", what, why);
    exit(1);
}

/* The server's work. This one answers "echo: " and the request's bytes as
 * they came. Nothing converts the text on its way, so the bytes are in the
 * encoding that the browser chose for the page, which declares none
 * (windows-1252 in most Western locales; see "Text" in server-contract.md):
 * a character missing from it comes as the text "&#N;", and a request of 255
 * bytes may end in part of a character. Cut to what the client reads. */
static size_t make_reply(const char* request, size_t length, char* reply)
{
    static const char prefix[] = "echo: ";
    const size_t prefix_length = sizeof prefix - 1;
    if (length > reply_limit - prefix_length) {
        length = reply_limit - prefix_length;
    }
    memcpy(reply, prefix, prefix_length);
    memcpy(reply + prefix_length, request, length);
    return prefix_length + length;
}

/* Takes the next request: one message, of any length, empty included. With
 * SO_PASSCRED set on the connection, every message arrives with its
 * sender's credentials, even an empty one, while the end of the connection
 * arrives with none: that is how an empty request is told from a client
 * that has gone (a plain recv() gives 0 for both). Gives the request's
 * length, or -1 when the connection has ended or failed. */
static ssize_t receive_request(int connection, char* request, size_t size)
{
    union {
        struct cmsghdr align;
        char buffer[CMSG_SPACE(sizeof(struct ucred))];
    } control;
    struct iovec data = {request, size};
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.buffer;
    message.msg_controllen = sizeof control.buffer;
    ssize_t received;
    do {
        received = recvmsg(connection, &message, 0);
    } while (received < 0 && errno == EINTR);
    if (received == 0 && CMSG_FIRSTHDR(&message) == NULL) {
        return -1;
    }
    return received;
}

/* Serves one connection for as long as the client keeps it: the client
 * opens it on its first submission and keeps it while it runs. Exactly one
 * reply per request, in one send, within 30 s (the client waits no longer,
 * then closes the connection). MSG_NOSIGNAL: a client that has gone
 * makes the send fail, rather than end the server with SIGPIPE. */
static void* serve(void* argument)
{
    const int connection = (int)(intptr_t)argument;
    char request[request_size];
    char reply[reply_limit];
    for (;;) {
        const ssize_t length = receive_request(connection, request, sizeof request);
        if (length < 0) {
            break;
        }
        const size_t reply_length = make_reply(request, (size_t)length, reply);
        if (send(connection, reply, reply_length, MSG_NOSIGNAL) < 0) {
            break;
        }
    }
    close(connection);
    return NULL;
}

/* The abstract namespace has no permissions: any user can connect. So
 * every connection is judged by its peer's user (SO_PEERCRED). A server
 * run by an ordinary user serves that user and root, as the client trusts
 * only servers of its own user or root; a server run as root serves every
 * local user (narrow that here, to a group say, if it must). */
static int may_serve(int connection)
{
    struct ucred peer;
    socklen_t size = sizeof peer;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return 0;
    }
    const uid_t own = geteuid();
    return own == 0 || peer.uid == own || peer.uid == 0;
}

/* Each connection gets a thread of its own, so that one client's
 * connection, which stays open, never keeps another (a second client, the
 * checker) waiting. */
static int serve_on_its_own(int connection)
{
    const int on = 1;
    pthread_attr_t attributes;
    pthread_t thread;
    if (setsockopt(connection, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        pthread_attr_init(&attributes) != 0) {
        return 0;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const int made = pthread_create(&thread, &attributes, serve, (void*)(intptr_t)connection) == 0;
    pthread_attr_destroy(&attributes);
    return made;
}

/* Binds and listens at the pipe's name. Fails where another process has
 * the name already: only one server may serve it. */
static int listen_on_pipe(void)
{
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, pipe_name, pipe_name_length);
    const socklen_t length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + pipe_name_length);
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, (const struct sockaddr*)&address, length) != 0 ||
        listen(listener, SOMAXCONN) != 0) {
        fail("cannot serve the pipe \\\\.\\pipe\\KZR-2 (the abstract socket @KZR-2)", strerror(errno));
    }
    return listener;
}

/* A shared lock, tried for about a second without blocking: a client that
 * tests whether the mutex exists holds an exclusive lock for a moment only,
 * while an exclusive lock held longer is someone standing in the way. */
static int take_shared_lock(int fd)
{
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
            return 1;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return 0;
        }
        nanosleep(&pause, NULL);
    }
    return 0;
}

/* Holds the mutex "Global\KZR-2 Server", which tells the client that the
 * server runs, for as long as the process lives: the descriptor is never
 * closed, and the kernel drops the lock when the process ends, however it
 * ends. Every user may put things in /dev/shm, so: create the file when it
 * is not there, with mode 0644 whatever the umask (the file outlives us,
 * and every user must be able to open it); otherwise open what is there
 * read-only (all that a 0644 file of another user allows), without
 * following a link and without blocking on a FIFO, and take nothing but a
 * regular file. */
static void hold_server_mutex(void)
{
    const char what[] = "cannot hold the mutex Global\\KZR-2 Server (/dev/shm/KZR-2 Server.lock)";
    int fd = open(mutex_path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (fchmod(fd, 0644) != 0) {
            fail(what, strerror(errno));
        }
    } else if (errno == EEXIST) {
        fd = open(mutex_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
        fail(what, strerror(errno));
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        fail(what, "it is not a regular file");
    }
    if (!take_shared_lock(fd)) {
        fail(what, "another process holds an exclusive lock on it");
    }
}

int main(void)
{
    /* The pipe first: a client that sees the mutex then finds the pipe. */
    const int listener = listen_on_pipe();
    hold_server_mutex();
    printf("kzr2-example-server: serving \\\\.\\pipe\\KZR-2; Ctrl+C ends it\n");
    fflush(stdout);
    for (;;) {
        const int connection = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            fail("cannot accept a connection", strerror(errno));
        }
        /* A connection that may not be served is closed unread. */
        if (!may_serve(connection) || !serve_on_its_own(connection)) {
            close(connection);
        }
    }
}
