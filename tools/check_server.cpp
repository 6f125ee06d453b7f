// kzr2-check-server: checks a running KZR-2 Server against the contract
// that the client relies on (docs/server-contract.md), as a user who will
// run the client. One line per check: "ok", "FAIL" or "note", what was
// seen, and for a failure the fix and where the contract says so. Exits 0
// when nothing failed, 1 when something did, 2 on a usage error.
//
// It sends nothing unless asked: --send TEXT makes one exchange the way the
// client makes it, and shows the reply, its length and time, and whether a
// second, unasked message followed.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

const char server_pipe_path[] = "\\\\.\\pipe\\KZR-2";
const char server_mutex_name[] = "Global\\KZR-2 Server";
const char contract_document[] = "server-contract.md";

// The client's own bounds: a request text of at most 255 bytes (the page
// takes no more), a reply of at most 511, 30 s for it to come.
constexpr std::size_t request_limit = 255;
constexpr std::size_t reply_limit = 511;
constexpr int reply_timeout_ms = 30000;
// How long to wait for a message that nobody asked for.
constexpr int unasked_wait_ms = 200;

const char usage[] = "usage: kzr2-check-server [--send TEXT]\n"
                     "  Checks the running KZR-2 Server against the contract that kzr2-client relies on\n"
                     "  (server-contract.md). Run it as a user who runs the client. It sends nothing.\n"
                     "  --send TEXT  also make one exchange as the client does: send TEXT (at most 255\n"
                     "               bytes) and show the reply, its length and time, and whether a\n"
                     "               second, unasked message followed\n"
                     "Exit status: 0 when no check failed, 1 when one did, 2 on a usage error.\n";

int failures = 0;

// A finding's text is ours, with the text of others in it (account names,
// the system's messages) escaped where it was put in, by the rule that the
// client's console lines follow (escape_outside_text). Should a byte that
// no terminal may get slip through all the same, it is written as that
// rule writes it.
void write_text(const char* text)
{
    for (const char* c = text; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte > 0x7e) {
            std::printf("\\x%02x", byte);
        } else {
            std::putchar(byte);
        }
    }
}

// The bytes of a message from the server, escaped, in quotes.
void write_quoted(const char* bytes, std::size_t count)
{
    char shown[reply_limit * 4 + 1] = {};
    escape_outside_text(bytes, count, shown, sizeof shown);
    std::printf("\"%s\"", shown);
}

// "ok   NAME: SEEN" or "FAIL NAME: SEEN; fix: FIX (see "SECTION" in server-contract.md)".
void print_finding(check_verdict verdict, const char* name, const char* seen, const char* fix,
                   const char* section)
{
    const char* word = verdict == check_verdict::ok     ? "ok  "
                       : verdict == check_verdict::fail ? "FAIL"
                                                        : "note";
    std::printf("%s ", word);
    write_text(name);
    std::printf(": ");
    write_text(seen);
    if (verdict == check_verdict::fail) {
        ++failures;
        if (fix != nullptr) {
            std::printf("; fix: ");
            write_text(fix);
        }
        if (section != nullptr) {
            std::printf(" (see \"");
            write_text(section);
            std::printf("\" in %s)", contract_document);
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

const char exchange_section[] = "The exchange";

// One exchange as the client's link makes it: open, drop what waits unread,
// one write, flush, one read of at most 511 bytes within 30 s. Then a short
// wait for a message that nobody asked for.
void send_once(const char* text)
{
    pipe_refusal why{};
    const pipe_handle pipe = pipe_connect(server_pipe_path, &why);
    if (pipe == invalid_pipe_handle) {
        char seen[640] = {};
        std::snprintf(seen, sizeof seen, "\"Pipe connection failed.\": %s", why.detail);
        print_finding(check_verdict::fail, "send", seen, "see the checks above", exchange_section);
        return;
    }
    pipe_discard_pending(pipe);
    const auto started = std::chrono::steady_clock::now();
    if (pipe_write(pipe, text, std::strlen(text), -1) != pipe_io_result::ok) {
        pipe_close(pipe);
        print_finding(check_verdict::fail, "send",
                      "\"Write to pipe failed.\": the request could not be written",
                      "take each request as one message while the connection is open", exchange_section);
        return;
    }
    pipe_flush(pipe, -1);
    char reply[reply_limit + 1] = {};
    std::size_t count = 0;
    const pipe_io_result result = pipe_read(pipe, reply, reply_limit, &count, reply_timeout_ms);
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
            .count();
    if (result != pipe_io_result::ok) {
        pipe_close(pipe);
        const bool timed_out = result == pipe_io_result::timed_out;
        char seen[160] = {};
        std::snprintf(seen, sizeof seen, "%s after %.1f ms",
                      timed_out
                          ? "\"Read from pipe timed out.\": no reply within 30 s"
                          : "\"Read from pipe failed.\": the server closed the connection without a reply",
                      static_cast<double>(took) / 1000.0);
        print_finding(check_verdict::fail, "send", seen, "answer each request with one reply, within 30 s",
                      exchange_section);
        return;
    }
    std::printf("ok   send: reply of %zu bytes in %.1f ms: ", count, static_cast<double>(took) / 1000.0);
    write_quoted(reply, count);
    std::printf("\n");
    if (count == reply_limit) {
        std::printf(
            "note send: the reply fills the 511 bytes that the client takes; the rest of a longer one is "
            "dropped\n");
    }
    std::fflush(stdout);

    char extra[reply_limit + 1] = {};
    std::size_t extra_count = 0;
    switch (pipe_read(pipe, extra, reply_limit, &extra_count, unasked_wait_ms)) {
    case pipe_io_result::timed_out: {
        char seen[96] = {};
        std::snprintf(seen, sizeof seen, "nothing followed the reply within %d ms", unasked_wait_ms);
        print_finding(check_verdict::ok, "second message", seen, nullptr, nullptr);
        break;
    }
    case pipe_io_result::ok: {
        std::printf("FAIL second message: %zu more bytes followed, unasked: ", extra_count);
        write_quoted(extra, extra_count);
        std::printf("; fix: send one reply per request (the client drops the rest before its next request) "
                    "(see \"%s\" in %s)\n",
                    exchange_section, contract_document);
        ++failures;
        break;
    }
    case pipe_io_result::failed:
        print_finding(
            check_verdict::fail, "second message",
            "the server closed the connection after its reply; the client's next submission would show "
            "\"Write to pipe failed.\" or \"Read from pipe failed.\"",
            "keep the connection open for the client's next request", exchange_section);
        break;
    }
    pipe_close(pipe);
}

} // namespace

int main(int argc, char** argv)
{
    const char* text = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 && argc == 2) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--send") == 0 && i + 1 < argc && text == nullptr) {
            text = argv[++i];
            continue;
        }
        std::fputs(usage, stderr);
        return 2;
    }
    if (text != nullptr && std::strlen(text) > request_limit) {
        std::fprintf(stderr, "kzr2-check-server: the text has %zu bytes; the client sends at most %zu\n",
                     std::strlen(text), request_limit);
        return 2;
    }
    check_server(server_pipe_path, server_mutex_name, print_finding);
    if (text != nullptr) {
        send_once(text);
    } else {
        print_finding(check_verdict::note, "send", "nothing was sent (--send TEXT makes one exchange)",
                      nullptr, nullptr);
    }
    if (failures > 0) {
        std::fprintf(stderr, "kzr2-check-server: %d check%s failed; see %s\n", failures,
                     failures == 1 ? "" : "s", contract_document);
        return 1;
    }
    return 0;
}
