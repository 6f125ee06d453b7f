// kzr2-stand-in: plays the KZR-2 Server for trying and testing the client.
// It serves the server's pipe and holds the server's mutex while it runs,
// and answers each request text with "echo: " and the text. Like a KZR-2
// Server it serves its own user and root, or, run as root, every user. Flags
// make it misbehave in the ways the client must survive. It runs until
// killed, or with --then until that program ends, and logs each connection
// and request on standard output.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    char** then = nullptr; // a program and its arguments, ending with nullptr
    const char* pipe_path = server_pipe_path;
    const char* owner = nullptr;
    const char* extra_grants[grant_limit] = {};
    bool grant_all[grant_limit] = {};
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

bool parse_arguments(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* flag = argv[i];
        if (std::strcmp(flag, "--close") == 0) {
            chosen.mode = behaviour::close;
        } else if (std::strcmp(flag, "--close-after-reply") == 0) {
            chosen.mode = behaviour::close_after_reply;
        } else if (std::strcmp(flag, "--silent") == 0) {
            chosen.mode = behaviour::silent;
        } else if (std::strcmp(flag, "--no-read") == 0) {
            chosen.mode = behaviour::no_read;
        } else if (std::strcmp(flag, "--long") == 0) {
            chosen.mode = behaviour::long_reply;
        } else if (std::strcmp(flag, "--zero") == 0) {
            chosen.mode = behaviour::zero_inside;
        } else if (std::strcmp(flag, "--empty") == 0) {
            chosen.mode = behaviour::empty;
        } else if (std::strcmp(flag, "--twice") == 0) {
            chosen.mode = behaviour::twice;
        } else if (std::strcmp(flag, "--no-mutex") == 0) {
            chosen.hold_mutex = false;
        } else if (std::strcmp(flag, "--service-mutex") == 0) {
            chosen.system_only_mutex = true;
        } else if (std::strcmp(flag, "--remake") == 0) {
            chosen.remake_instances = true;
        } else if (std::strcmp(flag, "--byte") == 0) {
            chosen.byte_type = true;
        } else if (std::strcmp(flag, "--then") == 0 && i + 1 < argc) {
            chosen.then = argv + i + 1; // argv ends with nullptr
            return true;
        } else if (std::strcmp(flag, "--instances") == 0 && i + 1 < argc) {
            chosen.instances = std::atoi(argv[++i]);
            if (chosen.instances <= 0) {
                return false;
            }
        } else if ((std::strcmp(flag, "--grant") == 0 || std::strcmp(flag, "--grant-all") == 0) &&
                   i + 1 < argc && chosen.grant_count < grant_limit) {
            chosen.grant_all[chosen.grant_count] = std::strcmp(flag, "--grant-all") == 0;
            chosen.extra_grants[chosen.grant_count++] = argv[++i];
        } else if (std::strcmp(flag, "--pipe") == 0 && i + 1 < argc) {
            chosen.pipe_path = argv[++i];
        } else if (std::strcmp(flag, "--owner") == 0 && i + 1 < argc) {
            chosen.owner = argv[++i];
        } else if (std::strcmp(flag, "--delay") == 0 && i + 1 < argc) {
            chosen.delay_ms = std::atoi(argv[++i]);
        } else if (std::strcmp(flag, "--long-size") == 0 && i + 1 < argc) {
            const int size = std::atoi(argv[++i]);
            if (size < 4 || size > 4096) {
                return false;
            }
            chosen.mode = behaviour::long_reply;
            chosen.long_length = static_cast<std::size_t>(size);
        } else if (std::strcmp(flag, "--unasked") == 0 && i + 1 < argc) {
            chosen.unasked_count = std::atoi(argv[++i]);
            if (chosen.unasked_count < 1 || chosen.unasked_count > unasked_count_limit) {
                return false;
            }
        } else if (std::strcmp(flag, "--unasked-size") == 0 && i + 1 < argc) {
            const long size = std::atol(argv[++i]);
            if (size < 1 || size > static_cast<long>(unasked_size_limit)) {
                return false;
            }
            chosen.unasked_size = static_cast<std::size_t>(size);
        } else {
            return false;
        }
    }
    return true;
}

