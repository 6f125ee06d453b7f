// Fuzzes the client's own handler: handle_page called as the library calls
// it, on a connection of this file's own that serves the request and body
// taken from the input, with the real server link in front of a scripted
// KZR-2 Server whose behaviour and answer come from the input too. The whole
// response and what reached the server are checked against what this file
// works out apart from the client's code.
//
// The input: one byte for what the server does (its value modulo 5: answers,
// is absent, fails the write, closes instead of answering, stays silent);
// two bytes, big-endian, for the length of its answer; the method and then
// header lines "Name: value", each ending in a newline, up to an empty line;
// the answer's bytes; and the body, all that is left.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <civetweb.h>

#include "fake_platform.h"
#include "link/server_link.h"
#include "tests/fuzz/fuzz_support.h"

// The library leaves its connection opaque to the client, so this one can
// stand in for it in the calls that handle_page makes; mg_get_var is the
// library's own.
struct mg_connection {
    mg_request_info info;
    const char* body;
    std::size_t body_length;
    std::size_t body_taken;
    char response[65536];
    std::size_t response_length;
};

const mg_request_info* mg_get_request_info(const mg_connection* connection) { return &connection->info; }

// As the library reads a body of known length: what was asked for, as far as
// the body goes.
int mg_read(mg_connection* connection, void* buffer, std::size_t length)
{
    const std::size_t left = connection->body_length - connection->body_taken;
    const std::size_t count = length < left ? length : left;
    std::memcpy(buffer, connection->body + connection->body_taken, count);
    connection->body_taken += count;
    return static_cast<int>(count);
}

// The first header of that name, the name matched without regard to case.
const char* mg_get_header(const mg_connection* connection, const char* name)
{
    for (int i = 0; i < connection->info.num_headers; ++i) {
        if (strcasecmp(connection->info.http_headers[i].name, name) == 0) {
            return connection->info.http_headers[i].value;
        }
    }
    return nullptr;
}

int mg_write(mg_connection* connection, const void* bytes, std::size_t length)
{
    fuzz_check(length < sizeof connection->response - connection->response_length,
               "a response is shorter than 64 KiB");
    std::memcpy(connection->response + connection->response_length, bytes, length);
    connection->response_length += length;
    return static_cast<int>(length);
}

// The library formats with vsnprintf and writes the result.
int mg_printf(mg_connection* connection, const char* format, ...)
{
    char* end = connection->response + connection->response_length;
    const std::size_t room = sizeof connection->response - connection->response_length;
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(end, room, format, arguments);
    va_end(arguments);
    fuzz_check(length >= 0 && static_cast<std::size_t>(length) < room, "a response is shorter than 64 KiB");
    connection->response_length += static_cast<std::size_t>(length);
    return length;
}

