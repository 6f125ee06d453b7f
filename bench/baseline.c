/* kzr2-bench-baseline-c: bench/baseline.cpp written in C, the program of the
 * client's design with nothing of C++ in it: CivetWeb with the client's one
 * option, one handler that serves the page and, on a POST, reads the body,
 * takes the field and makes one exchange with the KZR-2 Server over one kept
 * pipe connection under a lock; the banner; Enter; mg_stop. bench/run holds
 * the client's idle memory against it, since a C++ program carries its
 * runtime's start-up and this one does not.
 *
 * usage: kzr2-bench-baseline-c
 */
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <civetweb.h>

/* The page's bytes as the client sends them. The header is written for C++,
 * and constexpr is the one word of it that C lacks. */
#define constexpr static const
#include "web/page_template.h"
#undef constexpr

static const char pipe_name[] = "KZR-2";
static const char failed_text[] = "Exchange failed.";

static pthread_mutex_t exchange_lock = PTHREAD_MUTEX_INITIALIZER;
static int server_pipe = -1;

/* The pipe "\\.\pipe\KZR-2" as the client's Linux platform layer reaches it:
 * a SOCK_SEQPACKET socket in the abstract namespace. */
static int connect_pipe(void)
{
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, pipe_name, sizeof pipe_name - 1);
    const socklen_t length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + sizeof pipe_name);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, (struct sockaddr*)&address, length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* One request and its reply; a failed exchange drops the connection so the
 * next one starts afresh. */
static void exchange(const char* text, char* reply, size_t size)
{
    pthread_mutex_lock(&exchange_lock);
    if (server_pipe < 0) {
        server_pipe = connect_pipe();
    }
    if (server_pipe >= 0 && send(server_pipe, text, strlen(text), MSG_NOSIGNAL) >= 0) {
        struct pollfd entry = {server_pipe, POLLIN, 0};
        if (poll(&entry, 1, 30000) == 1) {
            const ssize_t count = recv(server_pipe, reply, size - 1, 0);
            if (count >= 0) {
                reply[count] = '\0';
                pthread_mutex_unlock(&exchange_lock);
                return;
            }
        }
    }
    if (server_pipe >= 0) {
        close(server_pipe);
        server_pipe = -1;
    }
    memcpy(reply, failed_text, sizeof failed_text);
    pthread_mutex_unlock(&exchange_lock);
}

static int serve_page(struct mg_connection* connection, void* callback_data)
{
    (void)callback_data;
    char text[256] = {0};
    char reply[512] = {0};
    const struct mg_request_info* request = mg_get_request_info(connection);
    if (strcmp(request->request_method, "POST") == 0) {
        char body[1024] = {0};
        const int count = mg_read(connection, body, sizeof body - 1);
        if (count > 0) {
            mg_get_var(body, (size_t)count, "user_input", text, sizeof text);
        }
        exchange(text, reply, sizeof reply);
    }
    mg_printf(connection, page_template, "user_input", text, reply);
    return 1;
}

int main(void)
{
    const char* options[] = {"listening_ports", "127.0.0.1:49374", NULL};
    struct mg_callbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    struct mg_context* server_context = mg_start(&callbacks, NULL, options);
    if (server_context == NULL) {
        fprintf(stderr, "kzr2-bench-baseline-c: cannot serve on 127.0.0.1:49374\n");
        return 1;
    }
    mg_set_request_handler(server_context, "/", serve_page, NULL);
    printf("Server running on http://localhost:49374\nPress Enter to exit.\n");
    fflush(stdout);
    getchar();
    mg_stop(server_context);
    if (server_pipe >= 0) {
        close(server_pipe);
    }
    return 0;
}
