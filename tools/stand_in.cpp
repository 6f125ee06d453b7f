// kzr2-stand-in: plays the KZR-2 Server for trying and testing the client.
// It serves the server's pipe, holds the server's mutex and answers each
// request with "echo: " and its text; flags make it misbehave in the ways
// the client must survive. It logs each connection and request on standard
// output, and serves until it is killed, the program of --then ends, or a
// connection cannot be accepted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "contract/contract.h"
#include "platform/mutex.h"
#include "platform/pipe.h"
#include "tools/serving/pipe_server.h"
#include "tools/serving/process.h"
#include "tools/serving/service_mutex.h"
#include "tools/stand_in_reply.h"

namespace {

enum class behaviour {
    echo,
    close,
    close_after_reply,
    silent,
    no_read,
    long_reply,
    zero_inside,
    empty,
    twice
};

constexpr std::size_t unasked_size_limit = 8 << 20;
constexpr int unasked_count_limit = 1000;
constexpr int grant_limit = 12;

struct settings {
    behaviour mode = behaviour::echo;
    int delay_ms = 0;
    std::size_t long_length = long_reply_length;
    int unasked_count = 0;
    std::size_t unasked_size = 300;
    bool hold_mutex = true;
    bool system_only_mutex = false;
    bool byte_type = false;
    int instances = 0;
    bool remake_instances = false;
    char** then_command = nullptr; // a program and its arguments, ending with nullptr
    const char* pipe_path = server_pipe_path;
    const char* owner = nullptr;
    const char* extra_grants[grant_limit] = {};
    bool grant_full_rights[grant_limit] = {};
    int grant_count = 0;
};

settings chosen;

const char usage[] =
    "usage: kzr2-stand-in [--close | --close-after-reply | --silent | --no-read | --long | --long-size N |\n"
    "                      --zero | --empty | --twice]\n"
    "                     [--unasked N [--unasked-size BYTES]] [--delay MS] [--no-mutex | --service-mutex]\n"
    "                     [--owner SID] [--grant SID | --grant-all SID] [--byte] [--instances N [--remake]]\n"
    "                     [--pipe PATH] [--then PROGRAM [ARG...]]\n"
    "  Serves the connections of its own user and of root; run as root, those of every\n"
    "  user (Linux; on Windows the pipe's descriptor decides).\n"
    "  (default)    answer each request with \"echo: \" and the request text\n"
    "  --close      close the connection instead of answering\n"
    "  --close-after-reply  answer, wait until the client has taken the answer, and close\n"
    "               the connection, as a server that serves one request per connection does\n"
    "  --silent     take requests and never answer\n"
    "  --no-read    accept connections and never take a request off the pipe, as a\n"
    "               server that hangs does: the client's write or flush waits\n"
    "  --long       answer with 700 bytes: the echo, then dots, ending in \"TAIL\"\n"
    "  --long-size N  as --long, with N bytes (4 to 4096)\n"
    "  --zero       answer with the echo, a zero byte, then \"hidden\"\n"
    "  --empty      answer with an empty message (on a byte-type pipe: nothing at all)\n"
    "  --twice      answer with the echo and then \"unasked\", both sent before the request\n"
    "               is taken off the pipe\n"
    "  --unasked N  after each answer, once the client has taken it, send N (1 to 1000)\n"
    "               unasked messages of 300 bytes (\"unasked 1\", ..., then dots) and log it\n"
    "  --unasked-size BYTES  make each of them BYTES long (1 to 8388608, as much of the\n"
    "               label as fits); a long one outlasts a client's bound on what it\n"
    "               drops, as a flood does\n"
    "  --delay MS   wait MS milliseconds before each answer\n"
    "  --no-mutex   serve the pipe without holding \"Global\\KZR-2 Server\"\n"
    "  --service-mutex  (Windows) hold the mutex as a service does: its descriptor grants\n"
    "               access to LocalSystem alone, so that a standard user cannot open it\n"
    "  --owner SID  (Windows) make the pipe with this owner: a SID such as S-1-5-21-...,\n"
    "               SY (LocalSystem), BA (Administrators), LS (LocalService), NS\n"
    "               (NetworkService); \"none\" for this descriptor with no owner set in it;\n"
    "               \"default\" for the system's default descriptor\n"
    "  --grant SID  (Windows) also grant GENERIC_READ | GENERIC_WRITE on the pipe to SID (WD:\n"
    "               Everyone, say), which lets it make instances of the pipe; up to 12 times\n"
    "  --grant-all SID  (Windows) as --grant, with GENERIC_ALL\n"
    "  --byte       (Windows) make a byte-type pipe instead of a message-type one\n"
    "  --instances N  (Windows) let the pipe have at most N instances, so that a client\n"
    "               finds it busy while N connections are open; an instance whose\n"
    "               connection ends waits for the next client\n"
    "  --remake     (Windows) close an instance whose connection ends and make a new one, as\n"
    "               some servers do: with all N connected, the pipe is gone until then\n"
    "  --pipe PATH  serve PATH (\\\\.\\pipe\\NAME) in place of \\\\.\\pipe\\KZR-2, as a server\n"
    "               that serves a name of its own does\n"
    "  --then PROGRAM [ARG...]  once serving and holding the mutex, run PROGRAM with the\n"
    "               rest of the line as its arguments, and end with it, with its exit code\n";

// The flags that take no value.
struct flag {
    const char* name;
    void (*apply)();
};

const flag flags[] = {
    {"--close", [] { chosen.mode = behaviour::close; }},
    {"--close-after-reply", [] { chosen.mode = behaviour::close_after_reply; }},
    {"--silent", [] { chosen.mode = behaviour::silent; }},
    {"--no-read", [] { chosen.mode = behaviour::no_read; }},
    {"--long", [] { chosen.mode = behaviour::long_reply; }},
    {"--zero", [] { chosen.mode = behaviour::zero_inside; }},
    {"--empty", [] { chosen.mode = behaviour::empty; }},
    {"--twice", [] { chosen.mode = behaviour::twice; }},
    {"--no-mutex", [] { chosen.hold_mutex = false; }},
    {"--service-mutex", [] { chosen.system_only_mutex = true; }},
    {"--remake", [] { chosen.remake_instances = true; }},
    {"--byte", [] { chosen.byte_type = true; }},
};

// The options that take the next argument as their value. Each gives false
// where the value is out of range.

bool set_instances(const char* count)
{
    chosen.instances = std::atoi(count);
    return chosen.instances > 0;
}

bool add_grant(const char* sid, bool all_rights)
{
    if (chosen.grant_count == grant_limit) {
        return false;
    }
    chosen.grant_full_rights[chosen.grant_count] = all_rights;
    chosen.extra_grants[chosen.grant_count++] = sid;
    return true;
}

bool add_read_write_grant(const char* sid) { return add_grant(sid, false); }

bool add_full_grant(const char* sid) { return add_grant(sid, true); }

bool set_pipe_path(const char* path)
{
    chosen.pipe_path = path;
    return true;
}

bool set_owner(const char* sid)
{
    chosen.owner = sid;
    return true;
}

bool set_delay(const char* ms)
{
    chosen.delay_ms = std::atoi(ms);
    return true;
}

bool set_long_size(const char* bytes)
{
    const int size = std::atoi(bytes);
    chosen.mode = behaviour::long_reply;
    chosen.long_length = static_cast<std::size_t>(size);
    return size >= 4 && size <= 4096;
}

bool set_unasked_count(const char* count)
{
    chosen.unasked_count = std::atoi(count);
    return chosen.unasked_count >= 1 && chosen.unasked_count <= unasked_count_limit;
}

bool set_unasked_size(const char* bytes)
{
    const long size = std::atol(bytes);
    chosen.unasked_size = static_cast<std::size_t>(size);
    return size >= 1 && size <= static_cast<long>(unasked_size_limit);
}

struct option {
    const char* name;
    bool (*apply)(const char* value);
};

const option options[] = {
    {"--instances", set_instances},
    {"--grant", add_read_write_grant},
    {"--grant-all", add_full_grant},
    {"--pipe", set_pipe_path},
    {"--owner", set_owner},
    {"--delay", set_delay},
    {"--long-size", set_long_size},
    {"--unasked", set_unasked_count},
    {"--unasked-size", set_unasked_size},
};

// Applies the flag called name; false where no flag has that name.
bool apply_flag(const char* name)
{
    for (const flag& candidate : flags) {
        if (std::strcmp(candidate.name, name) == 0) {
            candidate.apply();
            return true;
        }
    }
    return false;
}

// False where name is no option or value is out of its range.
bool apply_option(const char* name, const char* value)
{
    for (const option& candidate : options) {
        if (std::strcmp(candidate.name, name) == 0) {
            return candidate.apply(value);
        }
    }
    return false;
}

// Fills chosen from the command line; false where an argument is unknown,
// lacks its value or has one out of range.
bool parse_arguments(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--then") == 0 && i + 1 < argc) {
            chosen.then_command = argv + i + 1; // argv ends with nullptr
            return true;
        }
        if (apply_flag(argv[i])) {
            continue;
        }
        if (i + 1 == argc || !apply_option(argv[i], argv[i + 1])) {
            return false;
        }
        ++i;
    }
    return true;
}