namespace {

int hex_digit(unsigned char byte)
{
    if (byte >= '0' && byte <= '9') {
        return byte - '0';
    }
    if (byte >= 'a' && byte <= 'f') {
        return byte - 'a' + 10;
    }
    if (byte >= 'A' && byte <= 'F') {
        return byte - 'A' + 10;
    }
    return -1;
}

unsigned char lower(unsigned char byte) { return byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte; }

// Form decoding of one value: '+' is a space, %XX a byte when both digits
// are inside the value, anything else as it is; at most 255 bytes kept.
void decode_value(const unsigned char* value, std::size_t length, char* text)
{
    std::size_t used = 0;
    for (std::size_t i = 0; i < length && used < request_text_size - 1; ++i) {
        const int high = i + 2 < length ? hex_digit(value[i + 1]) : -1;
        const int low = i + 2 < length ? hex_digit(value[i + 2]) : -1;
        if (value[i] == '%' && high >= 0 && low >= 0) {
            text[used++] = static_cast<char>(high * 16 + low);
            i += 2;
        } else if (value[i] == '+') {
            text[used++] = ' ';
        } else {
            text[used++] = static_cast<char>(value[i]);
        }
    }
    text[used] = '\0';
}

// The request text a form body should give, written apart from the
// library: the first field whose name is user_input in any case, starting
// the body or following '&', with '=' right after the name; its value runs
// to the next '&'. The text is a C string, so it ends at a decoded zero.
void reference_request_text(const unsigned char* body, std::size_t length, char* text)
{
    const std::size_t name_length = std::strlen(form_field_name);
    for (std::size_t start = 0; start + name_length < length; ++start) {
        if (start > 0 && body[start - 1] != '&') {
            continue;
        }
        bool same = body[start + name_length] == '=';
        for (std::size_t i = 0; same && i < name_length; ++i) {
            same = lower(body[start + i]) == static_cast<unsigned char>(form_field_name[i]);
        }
        if (!same) {
            continue;
        }
        const std::size_t value = start + name_length + 1;
        std::size_t value_end = value;
        while (value_end < length && body[value_end] != '&') {
            ++value_end;
        }
        decode_value(body + value, value_end - value, text);
        return;
    }
}

enum class server_act { answers, absent, write_fails, closes, silent };

// The reply text that each act leaves in the page, but for an answer.
const char* const failure_texts[] = {nullptr, "Pipe connection failed.", "Write to pipe failed.",
                                     "Read from pipe failed.", "Read from pipe timed out."};

// Sets the scripted server up for one input, with nothing open and no
// history: each input is a client's first exchange.
void script_server(server_act act, const char* answer, std::size_t answer_length)
{
    close_server_pipe();
    server_pipe = invalid_pipe_handle;
    reset_fake();
    fake.echo = false;
    fake.fixed_reply.assign(answer, answer_length);
    fake.connect_ok = act != server_act::absent;
    fake.write_result = act != server_act::write_fails ? pipe_io_result::ok : pipe_io_result::failed;
    if (act == server_act::closes) {
        fake.read_result = pipe_io_result::failed;
    } else if (act == server_act::silent) {
        fake.read_result = pipe_io_result::timed_out;
    }
}

// Cuts the text at the first newline at or after `at`, before `end`; gives
// where the next line starts, or end when there is no newline.
char* end_line(char* at, char* end)
{
    char* newline = static_cast<char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (newline == nullptr) {
        return end;
    }
    *newline = '\0';
    return newline + 1;
}

// Reads the method and the headers into the connection, and the body
// behind the answer. Gives where the answer starts; without the empty line
// that ends the headers there is neither answer nor body.
char* read_request(char* text, char* end, mg_connection* connection)
{
    char* line = text;
    char* next = end_line(line, end);
    connection->info.request_method = line;
    bool headers_ended = false;
    while (next < end && !headers_ended) {
        line = next;
        next = end_line(line, end);
        headers_ended = *line == '\0';
        char* colon = std::strchr(line, ':');
        if (colon != nullptr && connection->info.num_headers < MG_MAX_HEADERS) {
            *colon = '\0';
            char* value = colon + 1;
            while (*value == ' ') {
                ++value;
            }
            connection->info.http_headers[connection->info.num_headers++] = {line, value};
        }
    }
    return headers_ended ? next : end;
}

// Leaves a pattern on the stack where the handler's frame will be, so that a
// buffer it forgets to zero shows up on every input, and in the input saved
// for it, not only when an earlier input happened to leave text there.
[[gnu::noinline]] void dirty_stack()
{
    char area[16384];
    std::memset(area, 'Z', sizeof area);
    asm volatile("" : : "r"(area) : "memory"); // keeps the stores
}

char input_text[16384] = {};
mg_connection connection{};
char empty_response[8192] = {};
std::size_t empty_response_length = 0;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    empty_response_length = load_empty_response(empty_response, sizeof empty_response);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Longer inputs add nothing: the body counts up to 1023 bytes and the
    // answer up to 511.
    if (size < 3 || size - 3 >= sizeof input_text) {
        return 0;
    }
    const auto act = static_cast<server_act>(data[0] % 5);
    std::size_t answer_length = static_cast<std::size_t>(data[1]) << 8 | data[2];
    std::memset(input_text, 0, sizeof input_text);
    std::memcpy(input_text, data + 3, size - 3);
    char* const end = input_text + (size - 3);

