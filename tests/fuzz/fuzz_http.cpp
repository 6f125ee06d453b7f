// Fuzzes the client as a browser reaches it: each input is sent as raw bytes
// over loopback to the page server, set up as the client's main sets it up,
// while a KZR-2 Server in this process echoes on the pipe. Every answer must
// be the library's own error, the refusal of a submission, the answer to a
// worker's script, or the page, whole, with a reply that belongs to its own
// request.
// It takes port 49374 and the pipe's name: run it inside tools/isolated.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <civetweb.h>

#include "link/server_link.h"
#include "platform/pipe.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/serving/pipe_server.h"

namespace {

const char continue_response[] = "HTTP/1.1 100 Continue\r\n\r\n";
const char echo_prefix[] = "echo: ";
// Long enough for a loaded machine, short enough that a request the
// library keeps waiting on shows up as a hang rather than a slow run.
const int answer_timeout_s = 10;

char empty_page[8192] = {};
std::size_t empty_page_length = 0;
mg_context* server_context = nullptr;

[[noreturn]] void setup_failed(const char* what)
{
    std::fprintf(stderr, "fuzz_http: %s (run it inside tools/isolated)\n", what);
    std::exit(1);
}

// The KZR-2 Server's part: "echo: " and the request, one connection at a
// time, as the link keeps a single one.
void serve_echo(pipe_handle listener)
{
    char request[4096] = {};
    char reply[4096 + sizeof echo_prefix] = {};
    for (;;) {
        const pipe_handle connection = pipe_accept(listener);
        if (connection == invalid_pipe_handle) {
            return;
        }
        std::size_t length = 0;
        while (pipe_read(connection, request, sizeof request, &length, -1) == pipe_io_result::ok) {
            std::memcpy(reply, echo_prefix, sizeof echo_prefix - 1);
            std::memcpy(reply + sizeof echo_prefix - 1, request, length);
            if (pipe_write(connection, reply, sizeof echo_prefix - 1 + length, -1) != pipe_io_result::ok) {
                break;
            }
        }
        pipe_close(connection);
    }
}

bool starts_with(const char* bytes, std::size_t length, const char* prefix)
{
    const std::size_t prefix_length = std::strlen(prefix);
    return length >= prefix_length && std::memcmp(bytes, prefix, prefix_length) == 0;
}

// The library's own answer to a request it will not pass on: "HTTP/", a
// status line that repeats the request's version as sent (stray CR and LF
// included, so it cannot be told by its line), the library's plain-text
// header, and a body "Error NNN: ..." of a 4xx or 5xx status.
bool is_library_error(const char* response, std::size_t length)
{
    // Only the answer's own head counts: the page's fields, which follow its
    // head, may hold any text.
    static const char header[] = "\r\nContent-Type: text/plain; charset=utf-8\r\n";
    const char* end = static_cast<const char*>(memmem(response, length, "\r\n\r\n", 4));
    if (!starts_with(response, length, "HTTP/") || end == nullptr ||
        memmem(response, static_cast<std::size_t>(end - response) + 2, header, sizeof header - 1) ==
            nullptr) {
        return false;
    }
    const char* body = end + 4;
    const std::size_t body_length = length - static_cast<std::size_t>(body - response);
    return body_length >= 11 && std::memcmp(body, "Error ", 6) == 0 && (body[6] == '4' || body[6] == '5') &&
           std::memcmp(body + 9, ": ", 2) == 0;
}

void check_page(const char* page, std::size_t length)
{
    page_values values{};
    fuzz_check(split_page(page, length, empty_page, empty_page_length, &values),
               "a 200 answer is the page, whole, with only its two values changed");
    char request[escaped_request_size] = {};
    char reply[escaped_reply_size] = {};
    fuzz_check(html_unescape(values.request, values.request_length, request, sizeof request),
               "the request field is escaped");
    fuzz_check(html_unescape(values.reply, values.reply_length, reply, sizeof reply),
               "the response field is escaped");
    fuzz_check(std::strlen(request) <= request_text_size - 1, "the request text is at most 255 bytes");
    // A page that was not a submission shows nothing; a submission shows the
    // echo of its own request, never another's or a failure.
    if (reply[0] == '\0') {
        fuzz_check(request[0] == '\0', "a page without a reply shows no request");
    } else {
        fuzz_check(std::strncmp(reply, echo_prefix, sizeof echo_prefix - 1) == 0 &&
                       std::strcmp(reply + sizeof echo_prefix - 1, request) == 0,
                   "a submission shows the echo of its own request");
    }
}

bool is_whole(const char* response, std::size_t length, const char* expected)
{
    return length == std::strlen(expected) && std::memcmp(response, expected, length) == 0;
}

void check_response(const char* response, std::size_t length)
{
    if (length == 0) {
        return; // the library closed a request it could not parse
    }
    if (starts_with(response, length, continue_response)) {
        response += sizeof continue_response - 1;
        length -= sizeof continue_response - 1;
    }
    // The library's error echoes the request's version text in its status
    // line, which can make it begin as a page would ("HTTP/1.1 200 OK ..."),
    // so it is told by its head and body first.
    if (is_library_error(response, length)) {
        return;
    }
    if (starts_with(response, length, "HTTP/1.1 200 ")) {
        check_page(response, length);
        return;
    }
    if (starts_with(response, length, "HTTP/1.1 403 Forbidden\r\n")) {
        fuzz_check(is_whole(response, length, forbidden_response) ||
                       is_whole(response, length, not_by_user_response),
                   "a 403 is a refusal, whole");
        return;
    }
    if (starts_with(response, length, "HTTP/1.1 404 ")) {
        fuzz_check(is_whole(response, length, no_worker_response),
                   "a 404 is the answer to a worker's script, whole");
        return;
    }
    std::fprintf(stderr, "fuzz_http: answer of %zu bytes: %.*s\n", length,
                 static_cast<int>(length < 600 ? length : 600), response);
    fuzz_fail("an answer is the page, a refusal, the answer to a worker's script or the library's error");
}

// libFuzzer's timer signal can cut a connect short; the connection then
// goes on by itself, and its outcome is read once it is writable.
bool connect_in_time(int fd, const sockaddr* address, socklen_t length)
{
    if (connect(fd, address, length) == 0) {
        return true;
    }
    if (errno != EINTR) {
        return false;
    }
    pollfd entry{fd, POLLOUT, 0};
    int ready = 0;
    do {
        ready = poll(&entry, 1, answer_timeout_s * 1000);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t size = sizeof error;
    if (ready <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        errno = ready == 0 ? ETIMEDOUT : error;
        return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    empty_page_length = load_empty_response(empty_page, sizeof empty_page);
    const pipe_handle listener = pipe_listen(server_pipe_path);
    if (listener == invalid_pipe_handle) {
        setup_failed("cannot serve the pipe \\\\.\\pipe\\KZR-2");
    }
    std::thread(serve_echo, listener).detach();

    // The options and handler that app/main.cpp and app/page_server.cpp
    // give the library, on the IPv4 loopback address alone.
    char listening_ports[32] = {};
    std::snprintf(listening_ports, sizeof listening_ports, "127.0.0.1:%d", client_port);
    const char* options[] = {"listening_ports", listening_ports, nullptr};
    mg_callbacks callbacks{};
    server_context = mg_start(&callbacks, nullptr, options);
    if (server_context == nullptr) {
        setup_failed("cannot serve on 127.0.0.1:49374");
    }
    mg_set_request_handler(server_context, "/", handle_page, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fuzz_check(fd >= 0, "a socket can be made");
    const timeval limit{answer_timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(client_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!connect_in_time(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) {
        std::fprintf(stderr, "fuzz_http: connect: %s\n", std::strerror(errno));
        fuzz_fail("the client takes connections");
    }

    // The whole input, then the end of it, so that the library never waits
    // for more of a request; it may answer and close before taking it all.
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t count = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(count);
    }
    shutdown(fd, SHUT_WR);

    static char response[65536];
    std::size_t length = 0;
    for (;;) {
        const ssize_t count = recv(fd, response + length, sizeof response - length, 0);
        if (count > 0) {
            length += static_cast<std::size_t>(count);
            fuzz_check(length < sizeof response, "an answer is shorter than 64 KiB");
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        fuzz_check(count == 0 || errno != EAGAIN, "every request is answered or closed in time");
        break;
    }
    close(fd);
    check_response(response, length);
    return 0;
}