// One line per event on standard output, so that a watcher can tell how
// many connections were made and what each request held.
std::mutex log_lock;

void log_request(const char* request, std::size_t length)
{
    const std::lock_guard<std::mutex> hold(log_lock);
    std::printf("kzr2-stand-in: request of %zu bytes: \"", length);
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(request[i]);
        if (byte < 0x20 || byte >= 0x7f || byte == '"' || byte == '\\') {
            std::printf("\\x%02x", byte);
        } else {
            std::putchar(byte);
        }
    }
    std::printf("\"\n");
    std::fflush(stdout);
}

void log_line(const char* text)
{
    const std::lock_guard<std::mutex> hold(log_lock);
    std::printf("kzr2-stand-in: %s\n", text);
    std::fflush(stdout);
}

// --unasked: sends the unasked messages once the client has taken the
// answer (a byte-type pipe would join them to it otherwise), so that they
// wait in the pipe for its next request. The log line after them tells a
// test that they are there; ones longer than the default are announced
// before they go, as a write too long for the pipe's buffer lasts until the
// client has read it all.
bool send_unasked(pipe_handle connection)
{
    // Static: it may be megabytes long, and a client has one connection.
    static char unasked[unasked_size_limit] = {};
    pipe_flush(connection, -1);
    if (chosen.unasked_size > 300) {
        char sending[96] = {};
        std::snprintf(sending, sizeof sending, "sending %d unasked messages of %zu bytes",
                      chosen.unasked_count, chosen.unasked_size);
        log_line(sending);
    }
    for (int n = 1; n <= chosen.unasked_count; ++n) {
        // As much of the label as fits, then dots: no zero byte in the message.
        char label[32] = {};
        const int labelled = std::snprintf(label, sizeof label, "unasked %d", n);
        std::memset(unasked, '.', chosen.unasked_size);
        std::memcpy(unasked, label, std::min(static_cast<std::size_t>(labelled), chosen.unasked_size));
        if (pipe_write(connection, unasked, chosen.unasked_size, -1) != pipe_io_result::ok) {
            return false;
        }
    }
    char sent[64] = {};
    std::snprintf(sent, sizeof sent, "sent %d unasked messages", chosen.unasked_count);
    log_line(sent);
    return true;
}

