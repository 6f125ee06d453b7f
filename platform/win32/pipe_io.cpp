// The exchange over a pipe on Windows.
//
// Every pipe handle, either end, is opened for overlapped I/O, because a
// synchronous ReadFile or WriteFile cannot be bounded in time: each
// operation waits on an event of its own for as long as it may, and one that
// runs out of time is cancelled and waited for before the call returns, so
// that nothing can land in the caller's buffer afterwards. A flush, which
// has no overlapped form, is cancelled by a watchdog (pipe_flush).
#include "platform/pipe.h"

#include "platform/win32/internal.h"

#include <cstddef>

namespace {

enum class io_outcome { done, more_data, failed, timed_out };

// Why this thread's last pipe operation failed, for pipe_last_failure.
thread_local DWORD last_pipe_error = ERROR_SUCCESS;

// What is left of a wait that ends at deadline; INFINITE when the caller
// gave a negative time-out.
DWORD time_left(int timeout_ms, ULONGLONG deadline)
{
    if (timeout_ms < 0) {
        return INFINITE;
    }
    const ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

// Completes an overlapped ReadFile or WriteFile whose start returned
// started. Past wait_ms the operation is cancelled; it is waited for all the
// same, so that the OVERLAPPED and the buffer are free again on return.
io_outcome finish_io(HANDLE pipe, OVERLAPPED* overlapped, BOOL started, DWORD* transferred, DWORD wait_ms)
{
    *transferred = 0;
    bool cancelled = false;
    if (!started) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
            last_pipe_error = error;
            return io_outcome::failed; // nothing was queued, so nothing to wait for
        }
        if (error == ERROR_IO_PENDING && WaitForSingleObject(overlapped->hEvent, wait_ms) != WAIT_OBJECT_0) {
            cancelled = CancelIoEx(pipe, overlapped) != FALSE;
        }
    }
    if (GetOverlappedResult(pipe, overlapped, transferred, TRUE)) {
        return io_outcome::done; // includes a read that finished just before its cancel
    }
    const DWORD error = GetLastError();
    if (error == ERROR_MORE_DATA) {
        return io_outcome::more_data;
    }
    last_pipe_error = error;
    return cancelled && error == ERROR_OPERATION_ABORTED ? io_outcome::timed_out : io_outcome::failed;
}

// Reads the next part of a message into buffer: done when the message ended
// within size bytes, more_data when some of it is still to come.
io_outcome read_part(HANDLE pipe, char* buffer, DWORD size, DWORD* count, DWORD wait_ms)
{
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        return io_outcome::failed;
    }
    const BOOL started = ReadFile(pipe, buffer, size, nullptr, &overlapped);
    const io_outcome outcome = finish_io(pipe, &overlapped, started, count, wait_ms);
    CloseHandle(overlapped.hEvent);
    return outcome;
}

} // namespace

// A write waits while the peer's buffer has no room for it: past its time it
// is cancelled like a read.
pipe_io_result pipe_write(pipe_handle pipe, const char* bytes, std::size_t count, int timeout_ms)
{
    if (count > MAXDWORD) {
        last_pipe_error = ERROR_INVALID_PARAMETER;
        return pipe_io_result::failed;
    }
    const HANDLE handle = to_handle(pipe);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        last_pipe_error = GetLastError();
        return pipe_io_result::failed;
    }
    // In message mode a write of zero bytes still sends a message, an empty one.
    const BOOL started = WriteFile(handle, bytes, static_cast<DWORD>(count), nullptr, &overlapped);
    DWORD written = 0;
    const io_outcome outcome = finish_io(handle, &overlapped, started, &written,
                                         timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    CloseHandle(overlapped.hEvent);
    if (outcome == io_outcome::timed_out) {
        return pipe_io_result::timed_out;
    }
    if (outcome == io_outcome::done && written != count) {
        last_pipe_error = ERROR_MORE_DATA; // a part of the message only
    }
    return outcome == io_outcome::done && written == count ? pipe_io_result::ok : pipe_io_result::failed;
}

namespace {

// While a flush has not returned, a cancel that finds nothing (the flush
// had not reached the pipe yet) is made again after this long.
constexpr DWORD flush_cancel_retry_ms = 10;

// What the watchdog of one bounded flush shares with it.
struct flush_watch {
    HANDLE pipe;
    HANDLE returned; // set once FlushFileBuffers has returned
    DWORD wait_ms;
    bool cancelled; // read only once the watchdog has ended
};

DWORD WINAPI watch_flush(void* context)
{
    auto* watch = static_cast<flush_watch*>(context);
    if (WaitForSingleObject(watch->returned, watch->wait_ms) != WAIT_TIMEOUT) {
        return 0;
    }
    watch->cancelled = true;
    do {
        CancelIoEx(watch->pipe, nullptr);
    } while (WaitForSingleObject(watch->returned, flush_cancel_retry_ms) == WAIT_TIMEOUT);
    return 0;
}

} // namespace