    std::memset(&connection, 0, sizeof connection);
    char* const answer = read_request(input_text, end, &connection);
    if (answer_length > static_cast<std::size_t>(end - answer)) {
        answer_length = static_cast<std::size_t>(end - answer);
    }
    connection.body = answer + answer_length;
    connection.body_length = static_cast<std::size_t>(end - connection.body);
    script_server(act, answer, answer_length);

    dirty_stack();
    handle_page(&connection, nullptr);

    // What should have happened: a request for a worker's script gets no
    // page; a POST, the method exactly, is a submission; a cross-site one,
    // or one that the browser says the user did not make, is refused.
    const bool worker_script = mg_get_header(&connection, "Service-Worker") != nullptr;
    const submission_headers headers{
        mg_get_header(&connection, "Host"),           mg_get_header(&connection, "Origin"),
        mg_get_header(&connection, "Sec-Fetch-Site"), mg_get_header(&connection, "Sec-Fetch-Mode"),
        mg_get_header(&connection, "Sec-Fetch-Dest"), mg_get_header(&connection, "Sec-Fetch-User"),
        mg_get_header(&connection, "User-Agent")};
    const bool submission = !worker_script && std::strcmp(connection.info.request_method, "POST") == 0;
    const bool cross_site = submission && !is_same_site_submission(headers);
    const bool not_by_user = submission && !cross_site && !is_user_submission(headers);
    const char* const response = connection.response;
    const std::size_t response_length = connection.response_length;
    if (!submission || cross_site || not_by_user) {
        fuzz_check(fake.connects == 0 && fake.writes == 0,
                   "only a submission that is served reaches the server");
    }
    const char* const whole = worker_script ? no_worker_response
                              : cross_site  ? forbidden_response
                              : not_by_user ? not_by_user_response
                                            : nullptr;
    if (whole != nullptr) {
        fuzz_check(response_length == std::strlen(whole) &&
                       std::memcmp(response, whole, response_length) == 0,
                   "a worker's script and a refused submission get their answers, whole");
        return 0;
    }

    // The request text comes from the first 1023 bytes of the body and goes
    // to the server, once, on every submission that finds it there; the
    // reply is the answer as the link keeps it, up to its first zero, or the
    // act's failure text.
    char request_text[request_text_size] = {};
    char reply_text[reply_buffer_size] = {};
    if (submission) {
        const std::size_t body_length =
            connection.body_length < body_buffer_size - 1 ? connection.body_length : body_buffer_size - 1;
        reference_request_text(reinterpret_cast<const unsigned char*>(connection.body), body_length,
                               request_text);
        fuzz_check(fake.connects == 1, "a submission opens the pipe");
        if (act == server_act::absent) {
            fuzz_check(fake.writes == 0, "nothing is written without a connection");
        } else {
            fuzz_check(fake.writes == 1 && fake.last_request == request_text,
                       "a submission sends the form's first user_input, once");
        }
        const char* const failure = failure_texts[static_cast<int>(act)];
        if (failure == nullptr) {
            std::memcpy(reply_text, answer,
                        answer_length < sizeof reply_text ? answer_length : sizeof reply_text - 1);
        } else {
            std::memcpy(reply_text, failure, std::strlen(failure));
        }
    }

    // The page, whole, less its two values, then the values.
    page_values values{};
    fuzz_check(split_page(response, response_length, empty_response, empty_response_length, &values),
               "the response is the page, whole, with only its two values changed");
    char shown[escaped_reply_size] = {};
    fuzz_check(html_unescape(values.request, values.request_length, shown, sizeof shown) &&
                   std::strcmp(shown, request_text) == 0,
               "the request field shows the request text, escaped");
    fuzz_check(html_unescape(values.reply, values.reply_length, shown, sizeof shown) &&
                   std::strcmp(shown, reply_text) == 0,
               "the response field shows the reply, escaped");
    return 0;
}