// A request of the connection and the answer made to it.
struct exchange {
    char request[4096];
    std::size_t request_length;
    char reply[4096];
};

// --twice: sends the echo and "unasked" while the request is still in the
// pipe, so that the client, whose flush waits until the request is taken,
// finds both together. False when the connection has ended.
bool answer_before_taking(pipe_handle connection, exchange* current)
{
    const char unasked[] = "unasked";
    if (!pipe_peek(connection, current->request, sizeof current->request, &current->request_length)) {
        return false;
    }
    const std::size_t echo_length = make_reply(reply_shape::echo, current->request, current->request_length,
                                               current->reply, sizeof current->reply);
    if (pipe_write(connection, current->reply, echo_length, -1) != pipe_io_result::ok ||
        pipe_write(connection, unasked, sizeof unasked - 1, -1) != pipe_io_result::ok) {
        // A client that left once it had its reply sent this request all the same.
        log_request(current->request, current->request_length);
        return false;
    }
    return true;
}

// Builds the answer that the chosen behaviour gives to the request; gives
// its length.
std::size_t make_answer(exchange* current)
{
    if (chosen.mode == behaviour::empty) {
        return 0;
    }
    if (chosen.mode == behaviour::long_reply) {
        return make_long_reply(current->request, current->request_length, current->reply,
                               sizeof current->reply, chosen.long_length);
    }
    const reply_shape shape =
        chosen.mode == behaviour::zero_inside ? reply_shape::zero_inside : reply_shape::echo;
    return make_reply(shape, current->request, current->request_length, current->reply,
                      sizeof current->reply);
}

// Takes requests off the connection and answers each as chosen, until the
// client leaves, a write fails or the behaviour ends the connection.
void serve_requests(pipe_handle connection)
{
    exchange current{};
    for (;;) {
        if (chosen.mode == behaviour::twice && !answer_before_taking(connection, &current)) {
            return;
        }
        if (pipe_read(connection, current.request, sizeof current.request, &current.request_length, -1) !=
            pipe_io_result::ok) {
            return;
        }
        log_request(current.request, current.request_length);
        if (chosen.mode == behaviour::close) {
            return;
        }
        if (chosen.mode == behaviour::silent || chosen.mode == behaviour::twice) {
            continue;
        }
        if (chosen.delay_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(chosen.delay_ms));
        }
        if (pipe_write(connection, current.reply, make_answer(&current), -1) != pipe_io_result::ok ||
            (chosen.unasked_count > 0 && !send_unasked(connection))) {
            return;
        }
        if (chosen.mode == behaviour::close_after_reply) {
            pipe_flush(connection, -1);
            return;
        }
    }
}