// FlushFileBuffers takes no time-out and waits, even on a handle opened for
// overlapped I/O, until the peer has read everything written: a server that
// takes no request off the pipe would hold it for good. It runs on the
// calling thread while a watchdog thread waits out the time and then
// cancels every I/O on the handle (CancelIoEx with no OVERLAPPED, which
// Windows documents to reach the requests of every thread of the process,
// and which wine carries out on a pending flush too); the flush then fails
// with ERROR_OPERATION_ABORTED. The caller makes no other I/O on the handle
// until this returns (the link holds pipe_lock), so nothing else is
// cancelled.
pipe_io_result pipe_flush(pipe_handle pipe, int timeout_ms)
{
    const HANDLE handle = to_handle(pipe);
    if (timeout_ms < 0) {
        if (FlushFileBuffers(handle)) {
            return pipe_io_result::ok;
        }
        last_pipe_error = GetLastError();
        return pipe_io_result::failed;
    }
    flush_watch watch{handle, CreateEventA(nullptr, TRUE, FALSE, nullptr), static_cast<DWORD>(timeout_ms),
                      false};
    if (watch.returned == nullptr) {
        last_pipe_error = GetLastError();
        return pipe_io_result::failed;
    }
    // Without its watchdog the flush is not made: it could not be bounded,
    // and the read that follows has its own bound all the same.
    const HANDLE watchdog =
        CreateThread(nullptr, 64 * 1024, watch_flush, &watch, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (watchdog == nullptr) {
        last_pipe_error = GetLastError();
        CloseHandle(watch.returned);
        return pipe_io_result::failed;
    }
    const BOOL flushed = FlushFileBuffers(handle);
    const DWORD error = flushed ? ERROR_SUCCESS : GetLastError();
    SetEvent(watch.returned);
    WaitForSingleObject(watchdog, INFINITE);
    CloseHandle(watchdog);
    CloseHandle(watch.returned);
    if (flushed) {
        return pipe_io_result::ok;
    }
    last_pipe_error = error;
    return watch.cancelled && error == ERROR_OPERATION_ABORTED ? pipe_io_result::timed_out
                                                               : pipe_io_result::failed;
}

// A Windows server turns users away with its pipe's descriptor, before any
// connection: a closed connection tells nothing about whom it serves.
pipe_failure pipe_last_failure(bool /*opened_now*/)
{
    pipe_failure failure{};
    failure.error = last_pipe_error;
    return failure;
}

bool pipe_carries_empty_messages(pipe_handle pipe)
{
    DWORD flags = 0;
    return GetNamedPipeInfo(to_handle(pipe), &flags, nullptr, nullptr, nullptr) &&
           (flags & PIPE_TYPE_MESSAGE) != 0;
}

pipe_io_result pipe_read(pipe_handle pipe, char* buffer, std::size_t limit, std::size_t* count,
                         int timeout_ms)
{
    *count = 0;
    const HANDLE handle = to_handle(pipe);
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms > 0 ? timeout_ms : 0);
    const DWORD size = limit < MAXDWORD ? static_cast<DWORD>(limit) : MAXDWORD;
    DWORD got = 0;
    io_outcome outcome = read_part(handle, buffer, size, &got, time_left(timeout_ms, deadline));
    if (outcome == io_outcome::failed || outcome == io_outcome::timed_out) {
        return outcome == io_outcome::failed ? pipe_io_result::failed : pipe_io_result::timed_out;
    }
    *count = got;
    // The rest of a longer message is taken and dropped here, so that it can
    // never be read as the next reply.
    char discard[512] = {};
    while (outcome == io_outcome::more_data) {
        outcome = read_part(handle, discard, sizeof discard, &got, time_left(timeout_ms, deadline));
    }
    switch (outcome) {
    case io_outcome::done: return pipe_io_result::ok;
    case io_outcome::timed_out: return pipe_io_result::timed_out;
    default: return pipe_io_result::failed;
    }
}

// A read that may not wait: one that finishes at once had a message, or a
// part of one, waiting; one that would wait is cancelled, and nothing was
// waiting. A broken pipe is left for the next read to report. Each read
// counts toward the bound, so that neither a stream of messages nor one
// long message (or a byte-type pipe that is never empty) holds the drain.
bool pipe_discard_pending(pipe_handle pipe)
{
    const HANDLE handle = to_handle(pipe);
    const ULONGLONG deadline = GetTickCount64() + discard_limit_ms;
    char discard[4096] = {};
    for (int reads = 0;; ++reads) {
        DWORD got = 0;
        const io_outcome outcome = read_part(handle, discard, sizeof discard, &got, 0);
        if (outcome != io_outcome::done && outcome != io_outcome::more_data) {
            return true;
        }
        if (reads >= discard_limit_messages || GetTickCount64() >= deadline) {
            return false;
        }
    }
}

void pipe_close(pipe_handle pipe)
{
    if (pipe == invalid_pipe_handle) {
        return;
    }
    CloseHandle(to_handle(pipe));
}
