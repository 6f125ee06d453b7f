// kzr2-bench-load: drives a page server on the loopback address with a
// fixed number of connections at once, one request per connection, as a
// browser meets the client: its responses carry no length and end when the
// server closes. Each response is checked byte for byte against one taken
// alone before the run, which is saved so that two servers can be compared.
//
// usage: kzr2-bench-load PORT CONNECTIONS SECONDS RESPONSE_FILE [POST_BODY]
// Prints one line:
//   requests=N seconds=S rate=R p50_us=P p99_us=Q bytes=B status=CODE
//   non_2xx=N wrong=N failed=N timeouts=N
// Latency runs from connect() to the server's close. bytes is the size of
// the first response and status its code; non_2xx and wrong count the
// responses of the run that are no success or differ from the first; failed
// counts refused or reset connections.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int max_connections = 1024;
constexpr std::size_t sample_capacity = 1 << 22;
constexpr std::size_t reference_capacity = std::size_t{64} * 1024;
constexpr std::size_t request_capacity = 4096;
constexpr auto request_timeout = std::chrono::seconds(10);

enum class slot_state { idle, connecting, reading };

struct slot {
    int fd = -1;
    slot_state state = slot_state::idle;
    clock_type::time_point started{};
    std::size_t received = 0;
    bool differs = false;
    char status_line[16] = {};
};

struct tally {
    std::size_t requests = 0;
    std::size_t wrong = 0;
    std::size_t failed = 0;
    std::size_t timeouts = 0;
    std::size_t non_2xx = 0;
};

slot slots[max_connections] = {};
std::uint32_t samples[sample_capacity] = {}; // latencies in microseconds
char reference[reference_capacity] = {};
std::size_t reference_length = 0;
char request[request_capacity] = {};
std::size_t request_length = 0;
sockaddr_in target{};
int poller = -1;
tally counts;

void close_slot(slot& s)
{
    if (s.fd >= 0) {
        close(s.fd);
    }
    s = slot{};
}

// Has the poller report events on a slot's connection, tagged with its index.
void watch(const slot& s, int index, int operation, std::uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.u32 = static_cast<std::uint32_t>(index);
    epoll_ctl(poller, operation, s.fd, &event);
}

// Opens a new connection for a slot; a refusal counts as a failed request.
void start_request(slot& s, int index)
{
    s = slot{};
    s.started = clock_type::now();
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
        ++counts.failed;
        return;
    }
    const int on = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(s.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
        errno != EINPROGRESS) {
        ++counts.failed;
        close_slot(s);
        return;
    }
    s.state = slot_state::connecting;
    watch(s, index, EPOLL_CTL_ADD, EPOLLOUT);
}

// The request is small enough to go in one send on a fresh connection.
void send_request(slot& s, int index)
{
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0 ||
        send(s.fd, request, request_length, MSG_NOSIGNAL) != static_cast<ssize_t>(request_length)) {
        ++counts.failed;
        close_slot(s);
        return;
    }
    s.state = slot_state::reading;
    watch(s, index, EPOLL_CTL_MOD, EPOLLIN);
}

void finish_response(slot& s)
{
    const auto taken = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - s.started);
    if (s.received != reference_length) {
        s.differs = true;
    }
    const char ok_prefix[] = "HTTP/1.1 2";
    if (std::strncmp(s.status_line, ok_prefix, sizeof ok_prefix - 1) != 0) {
        ++counts.non_2xx;
    } else if (s.differs) {
        ++counts.wrong;
    }
    if (counts.requests < sample_capacity) {
        samples[counts.requests] = static_cast<std::uint32_t>(std::min<long long>(taken.count(), UINT32_MAX));
    }
    ++counts.requests;
    close_slot(s);
}

void read_response(slot& s)
{
    char buffer[16384] = {};
    for (;;) {
        const ssize_t got = recv(s.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            const auto length = static_cast<std::size_t>(got);
            if (s.received < sizeof s.status_line - 1) {
                const std::size_t take = std::min(length, sizeof s.status_line - 1 - s.received);
                std::memcpy(s.status_line + s.received, buffer, take);
            }
            if (s.received + length > reference_length ||
                std::memcmp(reference + s.received, buffer, length) != 0) {
                s.differs = true;
            }
            s.received += length;
            continue;
        }
        if (got == 0) {
            finish_response(s);
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        }
        if (errno != EINTR) {
            ++counts.failed;
            close_slot(s);
            return;
        }
    }
}

