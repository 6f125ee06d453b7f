"""The measuring part of bench/run: kzr2-client against the least CivetWeb
programs that serve the same page with the same options (bench/baseline.cpp,
and bench/baseline.c for what a program without C++ needs), on the loopback
address. Prints a table: page and submission rates and latencies by
concurrency, memory, threads, start and stop times, the pipe's own round
trip, and a profile of where the time goes. Every figure is the median of
several runs in which the programs take turns, so that their ratio holds on
a busy machine. It prints figures and asserts none.

usage: python3 bench/measure.py BUILD_DIR [--quick]
       python3 bench/measure.py BUILD_DIR --crowd-only [--quick]
       python3 bench/measure.py BUILD_DIR --exit-only [RUNS]

It serves port 49374, the pipe and the mutexes, so bench/run starts it inside
tools/isolated. --exit-only times Enter to exit of the client alone, at RUNS
(default 11) random idle moments, with the stand-in running; KZR2_CLIENT and
KZR2_STAND_IN (whole commands, as for the integration tests) measure another
build of them, such as the Windows one under wine. --crowd-only measures
only the rates with CROWD other loopback connections open.
"""
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

PORT = 49374
LEVELS = (1, 10, 50, 100)
HEADLINE = 10
POST_BODY = "user_input=hello+world"
# CivetWeb 1.15's listening thread polls in steps of 2 s; Enter is pressed
# at moments spread over more than one step.
IDLE_MOMENT = (0.5, 2.6)
# Other loopback connections open on the machine, both ends held, for the
# rates beside them: the client looks up every POST's connection.
CROWD = 10000

# Opens CROWD connections to a listener of its own on 127.0.0.1 and holds
# both ends, the accepting ones in this process and the connecting ones in
# a child (each within the file limit); prints "open N" and holds them
# until its standard input ends.
CROWD_HOLDER = r"""
import os, resource, socket, sys
count = int(sys.argv[1])
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4096)
address = listener.getsockname()
child = os.fork()
if child == 0:
    listener.close()
    ends = [socket.create_connection(address) for _ in range(count)]
    sys.stdin.read()
    os._exit(0)
accepted = [listener.accept()[0] for _ in range(count)]
print("open %d" % len(accepted), flush=True)
sys.stdin.read()
os.kill(child, 9)
os.waitpid(child, 0)
"""


class BenchError(Exception):
    """A figure that cannot be measured: bench/run stops with this message."""


def setup_harness(build):
    """The integration tests' process helpers, aimed at this build."""
    os.environ.setdefault("KZR2_BIN", str(build))
    sys.path.insert(0, str(ROOT / "tests" / "integration"))
    import harness
    return harness


# ---------------------------------------------------------------------------
# Figures: values by key and run, and what the table makes of them.

results = {}


def record(key, run, value):
    results.setdefault(key, {})[run] = float(value)


def values(key):
    return list(results.get(key, {}).values())


def median(key):
    v = values(key)
    return statistics.median(v) if v else None


def run_ratios(a, b):
    """Per run, the figure under key a divided by that under key b."""
    x, y = results.get(a, {}), results.get(b, {})
    return [x[r] / y[r] for r in x if r in y and y[r] > 0]


def ratio(a, b):
    v = run_ratios(a, b)
    return statistics.median(v) if v else None


def ratio_range(a, b):
    v = run_ratios(a, b)
    return f"{min(v):.2f}-{max(v):.2f}" if v else "-"


def best_ratio(a, b, higher_is_better):
    """The best run of a against the best run of b: noise only ever makes a
    run worse, so the best runs are the least disturbed ones."""
    x, y = values(a), values(b)
    if not x or not y:
        return "-"
    pick = max if higher_is_better else min
    return f"{pick(x) / pick(y):.3f}" if pick(y) > 0 else "-"


def say(text=""):
    print(text.rstrip())


def fmt(value, form):
    return "-" if value is None else form % value


def scaled(value, scale):
    return None if value is None else value / scale


# ---------------------------------------------------------------------------
# Processes.

def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise BenchError(f"no {field} in /proc/{pid}/status")


def cpu_ns(pid):
    """CPU time in nanoseconds that all threads of a process have had so far."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int(task.joinpath("schedstat").read_text().split()[0])
        except (OSError, IndexError, ValueError):
            pass
    return total


def fields(line):
    """The name=value words of a tool's one line of figures."""
    return dict(word.split("=", 1) for word in line.split() if "=" in word)


