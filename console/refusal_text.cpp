#include "console/refusal_text.h"

#include <cstring>

#include "console/console_note.h"
#include "console/peer_text.h"
#include "platform/console.h"
#include "platform/error.h"

namespace {

// The texts, by the platform's naming of the pipe, the cause and the step.
// In a text, {name} is the pipe's name (escaped), {error} the system's
// text for the code, {peer} whom the rule refused, {trusted} whom it
// trusts, {type} the other socket type found at the name.
struct refusal_text {
    pipe_naming naming;
    pipe_refusal_cause cause;
    pipe_open_step step;
    bool found_type;
    const char* text;
};

const refusal_text refusal_texts[] = {
    {pipe_naming::abstract_socket, pipe_refusal_cause::other, pipe_open_step::path, false,
     "the pipe's path is not of the form \\\\.\\pipe\\NAME"},
    {pipe_naming::abstract_socket, pipe_refusal_cause::other, pipe_open_step::socket, false,
     "no socket: {error}"},
    {pipe_naming::abstract_socket, pipe_refusal_cause::wrong_type, pipe_open_step::open, true,
     "no seqpacket socket listens at the abstract socket @{name}, but {type} is there; the KZR-2 Server "
     "listens "
     "with SOCK_SEQPACKET"},
    // What else may be there (a socket bound without listening, a near
    // name) is the checker's to find.
    {pipe_naming::abstract_socket, pipe_refusal_cause::no_server, pipe_open_step::open, false,
     "no server listens at the abstract socket @{name} ({error}); the KZR-2 Server is not running, or not at "
     "this name (kzr2-check-server names what is there)"},
    {pipe_naming::abstract_socket, pipe_refusal_cause::wrong_type, pipe_open_step::open, false,
     "the socket at @{name} is not a seqpacket socket ({error}); the KZR-2 Server listens with "
     "SOCK_SEQPACKET"},
    {pipe_naming::abstract_socket, pipe_refusal_cause::busy, pipe_open_step::open, false,
     "the server at @{name} takes no more connections now (its backlog is full: {error})"},
    {pipe_naming::abstract_socket, pipe_refusal_cause::other, pipe_open_step::open, false,
     "connect to @{name} failed: {error}"},
    {pipe_naming::abstract_socket, pipe_refusal_cause::other, pipe_open_step::identify, false,
     "the server at @{name} cannot be identified: {error}"},
    {pipe_naming::abstract_socket, pipe_refusal_cause::untrusted_peer, pipe_open_step::trust, false,
     "the server at @{name} runs as {peer}, a user the client does not trust; it trusts {trusted}"},
    {pipe_naming::abstract_socket, pipe_refusal_cause::other, pipe_open_step::mode, false,
     "fcntl failed: {error}"},

    {pipe_naming::named_pipe, pipe_refusal_cause::other, pipe_open_step::path, false,
     "the pipe's path is not of the form \\\\.\\pipe\\NAME"},
    {pipe_naming::named_pipe, pipe_refusal_cause::no_server, pipe_open_step::open, false,
     "there is no pipe \\\\.\\pipe\\{name} (ERROR_FILE_NOT_FOUND); the KZR-2 Server is not running"},
    {pipe_naming::named_pipe, pipe_refusal_cause::busy, pipe_open_step::open, false,
     "every instance of the pipe \\\\.\\pipe\\{name} is busy (ERROR_PIPE_BUSY); the client does not wait, so "
     "the server must have an instance waiting for it"},
    {pipe_naming::named_pipe, pipe_refusal_cause::access_denied, pipe_open_step::open, false,
     "the descriptor of the pipe \\\\.\\pipe\\{name} refuses this user the rights that the client asks for "
     "(ERROR_ACCESS_DENIED); it must grant FILE_READ_DATA, FILE_WRITE_DATA, FILE_READ_ATTRIBUTES, "
     "FILE_WRITE_ATTRIBUTES, READ_CONTROL and SYNCHRONIZE (0x00120183)"},
    {pipe_naming::named_pipe, pipe_refusal_cause::other, pipe_open_step::open, false,
     "the pipe \\\\.\\pipe\\{name} cannot be opened: {error}"},
    {pipe_naming::named_pipe, pipe_refusal_cause::other, pipe_open_step::identify, false,
     "the owner of the pipe \\\\.\\pipe\\{name} cannot be read: {error}"},
    {pipe_naming::named_pipe, pipe_refusal_cause::untrusted_peer, pipe_open_step::trust, false,
     "the pipe \\\\.\\pipe\\{name} is owned by {peer}, which the client does not trust; it trusts {trusted}"},
    {pipe_naming::named_pipe, pipe_refusal_cause::wrong_type, pipe_open_step::mode, false,
     "the pipe \\\\.\\pipe\\{name} cannot be put in message read mode: {error}"},
    {pipe_naming::named_pipe, pipe_refusal_cause::other, pipe_open_step::mode, false,
     "the pipe \\\\.\\pipe\\{name} cannot be put in message read mode: {error}"},
};

const char* type_name(pipe_socket_type type)
{
    switch (type) {
    case pipe_socket_type::none: break;
    case pipe_socket_type::stream: return "a stream socket (SOCK_STREAM)";
    case pipe_socket_type::datagram: return "a datagram socket (SOCK_DGRAM)";
    }
    return "another socket";
}

// Copies text to out at *used, keeping room for the terminating zero.
// False when it did not all fit.
bool append(char* out, std::size_t size, std::size_t* used, const char* text)
{
    for (; *text != '\0' && *used + 1 < size; ++text) {
        out[(*used)++] = *text;
    }
    out[*used] = '\0';
    return *text == '\0';
}

// The table's text for what the open found.
const char* refusal_template(const pipe_refusal& refusal)
{
    for (const auto& row : refusal_texts) {
        if (row.naming == pipe_platform_naming && row.cause == refusal.cause && row.step == refusal.step &&
            row.found_type == (refusal.found_type != pipe_socket_type::none)) {
            return row.text;
        }
    }
    return "the open failed: {error}";
}

struct field {
    const char* key;
    const char* value;
};

// Writes text with each of its fields replaced by its value, cut to fit
// line (size bytes) with a visible "..." at the cut. A value is copied as it
// is, never read for fields: a name may hold braces.
void fill_fields(const char* text, const field* fields, std::size_t field_count, char* line, std::size_t size)
{
    char whole_line[2048] = {};
    std::size_t used = 0;
    bool whole = true;
    for (const char* at = text; *at != '\0' && whole;) {
        const char* value = nullptr;
        for (std::size_t i = 0; i < field_count; ++i) {
            const std::size_t key_length = std::strlen(fields[i].key);
            if (std::strncmp(at, fields[i].key, key_length) == 0) {
                value = fields[i].value;
                at += key_length;
                break;
            }
        }
        const char one[2] = {*at, '\0'};
        if (value == nullptr) {
            value = one;
            ++at;
        }
        whole = append(whole_line, sizeof whole_line, &used, value);
    }
    format_line(line, size, "%s%s", whole_line, whole ? "" : "...");
}

} // namespace

