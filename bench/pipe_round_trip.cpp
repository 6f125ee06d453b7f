// kzr2-pipe-round-trip: times exchanges with the KZR-2 Server (or its
// stand-in) over one kept pipe connection, one after another, through the
// platform layer as the client makes them. This is the ceiling of the
// client's POST rate, since its exchanges are serialised on one connection.
// usage: kzr2-pipe-round-trip SECONDS [TEXT]
// Prints one line: exchanges=N seconds=S rate=R p50_us=P p99_us=Q
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/pipe.h"

namespace {

// Latencies in nanoseconds; exchanges past the last slot are counted but
// not timed one by one.
constexpr std::size_t sample_capacity = 1 << 21;
std::uint32_t samples[sample_capacity] = {};

double percentile_us(std::size_t taken, double fraction)
{
    const std::size_t index = static_cast<std::size_t>(fraction * static_cast<double>(taken - 1));
    return static_cast<double>(samples[index]) / 1000.0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3 || std::atof(argv[1]) <= 0.0) {
        std::fputs("usage: kzr2-pipe-round-trip SECONDS [TEXT]\n", stderr);
        return 2;
    }
    using clock = std::chrono::steady_clock;
    const auto run_time = std::chrono::duration<double>(std::atof(argv[1]));
    const char* text = argc == 3 ? argv[2] : "hello world";
    const std::size_t text_length = std::strlen(text);

    const pipe_handle pipe = pipe_connect("\\\\.\\pipe\\KZR-2", nullptr);
    if (pipe == invalid_pipe_handle) {
        std::fputs("kzr2-pipe-round-trip: cannot connect to the pipe \\\\.\\pipe\\KZR-2\n", stderr);
        return 1;
    }
    char reply[512] = {};
    std::size_t exchanges = 0;
    const auto start = clock::now();
    const auto end = start + std::chrono::duration_cast<clock::duration>(run_time);
    auto now = start;
    while (now < end) {
        std::size_t count = 0;
        if (pipe_write(pipe, text, text_length, 30000) != pipe_io_result::ok ||
            pipe_read(pipe, reply, sizeof reply - 1, &count, 30000) != pipe_io_result::ok) {
            std::fputs("kzr2-pipe-round-trip: the exchange failed\n", stderr);
            pipe_close(pipe);
            return 1;
        }
        const auto before = now;
        now = clock::now();
        if (exchanges < sample_capacity) {
            const auto taken = std::chrono::duration_cast<std::chrono::nanoseconds>(now - before).count();
            samples[exchanges] = static_cast<std::uint32_t>(std::min<long long>(taken, UINT32_MAX));
        }
        ++exchanges;
    }
    pipe_close(pipe);

    const double seconds = std::chrono::duration<double>(now - start).count();
    const std::size_t taken = std::min(exchanges, sample_capacity);
    std::sort(samples, samples + taken);
    std::printf("exchanges=%zu seconds=%.3f rate=%.1f p50_us=%.1f p99_us=%.1f\n", exchanges, seconds,
                static_cast<double>(exchanges) / seconds, percentile_us(taken, 0.50),
                percentile_us(taken, 0.99));
    return 0;
}