class Bench:
    def __init__(self, build, quick, harness):
        self.build = build
        self.harness = harness
        self.runs, self.seconds = (3, 1.0) if quick else (7, 2.0)
        self.mode = "quick: 3 runs of 1 s" if quick else "7 runs of 2 s"
        self.client = [str(build / "kzr2-client")]
        self.programs = {
            "client": self.client,
            "baseline": [str(build / "bench" / "kzr2-bench-baseline")],
            "baseline_c": [str(build / "bench" / "kzr2-bench-baseline-c")],
            "direct": [str(build / "bench" / "kzr2-bench-baseline"), "--direct"],
            "again": [str(build / "bench" / "kzr2-bench-baseline")],
        }
        self.load = str(build / "bench" / "kzr2-bench-load")
        self.round_trip = str(build / "bench" / "kzr2-pipe-round-trip")
        self.stand_in_command = [str(build / "kzr2-stand-in")]
        for program in [p[0] for p in self.programs.values()] + [self.load, self.round_trip,
                                                                 self.stand_in_command[0]]:
            if not os.access(program, os.X_OK):
                raise BenchError(f"{program} is missing; run bench/run, not bench/measure.py alone")
        self.work = Path(tempfile.mkdtemp(prefix="kzr2-bench."))
        self.server = None
        self.stand_in = None
        self.profiles = {}
        self.syscalls = {}
        self.wrk_lines = {}
        self.load_figures = {}

    def close(self):
        if self.server is not None:
            self.server.kill()
        if self.stand_in is not None:
            self.stand_in.terminate()
            self.stand_in.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    # The stand-in logs every request: its output goes to a file, not to a
    # reader in this process, which would take CPU from the programs measured.
    def start_stand_in(self):
        log = open(self.work / "stand_in.out", "wb")
        self.stand_in = subprocess.Popen(self.stand_in_command, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT)
        log.close()
        for _ in range(100):
            if b"serving" in (self.work / "stand_in.out").read_bytes():
                return
            time.sleep(0.05)
        raise BenchError(f"kzr2-stand-in did not start: {(self.work / 'stand_in.out').read_text()}")

    def start_server(self, command, limit=10.0):
        """Starts a server and waits for its banner; gives the seconds from
        launch to "Press Enter to exit."."""
        started = time.monotonic()
        self.server = self.harness.Process(command)
        try:
            self.server.wait_for(self.harness.BANNER[1], timeout=limit)
        except AssertionError as error:
            raise BenchError(f"{' '.join(command)} printed no banner within {limit} s: {error}") from None
        return time.monotonic() - started

    def stop_server_enter(self):
        """Ends the server as a person does, with Enter; gives the seconds to its exit."""
        started = time.monotonic()
        self.server.proc.stdin.write(b"\n")
        self.server.proc.stdin.flush()
        code = self.server.proc.wait()
        taken = time.monotonic() - started
        self.server.kill()
        self.server = None
        if code != 0:
            raise BenchError(f"the server exited with code {code} after Enter")
        return taken

    def stop_server_kill(self):
        """Ends the server at once, where its stop is not what is measured."""
        self.server.kill()
        self.server = None

    def run_load(self, connections, seconds, response, body=None):
        command = [self.load, str(PORT), str(connections), str(seconds), str(response)]
        if body:
            command.append(body)
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            raise BenchError(f"the load tool failed: {done.stdout}{done.stderr}")
        return fields(done.stdout)

    def order(self, run, names=("baseline", "client")):
        """The programs in turn, the first one changing from run to run."""
        shift = run % len(names)
        return list(names[shift:] + names[:shift])

    # -----------------------------------------------------------------------
    # A person's use: start, idle memory and threads, Enter at a random idle
    # moment.

    def measure_use(self):
        moments = random.Random()
        for run in range(1, self.runs + 1):
            for name in self.order(run, ("baseline", "client", "baseline_c")):
                record(f"start.{name}", run, self.start_server(self.programs[name]) * 1e6)
                time.sleep(IDLE_MOMENT[0])
                pid = self.server.proc.pid
                record(f"idle_rss.{name}", run, proc_status(pid, "VmRSS"))
                # The anonymous part moves little from run to run; the rest,
                # the file pages that the kernel maps, varies with the page
                # cache.
                record(f"idle_anon.{name}", run, proc_status(pid, "RssAnon"))
                record(f"idle_threads.{name}", run, proc_status(pid, "Threads"))
                time.sleep(moments.uniform(0, IDLE_MOMENT[1] - IDLE_MOMENT[0]))
                record(f"exit.{name}", run, self.stop_server_enter() * 1e6)

    # -----------------------------------------------------------------------
    # Load by concurrency, one connection per request.

    def measure_load(self, name, method, connections, run, prefix=""):
        body = POST_BODY if method == "POST" else None
        self.start_server(self.programs[name])
        pid = self.server.proc.pid
        sample = {}
        sampler = None
        if connections == 50:
            def take_sample():
                time.sleep(self.seconds / 2)
                sample["rss"] = proc_status(pid, "VmRSS")
                sample["threads"] = proc_status(pid, "Threads")
            sampler = threading.Thread(target=take_sample)
            sampler.start()
        before = cpu_ns(pid)
        out = self.run_load(connections, self.seconds, self.work / f"response.{name}.{method}", body)
        after = cpu_ns(pid)
        key = f"{prefix}{method}.{connections}.{name}"
        requests = int(out["requests"])
        record(f"{key}.cpu", run, (after - before) / (requests + 1) / 1000)
        record(f"{key}.rate", run, out["rate"])
        record(f"{key}.p50", run, out["p50_us"])
        record(f"{key}.p99", run, out["p99_us"])
        record(f"{key}.errors", run, sum(int(out[k]) for k in ("non_2xx", "wrong", "failed", "timeouts")))
        if out["status"] != "200":
            raise BenchError(f"{name} answered a {method} with status {out['status']}")
        if sampler is not None:
            sampler.join()
            record(f"{key}.hwm", run, proc_status(pid, "VmHWM"))
            record(f"{key}.rss", run, sample["rss"])
            record(f"{key}.threads", run, sample["threads"])
        self.stop_server_kill()

    def measure_loads(self):
        for run in range(1, self.runs + 1):
            for method in ("GET", "POST"):
                for connections in LEVELS:
                    for name in self.order(run):
                        self.measure_load(name, method, connections, run)
                    # The baseline against itself shows how far the machine's
                    # noise alone moves a ratio.
                    if connections == HEADLINE:
                        self.measure_load("again", method, connections, run)
                    if method == "GET" and connections == HEADLINE:
                        self.measure_load("direct", "GET", connections, run)

    # -----------------------------------------------------------------------
    # The pipe alone: one connection, one exchange after another.

    def pipe_once(self, prefix, run, pinned):
        command = [self.round_trip, str(self.seconds)]
        if pinned:
            command = ["taskset", "-c", "0"] + command
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            raise BenchError(f"kzr2-pipe-round-trip failed: {done.stderr.strip()}")
        out = fields(done.stdout)
        record(f"{prefix}.rate", run, out["rate"])
        record(f"{prefix}.p50", run, out["p50_us"])
        record(f"{prefix}.p99", run, out["p99_us"])

    def measure_pipe(self):
        every_cpu = os.sched_getaffinity(self.stand_in.pid)
        for run in range(1, self.runs + 1):
            self.pipe_once("pipe", run, pinned=False)
            # Both ends on one CPU: the exchange without waking the other CPU.
            # The stand-in's connection threads take its main thread's affinity.
            os.sched_setaffinity(self.stand_in.pid, {0})
            try:
                self.pipe_once("pipe1", run, pinned=True)
            finally:
                os.sched_setaffinity(self.stand_in.pid, every_cpu)

    # -----------------------------------------------------------------------
    # Where the time goes: instructions per request by function, for each
    # program and method, at one connection, over a window without start or
    # stop.

    @staticmethod
    def perf_counts():
        if shutil.which("perf") is None:
            return False
        done = subprocess.run(["perf", "stat", "-x,", "-e", "instructions", "true"], capture_output=True,
                              text=True)
        return done.returncode == 0 and re.match(r"^[0-9]+,", done.stderr) is not None

    def choose_profiler(self):
        chosen = os.environ.get("KZR2_BENCH_PROFILER", "")
        if chosen.startswith("perf:"):
            return "perf", chosen[len("perf:"):]
        if self.perf_counts():
            return "perf", "instructions"
        if shutil.which("valgrind") is not None:
            return "callgrind", None
        return "none", None

    @staticmethod
    def callgrind_self_costs(dump, requests):
        """Self cost per function and request; cost lines right after
        calls= are the callee's inclusive cost and belong to it."""
        costs = {}
        ob = fn = ""
        after_call = False
        with open(dump, errors="replace") as lines:
            for line in lines:
                if line.startswith("ob="):
                    ob = line[3:].strip().rsplit("/", 1)[-1]
                elif line.startswith("fn="):
                    fn = line[3:].strip()
                    if fn.startswith("0x"):
                        fn = f"{ob}+{fn}"
                    after_call = False
                elif line.startswith("calls="):
                    after_call = True
                elif line[:1] in "0123456789+-" and line.strip():
                    if after_call:
                        after_call = False
                    else:
                        costs[fn] = costs.get(fn, 0) + int(line.split()[-1])
        total = sum(costs.values()) / requests
        return {f: c / requests for f, c in costs.items()}, total

    def profile_one(self, name, method, profiler, event):
        body = POST_BODY if method == "POST" else None
        command = self.programs[name]
        if profiler == "callgrind":
            pattern = self.work / f"cg.{name}.{method}.%p"
            self.start_server(["valgrind", "--tool=callgrind", "--compress-strings=no", "--compress-pos=no",
                               f"--callgrind-out-file={pattern}"] + command, limit=120)
            pid = self.server.proc.pid
            self.run_load(1, 1, self.work / "warm", body)  # fills caches and lazy bindings
            if subprocess.run(["callgrind_control", "-z", str(pid)], capture_output=True).returncode != 0:
                raise BenchError(f"callgrind_control cannot reach {command[0]}")
            out = self.run_load(1, self.seconds, self.work / "profiled", body)
            if subprocess.run(["callgrind_control", "-d", str(pid)], capture_output=True).returncode != 0:
                raise BenchError(f"callgrind_control cannot dump {command[0]}")
            self.stop_server_kill()
            dump = self.work / f"cg.{name}.{method}.{pid}.1"
            if not dump.exists():
                raise BenchError(f"callgrind wrote no dump for {name} {method}")
            costs, total = self.callgrind_self_costs(dump, int(out["requests"]) + 1)
        else:
            self.start_server(command)
            pid = self.server.proc.pid
            self.run_load(1, 1, self.work / "warm", body)
            data = self.work / "perf.data"
            recorder = subprocess.Popen(["perf", "record", "-q", "-e", event, "-p", str(pid), "-o", str(data)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3)
            out = self.run_load(1, self.seconds, self.work / "profiled", body)
            recorder.send_signal(signal.SIGINT)
            recorder.wait()
            self.stop_server_kill()
            requests = max(int(out["requests"]), 1)
            report = subprocess.run(["perf", "report", "-i", str(data), "--stdio"], capture_output=True,
                                    text=True).stdout
            match = re.search(r"Event count[^:]*:\s*([0-9]+)", report)
            count = int(match.group(1)) if match else 0
            report = subprocess.run(["perf", "report", "-i", str(data), "--stdio", "--no-children", "--sort",
                                     "dso,symbol"], capture_output=True, text=True).stdout
            costs = {}
            for line in report.splitlines():
                match = re.match(r"^\s*([0-9.]+)%\s+(\S+)\s+\S+\s+(.*?)\s*$", line)
                if match:
                    what = f"{match.group(2)} {match.group(3)}"
                    costs[what] = float(match.group(1)) / 100 * count / requests
            total = count / requests
        self.profiles[(name, method)] = (costs, total)

    # Syscalls per request of the client, over a window of load at one
    # connection: what a POST adds to a GET at the system's boundary.
    def syscalls_one(self, method):
        body = POST_BODY if method == "POST" else None
        self.start_server(self.client)
        self.run_load(1, 1, self.work / "warm", body)
        summary = self.work / f"strace.{method}"
        summary.unlink(missing_ok=True)
        errors = open(self.work / "strace.err", "wb")
        tracer = subprocess.Popen(["strace", "-f", "-c", "-o", str(summary), "-p", str(self.server.proc.pid)],
                                  stdout=subprocess.DEVNULL, stderr=errors)
        errors.close()
        for _ in range(100):
            if b"attached" in (self.work / "strace.err").read_bytes():
                break
            time.sleep(0.05)
        out = self.run_load(1, self.seconds, self.work / "traced", body)
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
        self.stop_server_kill()
        text = summary.read_text() if summary.exists() else ""
        if "total" not in text:
            return False
        requests = max(int(out["requests"]), 1)
        calls = {}
        for line in text.splitlines():
            words = line.split()
            if len(words) >= 5 and re.match(r"^[0-9.]+$", words[0]) and words[-1] != "total":
                calls[words[-1]] = int(words[3]) / requests
        self.syscalls[method] = calls
        return True

    # wrk's view, once per program and method: a check on the load tool, and
    # of what wrk makes of responses that end with the connection.
    @staticmethod
    def passive_opens():
        with open("/proc/net/snmp") as snmp:
            for line in snmp:
                words = line.split()
                if words[0] == "Tcp:" and words[1].isdigit():
                    return int(words[6])
        return 0

    def wrk_one(self, name, method):
        self.start_server(self.programs[name])
        before = self.passive_opens()
        environment = dict(os.environ)
        if method == "POST":
            environment["KZR2_BENCH_POST_BODY"] = POST_BODY
        done = subprocess.run(["wrk", "-t1", f"-c{HEADLINE}", f"-d{self.seconds:g}s", "-s",
                               str(ROOT / "bench" / "wrk.lua"), f"http://127.0.0.1:{PORT}/"],
                              capture_output=True, text=True, env=environment)
        after = self.passive_opens()
        self.stop_server_kill()
        lines = done.stdout.strip().splitlines()
        out = fields(lines[-1]) if lines else {}
        if "requests" not in out:
            return
        requests = int(out["requests"])
        self.wrk_lines[f"{name}.{method}"] = "%-8s %-4s %9.0f %7d %7d %10.0f %8d %8d %12.2f" % (
            name, method, float(out["rate"]), int(out["p50_us"]), int(out["p99_us"]),
            float(out["bytes_per_response"]), int(out["status_errors"]), int(out["read_errors"]),
            (after - before) / requests if requests else 0)

    # -----------------------------------------------------------------------
    # Beside CROWD other loopback connections.

    def measure_crowd(self):
        holder = subprocess.Popen([sys.executable, "-c", CROWD_HOLDER, str(CROWD)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            opened = holder.stdout.readline().strip()
            if opened != f"open {CROWD}":
                raise BenchError(f"the {CROWD} other connections could not be opened ({opened!r})")
            for run in range(1, self.runs + 1):
                for method in ("GET", "POST"):
                    for name in self.order(run, ("baseline_c", "client", "baseline")):
                        self.measure_load(name, method, HEADLINE, run, prefix="crowd.")
        finally:
            holder.stdin.close()
            holder.wait()

    def measure_crowd_only(self):
        self.begin = time.monotonic()
        self.start_stand_in()
        for run in range(1, self.runs + 1):
            for method in ("GET", "POST"):
                for name in self.order(run, ("baseline_c", "client", "baseline")):
                    self.measure_load(name, method, HEADLINE, run)
        self.measure_crowd()
        self.stand_in.terminate()
        self.stand_in.wait()
        self.stand_in = None
        self.took = time.monotonic() - self.begin

    # -----------------------------------------------------------------------

    def measure(self):
        self.begin = time.monotonic()
        self.load_start = os.getloadavg()
        self.start_stand_in()
        self.measure_use()
        self.measure_loads()
        self.measure_crowd()
        response = {n: {m: self.work / f"response.{n}.{m}" for m in ("GET", "POST")}
                    for n in ("client", "baseline")}
        self.identical = {m: response["client"][m].read_bytes() == response["baseline"][m].read_bytes()
                          for m in ("GET", "POST")}
        self.bytes = {m: response["client"][m].stat().st_size for m in ("GET", "POST")}
        self.measure_pipe()
        self.profiler, event = self.choose_profiler()
        if self.profiler != "none":
            for method in ("GET", "POST"):
                for name in ("baseline", "client"):
                    self.profile_one(name, method, self.profiler, event)
            self.profile_one("direct", "GET", self.profiler, event)
        self.traced = None
        if shutil.which("strace") is not None:
            # strace now and then ends without a summary; one more try covers that.
            self.traced = all(self.syscalls_one(m) or self.syscalls_one(m) for m in ("GET", "POST"))
        if shutil.which("wrk") is not None:
            for method in ("GET", "POST"):
                for name in ("baseline", "client"):
                    self.wrk_one(name, method)
        self.stand_in.terminate()
        self.stand_in.wait()
        self.stand_in = None
        self.load_end = os.getloadavg()
        self.took = time.monotonic() - self.begin

    # -----------------------------------------------------------------------
    # The table.

    def print_table(self):
        cpu_model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                          if line.startswith("model name")), "unknown CPU")
        memory_kb = next(int(line.split()[1]) for line in open("/proc/meminfo") if line.startswith("MemTotal"))
        average = lambda a: ", ".join(f"{x:.2f}" for x in a)  # noqa: E731
        say()
        say(f"kzr2-client against a minimal CivetWeb program (bench/baseline.cpp; bench/baseline.c for a person's")
        say(f"use), all on 127.0.0.1:{PORT}")
        say(f"machine:  {os.cpu_count()} x {cpu_model}, {memory_kb / 1048576:.0f} GiB")
        say(f"load:     load average at start {average(self.load_start)}, at end {average(self.load_end)}")
        say(f"method:   {self.mode} per figure; the programs alternate run by run, each run on a fresh server;")
        say("          figures are medians over the runs; ratio = median over the runs of client / baseline.")
        say("          Load: kzr2-bench-load, one request per connection (CivetWeb's keep-alive is off),")
        say("          latency from connect() to the server's close, every response checked byte for byte.")
        say()
        line = "  %-40s %9s %9s %7s %11s %7s   %s"
        say(line % ("figure", "baseline", "client", "ratio", "range", "best", "goal"))

        def goal(value, op, bound, unit=""):
            if value is None:
                return "not measured"
            met = value >= bound if op == ">=" else value <= bound
            return f"{op} {bound}{unit} {'met' if met else 'NOT MET'}"

        def row(label, b, c, form, op="", bound=None, scale=1, higher_is_better=False):
            r = ratio(c, b)
            say(line % (label, fmt(scaled(median(b), scale), form), fmt(scaled(median(c), scale), form),
                          fmt(r, "%.3f"), ratio_range(c, b), best_ratio(c, b, higher_is_better),
                          goal(r, op, bound) if op else ""))

        h = HEADLINE
        row(f"GET rate, {h} conns (req/s)", f"GET.{h}.baseline.rate", f"GET.{h}.client.rate", "%.0f", ">=", 0.95,
            higher_is_better=True)
        row(f"GET latency p50, {h} conns (us)", f"GET.{h}.baseline.p50", f"GET.{h}.client.p50", "%.0f")
        row(f"GET latency p99, {h} conns (us)", f"GET.{h}.baseline.p99", f"GET.{h}.client.p99", "%.0f")
        row(f"POST rate, {h} conns (req/s)", f"POST.{h}.baseline.rate", f"POST.{h}.client.rate", "%.0f", ">=",
            0.95, higher_is_better=True)
        row(f"POST latency p50, {h} conns (us)", f"POST.{h}.baseline.p50", f"POST.{h}.client.p50", "%.0f")
        row(f"POST latency p99, {h} conns (us)", f"POST.{h}.baseline.p99", f"POST.{h}.client.p99", "%.0f")
        row(f"GET rate, {h} conns, baseline twice (*)", f"GET.{h}.baseline.rate", f"GET.{h}.again.rate", "%.0f",
            higher_is_better=True)
        row(f"POST rate, {h} conns, baseline twice (*)", f"POST.{h}.baseline.rate", f"POST.{h}.again.rate",
            "%.0f", higher_is_better=True)
        row(f"server CPU per GET, {h} conns (us)", f"GET.{h}.baseline.cpu", f"GET.{h}.client.cpu", "%.1f")
        row(f"server CPU per POST, {h} conns (us)", f"POST.{h}.baseline.cpu", f"POST.{h}.client.cpu", "%.1f")
        row("resident memory idle (VmRSS kB)", "idle_rss.baseline", "idle_rss.client", "%.0f")
        row("resident memory idle, C baseline (kB)", "idle_rss.baseline_c", "idle_rss.client", "%.0f", "<=",
            1.1)
        row("resident memory, 50 GET conns (kB)", "GET.50.baseline.rss", "GET.50.client.rss", "%.0f")
        row("peak resident, 50 GET conns (VmHWM kB)", "GET.50.baseline.hwm", "GET.50.client.hwm", "%.0f")
        row("peak resident, 50 POST conns (VmHWM kB)", "POST.50.baseline.hwm", "POST.50.client.hwm", "%.0f")
        row("threads idle", "idle_threads.baseline", "idle_threads.client", "%.0f")
        row("threads, 50 GET conns", "GET.50.baseline.threads", "GET.50.client.threads", "%.0f")
        row("start to banner (ms)", "start.baseline", "start.client", "%.1f", scale=1000)
        # Enter to exit against absolute bounds: the baseline's is the
        # library's own stop, which the client does not share.
        exits = {n: values(f"exit.{n}") for n in ("baseline", "client", "baseline_c")}
        worst = {n: (max(v) / 1000 if v else None) for n, v in exits.items()}
        exit_median = {n: scaled(median(f"exit.{n}"), 1000) for n in exits}
        say(line % ("Enter to exit, idle, median (ms)", fmt(exit_median["baseline"], "%.1f"),
                      fmt(exit_median["client"], "%.1f"), "", "", "",
                      goal(exit_median["client"], "<=", 100, " ms")))
        say(line % ("Enter to exit, idle, worst (ms)", fmt(worst["baseline"], "%.1f"),
                      fmt(worst["client"], "%.1f"), "", "", "", goal(worst["client"], "<=", 250, " ms")))
        say("  (*) the baseline run a second time in the client's place: how far the machine's noise alone")
        say("      moves a ratio. range = the smallest and largest of the per-run ratios; best = the client's best")
        say("      run against the baseline's best run (highest rate, lowest time or memory).")
        say()
        say("  A person's use against both baselines (medians; Enter pressed at a random moment 0.5 to 2.6 s")
        say("  after the banner, so that it meets every point of CivetWeb's 2 s poll):")
        use = "    %-36s %12s %14s %10s"
        say(use % ("", "C baseline", "C++ baseline", "client"))
        for label, key, form, scale in (("resident memory idle (VmRSS kB)", "idle_rss", "%.0f", 1),
                                        ("  of which anonymous (RssAnon kB)", "idle_anon", "%.0f", 1),
                                        ("threads idle", "idle_threads", "%.0f", 1),
                                        ("start to banner (ms)", "start", "%.1f", 1000),
                                        ("Enter to exit, median (ms)", "exit", "%.1f", 1000)):
            say(use % (label, *(fmt(scaled(median(f"{key}.{n}"), scale), form)
                                  for n in ("baseline_c", "baseline", "client"))))
        spread = {n: (f"{min(v) / 1000:.1f}-{max(v) / 1000:.1f}" if v else "-") for n, v in exits.items()}
        say(use % ("Enter to exit, best-worst (ms)", spread["baseline_c"], spread["baseline"], spread["client"]))
        say()
        self.print_concurrency()
        self.print_crowd()
        self.print_pipe()
        self.print_profile()
        self.print_syscalls()
        self.print_wrk()
        say()
        say(f"  Took {self.took:.0f} s to measure.")

    def print_concurrency(self):
        say("  By concurrency (rate in req/s; ratio with the range of the per-run ratios; latency p50/p99 in us;")
        say("  server CPU per request in us; errors = non-2xx + wrong bytes + failed + timed out, over all runs):")
        line = "  %-4s %5s %8s %8s %17s %12s %12s %11s %6s"
        say(line % ("", "conns", "baseline", "client", "ratio (range)", "base p50/p99", "client p50/p99",
                      "CPU us b/c", "errors"))
        for method in ("GET", "POST"):
            for connections in LEVELS:
                k = f"{method}.{connections}"
                r = ratio(f"{k}.client.rate", f"{k}.baseline.rate")
                flag = "*" if r is not None and r < 0.95 else " "
                errors = sum(values(f"{k}.baseline.errors")) + sum(values(f"{k}.client.errors"))
                say(line % (
                    method, connections, fmt(median(f"{k}.baseline.rate"), "%.0f"),
                    fmt(median(f"{k}.client.rate"), "%.0f"),
                    f"{fmt(r, '%.3f')}{flag}({ratio_range(f'{k}.client.rate', f'{k}.baseline.rate')})",
                    f"{fmt(median(f'{k}.baseline.p50'), '%.0f')}/{fmt(median(f'{k}.baseline.p99'), '%.0f')}",
                    f"{fmt(median(f'{k}.client.p50'), '%.0f')}/{fmt(median(f'{k}.client.p99'), '%.0f')}",
                    f"{fmt(median(f'{k}.baseline.cpu'), '%.1f')}/{fmt(median(f'{k}.client.cpu'), '%.1f')}",
                    f"{errors:.0f}"))
        say("  (* below 0.95 of the baseline)")
        say("  The baseline with --direct (its page formatted with snprintf into a buffer and written with")
        say("  mg_write in place of mg_printf; the same bytes), against the plain baseline:")
        k = f"GET.{HEADLINE}"
        say("  %-4s %5s %8s %8s %17s %12s %12s %11s" % (
            "GET", HEADLINE, "", fmt(median(f"{k}.direct.rate"), "%.0f"),
            f"{fmt(ratio(f'{k}.direct.rate', f'{k}.baseline.rate'), '%.3f')} "
            f"({ratio_range(f'{k}.direct.rate', f'{k}.baseline.rate')})", "",
            f"{fmt(median(f'{k}.direct.p50'), '%.0f')}/{fmt(median(f'{k}.direct.p99'), '%.0f')}",
            f"{fmt(median(f'{k}.baseline.cpu'), '%.1f')}/{fmt(median(f'{k}.direct.cpu'), '%.1f')}"))
        yes = {True: "yes", False: "no"}
        say(f"  Response bytes identical to the baseline's: GET {yes[self.identical['GET']]} "
              f"({self.bytes['GET']} bytes), POST {yes[self.identical['POST']]} "
              f"({self.bytes['POST']} bytes, body {POST_BODY}).")

    def print_crowd(self):
        say()
        say(f"  Beside {CROWD} other loopback connections, both ends open ({HEADLINE} conns; rate in req/s, ratio")
        say("  to the C baseline with the range of the per-run ratios; the rates without them in brackets):")
        line = "  %-4s %-12s %9s %9s %20s %12s"
        say(line % ("", "program", "rate", "(without)", "ratio to C (range)", "p50/p99 us"))
        for method in ("GET", "POST"):
            for name in ("baseline_c", "baseline", "client"):
                k = f"crowd.{method}.{HEADLINE}"
                r = ratio(f"{k}.{name}.rate", f"{k}.baseline_c.rate")
                say(line % (method, name, fmt(median(f"{k}.{name}.rate"), "%.0f"),
                              f"({fmt(median(f'{method}.{HEADLINE}.{name}.rate'), '%.0f')})",
                              f"{fmt(r, '%.3f')} ({ratio_range(f'{k}.{name}.rate', f'{k}.baseline_c.rate')})",
                              f"{fmt(median(f'{k}.{name}.p50'), '%.0f')}/{fmt(median(f'{k}.{name}.p99'), '%.0f')}"))

    def print_pipe(self):
        say()
        say("  Pipe round trip alone (kzr2-pipe-round-trip against kzr2-stand-in, one kept connection):")
        for label, key in (("where the scheduler puts them: ", "pipe"), ("both ends on CPU 0 (taskset):  ", "pipe1")):
            say(f"    {label} {fmt(median(key + '.rate'), '%.0f')} exchanges/s, "
                  f"p50 {fmt(median(key + '.p50'), '%.1f')} us, p99 {fmt(median(key + '.p99'), '%.1f')} us")
        say("    The difference is the cost of waking a process on the other CPU, twice per exchange.")
        say()
        say("  Where a POST's time goes beyond a GET's, at 1 connection (medians, us):")
        line = "    %-8s %22s %22s %22s"
        say(line % ("", "latency p50 GET/POST", "server CPU GET/POST", "pipe round trip p50"))
        for name in ("baseline", "client"):
            say(line % (name, f"{fmt(median(f'GET.1.{name}.p50'), '%.0f')}/"
                                f"{fmt(median(f'POST.1.{name}.p50'), '%.0f')}",
                          f"{fmt(median(f'GET.1.{name}.cpu'), '%.1f')}/{fmt(median(f'POST.1.{name}.cpu'), '%.1f')}",
                          fmt(median("pipe.p50"), "%.1f")))
        say("    A POST's exchanges are serialised on one pipe connection, so the POST rate cannot pass the pipe's")
        say("    round-trip rate however many connections come: compare the POST rows above with it.")

    def print_profile(self):
        if self.profiler == "none":
            return
        say()
        if self.profiler == "callgrind":
            say("  Profile: valgrind --tool=callgrind, instructions per request in user space (the kernel's share,")
            say("  TCP and the pipe, is not counted; perf's hardware counters are not available on this machine).")
        else:
            say("  Profile: perf record, events per request (user and kernel).")
        line = "    %-28s %12s %12s %8s"
        say(line % ("", "baseline", "client", "ratio"))

        def totals(label, left, right):
            b, c = self.profiles[left][1], self.profiles[right][1]
            say(line % (label, f"{b:.0f}", f"{c:.0f}", f"{c / b:.3f}" if b else "0"))

        for method in ("GET", "POST"):
            totals(f"{method}, all functions", ("baseline", method), ("client", method))

        # Functions side by side: top costs of one profile against another.
        def compare(title, left, right, left_name, right_name):
            say(f"    {title} (per request; top 10 by the difference):")
            say("      %-58s %10s %10s %10s" % ("function", left_name, right_name, "difference"))
            lc, rc = self.profiles[left][0], self.profiles[right][0]
            rows = sorted(((rc.get(f, 0) - lc.get(f, 0), lc.get(f, 0), rc.get(f, 0), f) for f in set(lc) | set(rc)),
                          key=lambda t: -round(t[0]))
            for difference, lv, rv, f in rows[:10]:
                d = round(difference)
                say("      %-58s %10.0f %10.0f %10s" % (f[:58], lv, rv, f"+{d}" if d > 0 else f"{d}"))

        compare("client POST against client GET", ("client", "GET"), ("client", "POST"), "GET", "POST")
        compare("client against baseline, GET", ("baseline", "GET"), ("client", "GET"), "baseline", "client")
        compare("client against baseline, POST", ("baseline", "POST"), ("client", "POST"), "baseline", "client")
        totals("GET, baseline --direct", ("baseline", "GET"), ("direct", "GET"))
        say("    Heaviest functions of the client's GET:")
        heaviest = sorted(self.profiles[("client", "GET")][0].items(), key=lambda kv: -kv[1])[:5]
        for f, cost in heaviest:
            say("      %-58s %10.0f" % (f[:58], cost))

    def print_syscalls(self):
        if self.traced:
            say()
            say("  Syscalls per request of the client at 1 connection (strace -f -c; those of at least 0.5):")
            say("    %-16s %8s %8s %10s" % ("syscall", "GET", "POST", "difference"))
            g, p = self.syscalls["GET"], self.syscalls["POST"]
            rows = [(p.get(c, 0) - g.get(c, 0), g.get(c, 0), p.get(c, 0), c) for c in set(g) | set(p)
                    if g.get(c, 0) >= 0.5 or p.get(c, 0) >= 0.5]
            for difference, gv, pv, c in sorted(rows, key=lambda t: (-round(t[0], 2), -t[1])):
                d = round(difference, 2)
                say("    %-16s %8.2f %8.2f %10s" % (c, gv, pv, f"{d:+.2f}" if d != 0 else "0"))
        elif self.traced is not None:
            say()
            say("  Syscalls per request: strace gave no summary (twice); left out.")

    def print_wrk(self):
        if not self.wrk_lines:
            return
        version = subprocess.run(["wrk", "-v"], capture_output=True, text=True)
        words = (version.stdout + version.stderr).split()
        say()
        say(f"  wrk {words[1] if len(words) > 1 else ''}, 1 run of {self.seconds:g} s at {HEADLINE} connections, "
              "for comparison:")
        say("    %-8s %-4s %9s %7s %7s %10s %8s %8s %12s" % ("program", "method", "req/s", "p50_us", "p99_us",
                                                             "bytes/resp", "4xx/5xx", "read err", "accepts/resp"))
        for key in ("baseline.GET", "client.GET", "baseline.POST", "client.POST"):
            if key in self.wrk_lines:
                say("    " + self.wrk_lines[key])
        say("    wrk counts every response that ends with the connection as a read error and opens a spare")
        say("    connection that it closes unused (accepts/resp near 2): its rates understate both programs,")
        say("    which is why the figures above come from kzr2-bench-load.")


def measure_exit_only(build, runs, harness):
    """Enter to exit of the client (KZR2_CLIENT, or the build's) at random
    idle moments, with the stand-in (KZR2_STAND_IN) holding the server's
    mutex so that no warning waits for Enter first."""
    moments = random.Random()
    taken = []
    stand_in = harness.StandIn()
    try:
        for _ in range(runs):
            client = harness.Client()
            try:
                time.sleep(moments.uniform(*IDLE_MOMENT))
                started = time.monotonic()
                code = client.stop()
                taken.append((time.monotonic() - started) * 1000)
                if code != 0:
                    raise BenchError(f"the client exited with code {code} after Enter")
            finally:
                client.kill()
    finally:
        stand_in.kill()
    print(f"Enter to exit of {' '.join(harness.Client.command())}, idle, {runs} random moments "
          f"{IDLE_MOMENT[0]}-{IDLE_MOMENT[1]} s after the banner (ms):")
    print("  " + " ".join(f"{t:.1f}" for t in taken))
    print(f"  median {statistics.median(taken):.1f}, best {min(taken):.1f}, worst {max(taken):.1f}")


def main(argv):
    rest = argv[2:]
    exit_only = rest[:1] == ["--exit-only"] and (len(rest) == 1 or (len(rest) == 2 and rest[1].isdigit()))
    crowd_only = rest[:1] == ["--crowd-only"] and rest[1:] in ([], ["--quick"])
    if len(argv) < 2 or not (rest in ([], ["--quick"]) or exit_only or crowd_only):
        print("usage: bench/measure.py BUILD_DIR [--quick | --crowd-only [--quick] | --exit-only [RUNS]]",
              file=sys.stderr)
        return 2
    build = Path(argv[1]).resolve()
    harness = setup_harness(build)
    try:
        if exit_only:
            measure_exit_only(build, int(rest[1]) if len(rest) > 1 else 11, harness)
            return 0
        bench = Bench(build, rest[-1:] == ["--quick"], harness)
        try:
            if crowd_only:
                bench.measure_crowd_only()
            else:
                bench.measure()
        finally:
            bench.close()
        if crowd_only:
            bench.print_crowd()
        else:
            bench.print_table()
        return 0
    except BenchError as error:
        print(f"bench/run: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