void word_refusal(const pipe_refusal& refusal, const char* path, char* text, std::size_t size)
{
    const char prefix[] = "\\\\.\\pipe\\";
    const char* raw_name = std::strncmp(path, prefix, sizeof prefix - 1) == 0 ? path + sizeof prefix - 1 : "";
    char name[128] = {};
    escape_outside_text(raw_name, std::strlen(raw_name), name, sizeof name);
    char error[300] = {};
    system_error_text(refusal.error, error, sizeof error);
    char peer[200] = "nobody"; // a pipe without an owner
    if (refusal.peer.identity[0] != '\0') {
        word_peer(refusal.peer, peer, sizeof peer);
    }
    char trusted[300] = {};
    if (refusal.cause == pipe_refusal_cause::untrusted_peer) {
        word_pipe_trusted_peers(trusted, sizeof trusted);
    }
    const field fields[] = {{"{name}", name},
                            {"{error}", error},
                            {"{peer}", peer},
                            {"{trusted}", trusted},
                            {"{type}", type_name(refusal.found_type)}};
    fill_fields(refusal_template(refusal), fields, sizeof fields / sizeof fields[0], text, size);
}

bool word_pipe_failure(const pipe_failure& failure, char* text, std::size_t size)
{
    if (failure.closed_unread) {
        format_line(text, size, "the server closed the connection before reading: it does not serve uid %s",
                    failure.user);
    } else if (failure.empty_unanswered) {
        format_line(text, size,
                    "the server closed the connection without a reply to an empty request: it does not "
                    "serve uid %s, or it takes an empty request for the end of the connection",
                    failure.user);
    } else if (failure.error == 0) {
        format_line(text, size, "the server closed the connection");
    } else {
        system_error_text(failure.error, text, size);
    }
    return failure.closed_unread;
}