// Serves one connection, on a thread of its own, between the log lines of
// its opening and its end.
void serve_connection(pipe_handle listener, pipe_handle connection)
{
    log_line("connection opened");
    if (chosen.mode == behaviour::no_read) {
        // Holds the connection, unread, for as long as the stand-in runs.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    serve_requests(connection);
    // Once this line is out, every request of the connection has been logged.
    log_line("connection closed");
    if (chosen.remake_instances) {
        pipe_close(connection);
    } else {
        pipe_end_connection(listener, connection);
    }
}

// Gives later pipe_listen calls the form of pipe that the flags ask for;
// false, having said why, where this platform cannot make it.
bool shape_pipe()
{
    if (chosen.owner != nullptr &&
        !pipe_set_owner(std::strcmp(chosen.owner, "default") == 0 ? nullptr : chosen.owner)) {
        std::fprintf(stderr, "kzr2-stand-in: cannot make the pipe with the owner %s here\n", chosen.owner);
        return false;
    }
    for (int i = 0; i < chosen.grant_count; ++i) {
        if (!pipe_set_extra_grant(chosen.extra_grants[i], chosen.grant_full_rights[i])) {
            std::fprintf(stderr, "kzr2-stand-in: cannot grant %s access to the pipe here\n",
                         chosen.extra_grants[i]);
            return false;
        }
    }
    if (chosen.byte_type && !pipe_set_byte_type(true)) {
        std::fprintf(stderr, "kzr2-stand-in: cannot make a byte-type pipe here\n");
        return false;
    }
    if (chosen.instances > 0 && !pipe_set_instance_limit(chosen.instances)) {
        std::fprintf(stderr, "kzr2-stand-in: cannot limit the pipe's instances here\n");
        return false;
    }
    return true;
}

// Serves the pipe and, unless --no-mutex, holds the server's mutex; gives
// the listener, or invalid_pipe_handle, having said why, where either is
// another's.
pipe_handle claim_server()
{
    const pipe_handle listener = pipe_listen(chosen.pipe_path);
    if (listener == invalid_pipe_handle) {
        std::fprintf(stderr, "kzr2-stand-in: cannot serve %s (is a server running already?)\n",
                     chosen.pipe_path);
        return invalid_pipe_handle;
    }
    if (chosen.hold_mutex &&
        (chosen.system_only_mutex ? mutex_create_system_only(server_mutex_name)
                                  : mutex_create(server_mutex_name)) == null_mutex_handle) {
        std::fprintf(stderr, "kzr2-stand-in: cannot hold the mutex %s\n", server_mutex_name);
        return invalid_pipe_handle;
    }
    return listener;
}

// Runs the program of --then beside the serving; once it ends, so does this
// process, connections and all, with its exit code.
void run_then_program()
{
    std::thread([] {
        const int code = run_program(chosen.then_command);
        if (code < 0) {
            std::fprintf(stderr, "kzr2-stand-in: cannot run %s\n", chosen.then_command[0]);
        }
        std::fflush(stdout);
        std::_Exit(code < 0 ? 127 : code);
    }).detach();
}

// The thread that serves one connection, and whether it has ended: a flag
// that the thread holds too, so that it outlives the entry.
struct serving_thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
};

// Accepts connections and serves each on a thread of its own, until one
// cannot be accepted. The threads are joined, not detached: under wine a
// detached thread of the MinGW runtime that ends while the next one starts
// can take the new one with it, which then never runs, and its connection
// waits unread. Those that have ended are joined at the next accept.
void serve_connections(pipe_handle listener)
{
    std::list<serving_thread> serving;
    for (;;) {
        const pipe_handle connection = pipe_accept(listener);
        if (connection == invalid_pipe_handle) {
            // The process ends with them.
            for (serving_thread& each : serving) {
                each.thread.detach();
            }
            return;
        }
        for (auto each = serving.begin(); each != serving.end();) {
            if (*each->ended) {
                each->thread.join();
                each = serving.erase(each);
            } else {
                ++each;
            }
        }
        auto ended = std::make_shared<std::atomic<bool>>(false);
        serving.push_back({std::thread([listener, connection, ended] {
                               serve_connection(listener, connection);
                               *ended = true;
                           }),
                           ended});
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (!parse_arguments(argc, argv)) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (!shape_pipe()) {
        return 2;
    }
    const pipe_handle listener = claim_server();
    if (listener == invalid_pipe_handle) {
        return 1;
    }
    char ready[320] = {};
    std::snprintf(ready, sizeof ready, "serving %s", chosen.pipe_path);
    log_line(ready);
    if (chosen.then_command != nullptr) {
        // Only now, so that a client finds the server there from its first look.
        run_then_program();
    }
    serve_connections(listener);
    std::fprintf(stderr, "kzr2-stand-in: cannot accept connections\n");
    return 1;
}