// One request on its own before the run, which also warms the server up:
// every response of the run must be this one again.
bool fetch_reference()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 ||
        send(fd, request, request_length, MSG_NOSIGNAL) != static_cast<ssize_t>(request_length)) {
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    for (;;) {
        if (reference_length == reference_capacity) {
            close(fd);
            return false;
        }
        const ssize_t got = recv(fd, reference + reference_length, reference_capacity - reference_length, 0);
        if (got > 0) {
            reference_length += static_cast<std::size_t>(got);
        } else if (got == 0) {
            close(fd);
            return reference_length > 0;
        } else if (errno != EINTR) {
            close(fd);
            return false;
        }
    }
}

bool build_request(const char* post_body, int port)
{
    int written = 0;
    if (post_body == nullptr) {
        written =
            std::snprintf(request, sizeof request, "GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", port);
    } else {
        written = std::snprintf(request, sizeof request,
                                "POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: %zu\r\n\r\n%s",
                                port, std::strlen(post_body), post_body);
    }
    if (written <= 0 || static_cast<std::size_t>(written) >= sizeof request) {
        return false;
    }
    request_length = static_cast<std::size_t>(written);
    return true;
}

double percentile(std::size_t taken, double fraction)
{
    if (taken == 0) {
        return 0.0;
    }
    return static_cast<double>(samples[static_cast<std::size_t>(fraction * static_cast<double>(taken - 1))]);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || argc > 6) {
        std::fputs("usage: kzr2-bench-load PORT CONNECTIONS SECONDS RESPONSE_FILE [POST_BODY]\n", stderr);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int connections = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    const char* response_file = argv[4];
    const char* post_body = argc == 6 ? argv[5] : nullptr;
    if (port <= 0 || port > 65535 || connections <= 0 || connections > max_connections || seconds <= 0.0 ||
        !build_request(post_body, port)) {
        std::fputs("kzr2-bench-load: bad arguments (see the usage in bench/load.cpp)\n", stderr);
        return 2;
    }
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    if (!fetch_reference()) {
        std::fprintf(stderr, "kzr2-bench-load: no response from 127.0.0.1:%d\n", port);
        return 1;
    }
    poller = epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0) {
        std::fputs("kzr2-bench-load: cannot create an epoll instance\n", stderr);
        return 1;
    }
    const auto start = clock_type::now();
    const auto end =
        start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < connections; ++i) {
        start_request(slots[i], i);
    }
    epoll_event events[max_connections] = {};
    auto now = start;
    while (now < end) {
        const int ready = epoll_wait(poller, events, connections, 10);
        for (int e = 0; e < ready; ++e) {
            const auto index = static_cast<int>(events[e].data.u32);
            slot& s = slots[index];
            if (s.state == slot_state::connecting) {
                send_request(s, index);
            } else if (s.state == slot_state::reading) {
                read_response(s);
            }
        }
        now = clock_type::now();
        for (int i = 0; i < connections && now < end; ++i) {
            if (slots[i].state != slot_state::idle && now - slots[i].started > request_timeout) {
                ++counts.timeouts;
                close_slot(slots[i]);
            }
            if (slots[i].state == slot_state::idle) {
                start_request(slots[i], i);
            }
        }
        // Refusals would spin without a pause: the server is not there.
        if (counts.requests == 0 && counts.failed > static_cast<std::size_t>(connections) * 100) {
            std::fputs("kzr2-bench-load: every connection is refused or reset\n", stderr);
            return 1;
        }
    }
    // Requests still under way at the end are not counted, as if never made.
    for (int i = 0; i < connections; ++i) {
        close_slot(slots[i]);
    }
    close(poller);

    const double elapsed = std::chrono::duration<double>(now - start).count();
    const std::size_t taken = std::min(counts.requests, sample_capacity);
    std::sort(samples, samples + taken);
    const int status = reference_length > 12 ? std::atoi(reference + 9) : 0;
    std::printf("requests=%zu seconds=%.3f rate=%.1f p50_us=%.0f p99_us=%.0f bytes=%zu status=%d non_2xx=%zu "
                "wrong=%zu failed=%zu timeouts=%zu\n",
                counts.requests, elapsed, static_cast<double>(counts.requests) / elapsed,
                percentile(taken, 0.50), percentile(taken, 0.99), reference_length, status, counts.non_2xx,
                counts.wrong, counts.failed, counts.timeouts);

    FILE* out = std::fopen(response_file, "wb");
    if (out == nullptr || std::fwrite(reference, 1, reference_length, out) != reference_length ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "kzr2-bench-load: cannot write %s\n", response_file);
        return 1;
    }
    return counts.requests > 0 ? 0 : 1;
}