reply_shape shape_of(behaviour mode)
{
    switch (mode) {
    case behaviour::zero_inside: return reply_shape::zero_inside;
    default: return reply_shape::echo;
    }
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

// Sends the unasked messages of --unasked once the client has taken the
// answer (a byte-type pipe would join them to it otherwise), so that they
// wait in the pipe when the client's next request comes; the log line tells
// a test that they are there. A long one may not fit the pipe's buffer, and
// its write then lasts until the client has taken it all: the line before
// it says that it is on its way.
bool send_unasked(pipe_handle connection)
{
    // Static: it may be megabytes long, and only one connection sends at once.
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

void serve_connection(pipe_handle listener, pipe_handle connection)
{
    char request[4096] = {};
    char reply[4096] = {};
    log_line("connection opened");
    if (chosen.mode == behaviour::no_read) {
        // Holds the connection, unread, for as long as the stand-in runs.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    for (;;) {
        std::size_t length = 0;
        // Both answers go out while the request is still in the pipe, so the
        // client, whose flush waits until it is taken, finds them together.
        if (chosen.mode == behaviour::twice) {
            const char unasked[] = "unasked";
            if (!pipe_peek(connection, request, sizeof request, &length)) {
                break;
            }
            if (pipe_write(connection, reply,
                           make_reply(reply_shape::echo, request, length, reply, sizeof reply),
                           -1) != pipe_io_result::ok ||
                pipe_write(connection, unasked, sizeof unasked - 1, -1) != pipe_io_result::ok) {
                // A client that left once it had its reply sent this request
                // all the same.
                log_request(request, length);
                break;
            }
        }
        if (pipe_read(connection, request, sizeof request, &length, -1) != pipe_io_result::ok) {
            break;
        }
        log_request(request, length);
        if (chosen.mode == behaviour::close) {
            break;
        }
        if (chosen.mode == behaviour::silent || chosen.mode == behaviour::twice) {
            continue;
        }
        if (chosen.delay_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(chosen.delay_ms));
        }
        std::size_t reply_length = 0;
        if (chosen.mode == behaviour::long_reply) {
            reply_length = make_long_reply(request, length, reply, sizeof reply, chosen.long_length);
        } else if (chosen.mode != behaviour::empty) {
            reply_length = make_reply(shape_of(chosen.mode), request, length, reply, sizeof reply);
        }
        if (pipe_write(connection, reply, reply_length, -1) != pipe_io_result::ok ||
            (chosen.unasked_count > 0 && !send_unasked(connection))) {
            break;
        }
        if (chosen.mode == behaviour::close_after_reply) {
            pipe_flush(connection, -1);
            break;
        }
    }
    // Once this line is out, every request of the connection has been logged.
    log_line("connection closed");
    if (chosen.remake_instances) {
        pipe_close(connection);
    } else {
        pipe_end_connection(listener, connection);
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
    if (chosen.owner != nullptr &&
        !pipe_set_owner(std::strcmp(chosen.owner, "default") == 0 ? nullptr : chosen.owner)) {
        std::fprintf(stderr, "kzr2-stand-in: cannot make the pipe with the owner %s here\n", chosen.owner);
        return 2;
    }
    for (int i = 0; i < chosen.grant_count; ++i) {
        if (!pipe_set_extra_grant(chosen.extra_grants[i], chosen.grant_all[i])) {
            std::fprintf(stderr, "kzr2-stand-in: cannot grant %s access to the pipe here\n",
                         chosen.extra_grants[i]);
            return 2;
        }
    }
    if (chosen.byte_type && !pipe_set_byte_type(true)) {
        std::fprintf(stderr, "kzr2-stand-in: cannot make a byte-type pipe here\n");
        return 2;
    }
    if (chosen.instances > 0 && !pipe_set_instance_limit(chosen.instances)) {
        std::fprintf(stderr, "kzr2-stand-in: cannot limit the pipe's instances here\n");
        return 2;
    }
    const char* pipe_path = chosen.pipe_path;
    const pipe_handle listener = pipe_listen(pipe_path);
    if (listener == invalid_pipe_handle) {
        std::fprintf(stderr, "kzr2-stand-in: cannot serve %s (is a server running already?)\n", pipe_path);
        return 1;
    }
    if (chosen.hold_mutex &&
        (chosen.system_only_mutex ? mutex_create_system_only(server_mutex_name)
                                  : mutex_create(server_mutex_name)) == null_mutex_handle) {
        std::fprintf(stderr, "kzr2-stand-in: cannot hold the mutex %s\n", server_mutex_name);
        return 1;
    }
    char ready[320] = {};
    std::snprintf(ready, sizeof ready, "serving %s", pipe_path);
    log_line(ready);
    if (chosen.then != nullptr) {
        // The program starts only now, so that a client finds the server
        // there from its first look. The serving goes on beside it until it
        // ends; then this process ends at once, connections and all.
        std::thread([] {
            const int code = run_program(chosen.then);
            if (code < 0) {
                std::fprintf(stderr, "kzr2-stand-in: cannot run %s\n", chosen.then[0]);
            }
            std::fflush(stdout);
            std::_Exit(code < 0 ? 127 : code);
        }).detach();
    }
    for (;;) {
        const pipe_handle connection = pipe_accept(listener);
        if (connection == invalid_pipe_handle) {
            std::fprintf(stderr, "kzr2-stand-in: cannot accept connections\n");
            return 1;
        }
        std::thread(serve_connection, listener, connection).detach();
    }
}
