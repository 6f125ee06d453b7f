-- For wrk: a GET of the page, or, when KZR2_BENCH_POST_BODY is set, a form
-- submission with that body. done() prints one line that bench/run reads.
-- wrk counts a status above 399 as an error; anything else is a success.
local body = os.getenv("KZR2_BENCH_POST_BODY")
if body then
  wrk.method = "POST"
  wrk.body = body
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
end

function done(summary, latency, requests)
  local errors = summary.errors
  io.write(string.format(
    "requests=%d seconds=%.3f rate=%.1f p50_us=%d p99_us=%d bytes_per_response=%.1f " ..
    "status_errors=%d read_errors=%d connect_errors=%d write_errors=%d timeouts=%d\n",
    summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99),
    summary.requests > 0 and summary.bytes / summary.requests or 0,
    errors.status, errors.read, errors.connect, errors.write, errors.timeout))
end
