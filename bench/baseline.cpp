// kzr2-bench-baseline: the least CivetWeb program that serves the client's
// page, as the floor that bench/run holds kzr2-client against. Same options
// and banner as the client; every path gets the page, and a POST does only
// what the design cannot do without: read the body, take the field, one
// exchange with the KZR-2 Server over one kept pipe connection under a
// lock, then the page. It leaves out escaping, the Host/Origin check and the
// mutexes, so bench/run posts text that escaping leaves unchanged.
//
// usage: kzr2-bench-baseline [--direct]
// With --direct the page is formatted into a buffer here and written with
// mg_write: the same bytes without the counting pass that mg_printf makes
// first, to show what a server of this page could gain by doing the same.
#include <cstdio>
#include <cstring>
#include <mutex>

#include <civetweb.h>

#include "platform/pipe.h"
#include "web/page_template.h"

namespace {

const char pipe_path[] = "\\\\.\\pipe\\KZR-2";
const char failed_text[] = "Exchange failed.";

std::mutex exchange_lock;
pipe_handle server_pipe = invalid_pipe_handle;
bool format_directly = false;

// One request and its reply; a failed exchange drops the connection so the
// next one starts afresh.
void exchange(const char* text, char* reply, std::size_t size)
{
    const std::lock_guard<std::mutex> hold(exchange_lock);
    if (server_pipe == invalid_pipe_handle) {
        server_pipe = pipe_connect(pipe_path, nullptr);
    }
    std::size_t count = 0;
    if (server_pipe != invalid_pipe_handle &&
        pipe_write(server_pipe, text, std::strlen(text), 30000) == pipe_io_result::ok &&
        pipe_read(server_pipe, reply, size - 1, &count, 30000) == pipe_io_result::ok) {
        reply[count] = '\0';
        return;
    }
    if (server_pipe != invalid_pipe_handle) {
        pipe_close(server_pipe);
        server_pipe = invalid_pipe_handle;
    }
    std::memcpy(reply, failed_text, sizeof failed_text);
}

int serve_page(mg_connection* connection, void* /*callback_data*/)
{
    char text[256] = {};
    char reply[512] = {};
    const mg_request_info* request = mg_get_request_info(connection);
    if (std::strcmp(request->request_method, "POST") == 0) {
        char body[1024] = {};
        const int count = mg_read(connection, body, sizeof body - 1);
        if (count > 0) {
            mg_get_var(body, static_cast<std::size_t>(count), "user_input", text, sizeof text);
        }
        exchange(text, reply, sizeof reply);
    }
    if (format_directly) {
        char page[sizeof page_template + sizeof text + sizeof reply] = {};
        const int length = std::snprintf(page, sizeof page, page_template, "user_input", text, reply);
        if (length > 0) {
            mg_write(connection, page, static_cast<std::size_t>(length));
        }
    } else {
        mg_printf(connection, page_template, "user_input", text, reply);
    }
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "--direct") != 0)) {
        std::fputs("usage: kzr2-bench-baseline [--direct]\n", stderr);
        return 2;
    }
    format_directly = argc == 2;
    const char* options[] = {"listening_ports", "127.0.0.1:49374", nullptr};
    mg_callbacks callbacks{};
    mg_context* server_context = mg_start(&callbacks, nullptr, options);
    if (server_context == nullptr) {
        std::fprintf(stderr, "kzr2-bench-baseline: cannot serve on 127.0.0.1:49374\n");
        return 1;
    }
    mg_set_request_handler(server_context, "/", serve_page, nullptr);
    std::printf("Server running on http://localhost:49374\nPress Enter to exit.\n");
    std::fflush(stdout);
    std::getchar();
    mg_stop(server_context);
    if (server_pipe != invalid_pipe_handle) {
        pipe_close(server_pipe);
    }
    return 0;
}
