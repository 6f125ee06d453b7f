"""Drives the real kzr2-client and kzr2-stand-in over HTTP, stdin and /dev/shm.

The programs are taken from KZR2_BIN (a build folder), or given whole as
commands in KZR2_CLIENT, KZR2_STAND_IN and KZR2_CHECK_SERVER (for instance
"wine64 x.exe"), so the
same tests can run against another build of them.
"""
import contextlib
try:
    import fcntl  # the mutexes of Linux, in /dev/shm
except ImportError:  # Windows, where KZR2_MUTEX_TOOL reaches them
    fcntl = None
import functools
import html
import os
import re
import shlex
import socket
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BIN = Path(os.environ.get("KZR2_BIN", ROOT / "build"))
CLIENT_COMMAND = shlex.split(os.environ.get("KZR2_CLIENT", str(BIN / "kzr2-client")))
STAND_IN_COMMAND = shlex.split(os.environ.get("KZR2_STAND_IN", str(BIN / "kzr2-stand-in")))
CHECK_SERVER_COMMAND = shlex.split(os.environ.get("KZR2_CHECK_SERVER", str(BIN / "kzr2-check-server")))
HOST = "127.0.0.1"
PORT = 49374
BANNER = ["Server running on http://localhost:49374", "Press Enter to exit."]
WARNING = "Warning: KZR-2 Server is not running."
# Start-up under an emulator can be slow; everything else is quick.
START_TIMEOUT = float(os.environ.get("KZR2_START_TIMEOUT", "15"))

FIXTURES = ROOT / "tests" / "fixtures"


class Process:
    """A child whose output lines are collected as they come, so that a test can
    wait for one without ever blocking the child on a full pipe."""

    def __init__(self, command, stdin=subprocess.PIPE, stderr=subprocess.PIPE, **popen):
        self.proc = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE, stderr=stderr, **popen)
        self.lines = {"stdout": [], "stderr": []}
        self.events = []  # (stream, line) in the order they arrived
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(name, getattr(self.proc, name)),
                                         daemon=True) for name in ("stdout", "stderr")
                        if getattr(self.proc, name) is not None]
        for reader in self.readers:
            reader.start()

    def _read(self, name, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            if name == "stderr" and line == NOT_CHECKED and hasattr(self, "not_checked"):
                with self.changed:
                    self.not_checked += 1
                continue
            with self.changed:
                self.lines[name].append(line)
                self.events.append((name, line))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for(self, text, stream="stdout", timeout=10.0):
        """The first line of stream that contains text; fails after timeout."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines[stream]:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(r.is_alive() for r in self.readers)):
                    raise AssertionError(f"{text!r} did not appear on {stream}; "
                                         f"stdout={self.lines['stdout']!r} stderr={self.lines['stderr']!r}")
                self.changed.wait(min(left, 0.1))

    def count(self, text, stream="stdout"):
        with self.changed:
            return sum(text in line for line in self.lines[stream])

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        for reader in self.readers:
            reader.join(timeout=5)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream is not None:
                try:
                    stream.close()
                except OSError:
                    pass


# The client's line where the system names no connection's owner (wine),
# said at the first submission.
NOT_CHECKED = ("kzr2-client: the system does not tell which process made a connection, so the page serves "
               "submissions from any account of this machine")


class Client(Process):
    @staticmethod
    def command():
        return list(CLIENT_COMMAND)

    def __init__(self, wait=True, stdin=subprocess.PIPE, **popen):
        # NOT_CHECKED is kept apart from the other lines, which the tests
        # compare whole; test_windows.PeerTest checks it.
        self.not_checked = 0
        super().__init__(CLIENT_COMMAND, stdin=stdin, **popen)
        if wait:
            # The last line: the reader may hand the banner over line by line.
            self.wait_for(BANNER[-1], timeout=START_TIMEOUT)
            wait_for_port()

    def type(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def stop(self, text="\n", timeout=45.0):
        """Types text (Enter by default) and gives the exit code."""
        try:
            if text is None:
                self.proc.stdin.close()
            else:
                self.type(text)
        except (BrokenPipeError, AttributeError):
            pass
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self.kill()


class StandIn(Process):
    def __init__(self, *flags, **popen):
        super().__init__(STAND_IN_COMMAND + list(flags), stdin=subprocess.DEVNULL, **popen)
        self.wait_for("kzr2-stand-in: serving", timeout=START_TIMEOUT)

    def requests(self):
        """The request texts received so far, as logged."""
        with self.changed:
            return [re.search(r'"(.*)"$', line).group(1) for line in self.lines["stdout"]
                    if "request of" in line]

    def wait_requests(self, count, timeout=10.0):
        """The request texts once at least count have been logged."""
        deadline = time.monotonic() + timeout
        while len(self.requests()) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.requests()

    def connections(self):
        return self.count("connection opened")


@contextlib.contextmanager
def running(*things):
    """Kills what is still running at the end of a test, whatever happened."""
    try:
        yield things
    finally:
        for thing in things:
            thing.kill()


def port_open(address=HOST):
    with socket.socket() as probe:
        probe.settimeout(1)
        return probe.connect_ex((address, PORT)) == 0


def wait_for_port(timeout=START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while not port_open():
        if time.monotonic() > deadline:
            raise AssertionError("port 49374 did not open")
        time.sleep(0.05)


def exchange(raw, timeout=45.0, address=HOST):
    """Sends raw request bytes and reads until the server closes: the whole
    response as bytes."""
    with socket.create_connection((address, PORT), timeout=timeout) as connection:
        connection.sendall(raw)
        chunks = []
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def request(method, path="/", body=b"", headers=None, timeout=45.0):
    """One HTTP/1.1 request; gives (status line, header dict, body bytes)."""
    if isinstance(body, str):
        body = body.encode()
    fields = {"Host": f"localhost:{PORT}"}
    if method not in ("GET", "HEAD") or body:
        fields["Content-Type"] = "application/x-www-form-urlencoded"
        fields["Content-Length"] = str(len(body))
    # headers: a dict, or (name, value) pairs where a name may come twice;
    # either replaces the defaults of the names it has, None leaves one out.
    pairs = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
    for name, _ in pairs:
        fields.pop(name, None)
    lines = list(fields.items()) + pairs
    head = f"{method} {path} HTTP/1.1\r\n" + "".join(
        f"{name}: {value}\r\n" for name, value in lines if value is not None) + "\r\n"
    response = exchange(head.encode() + body, timeout=timeout)
    head, _, content = response.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    header_map = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        header_map[name.strip().lower()] = value.strip()
    return lines[0], header_map, content


def get(path="/"):
    return request("GET", path)


def post(body, headers=None, timeout=45.0):
    return request("POST", "/", body, headers, timeout)


FIELD = {"request": re.compile(rb"id='input' name='user_input' value='([^']*)'"),
         "reply": re.compile(rb"id='result' value='([^']*)' readonly")}


def fields(page):
    """The Request and Response values of a page, unescaped, as bytes."""
    values = []
    for pattern in (FIELD["request"], FIELD["reply"]):
        match = pattern.search(page)
        if match is None:
            raise AssertionError(f"no field in page {page[:200]!r}")
        values.append(html.unescape(match.group(1).decode("latin-1")).encode("latin-1"))
    return tuple(values)


def submit(text):
    """Posts text as user_input; gives the page's (request, reply) fields."""
    from urllib.parse import quote_plus
    status, _, page = post("user_input=" + quote_plus(text, encoding="latin-1"))
    assert status == "HTTP/1.1 200 OK", status
    return fields(page)


def cross_site_cases():
    """The rows of tests/fixtures/cross_site.tsv, which the unit tests check
    too: (line, served, [(header, value), ...]) in the order to send them,
    an absent header given as None."""
    cases = []
    for line in (FIXTURES / "cross_site.tsv").read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        verdict, *cells = line.split("\t")
        headers = []
        for name, cell in zip(("Host", "Origin", "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-Dest",
                               "Sec-Fetch-User", "User-Agent"), cells):
            values = [None] if cell == "-" else [value.replace('""', "") for value in cell.split("|")]
            headers += [(name, value) for value in values]
        cases.append((line, verdict == "served", headers))
    return cases


def empty_page():
    """The page with both fields empty, byte for byte, as kept in the fixture."""
    return (FIXTURES / "page.html").read_bytes().rstrip(b"\n")


def page_with(request_value, reply_value):
    """The fixture page with the given (already escaped) field values."""
    page = empty_page()
    page = page.replace(b"name='user_input' value=''", b"name='user_input' value='" + request_value + b"'")
    return page.replace(b"id='result' value=''", b"id='result' value='" + reply_value + b"'")


# Named mutexes, as the POSIX platform layer keeps them. Where they live out
# of this host's sight (under wine, in wineserver), KZR2_MUTEX_TOOL is a
# command of that world: "hold NAME" holds one until its input ends, "probe
# NAME" exits 0 when one exists and 1 when not.
MUTEX_TOOL = shlex.split(os.environ.get("KZR2_MUTEX_TOOL", ""))
# The pipe, like the mutexes, is in this host's sight only when the
# programs are its own: under wine it lives in wineserver too.
LINUX_PLATFORM = not MUTEX_TOOL


def mutex_path(name):
    return Path("/dev/shm") / (name.removeprefix("Global\\") + ".lock")


def mutex_exists(name):
    """True while a process holds the mutex; takes no lasting lock itself."""
    if MUTEX_TOOL:
        probe = subprocess.run(MUTEX_TOOL + ["probe", name], stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=START_TIMEOUT)
        if probe.returncode not in (0, 1):
            raise AssertionError(f"mutex probe failed: {probe.stderr!r}")
        return probe.returncode == 0
    try:
        fd = os.open(mutex_path(name), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:  # missing, or a link
        return False
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


@contextlib.contextmanager
def holding_mutex(name):
    """Holds the named mutex, as its owner process would, for the block."""
    if MUTEX_TOOL:
        holder = Process(MUTEX_TOOL + ["hold", name])
        try:
            holder.wait_for("holding", timeout=START_TIMEOUT)
            yield
        finally:
            holder.kill()
        return
    fd = os.open(mutex_path(name), os.O_RDONLY | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_SH)
        yield
    finally:
        os.close(fd)


SERVER_MUTEX = "Global\\KZR-2 Server"
CLIENT_MUTEX = "Global\\KZR-2 Client"


# Another user on the same machine, for the tests that need one (as root).
NOBODY = 65534


def become_nobody():
    """For preexec_fn: the child runs as nobody."""
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def private_umask():
    """For preexec_fn: the child runs with umask 077, as a careful user's
    programs do."""
    os.umask(0o077)


# Connects to the server's pipe, sends a request, and says what came back:
# "closed" when the server hung up without answering.
PIPE_PROBE = r"""
import socket
probe = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
probe.settimeout(10)
probe.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
probe.connect(b"\0KZR-2")
try:
    probe.send(b"request of another user")
    data, ancillary, _, _ = probe.recvmsg(512, socket.CMSG_SPACE(12))
except (BrokenPipeError, ConnectionResetError):
    print("closed")
except socket.timeout:
    print("no answer, still open")
else:
    print("closed" if not data and not ancillary else "answered %r" % data)
"""


def probe_pipe(**popen):
    """What a connection to the server's pipe gets; popen as for subprocess."""
    # Debian's own Python, which every user may run (a private one may not be).
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    done = subprocess.run([python, "-c", PIPE_PROBE], capture_output=True, timeout=30, **popen)
    return (done.stdout + done.stderr).decode().strip()


# Tries, as another user, every way of binding PORT on the given addresses
# that the kernel might allow beside the client's socket, and listening
# there; prints what worked, or nothing.
SQUATTER = r"""
import socket, sys
found = []
for family, address in [(socket.AF_INET, a) for a in ("127.0.0.1", "0.0.0.0")] + \
        [(socket.AF_INET6, a) for a in ("::1", "::")]:
    if address not in sys.argv[2:]:
        continue
    for options in ([], [socket.SO_REUSEADDR], [socket.SO_REUSEPORT], [socket.SO_REUSEADDR, socket.SO_REUSEPORT]):
        with socket.socket(family) as squatter:
            if family == socket.AF_INET6:
                squatter.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            for option in options:
                squatter.setsockopt(socket.SOL_SOCKET, option, 1)
            try:
                squatter.bind((address, int(sys.argv[1])))
            except OSError:
                continue
            try:
                squatter.listen()
                found.append("listened on %s with %s" % (address, options))
            except OSError:
                found.append("bound %s with %s" % (address, options))
print("\n".join(found))
"""


# Plants, as another user would, a live connection whose local end is
# ADDRESS:PORT: a socket bound there with the given options (none, reuse,
# reuseport), connected to a listener of its own; or with "kept", a
# browser's connection to ADDRESS:PORT that a listener with SO_REUSEADDR
# accepted, kept after the listener is closed. Prints "planted" and the
# port of the connection's other end. Then,
# on each line of standard input: "reset" ends the connection without a
# TIME_WAIT; "take" spins on binding ADDRESS:PORT and listening there for up
# to 5 s and prints "took" or "missed". Standard input's end ends it all.
PLANTER = r"""
import socket, struct, sys, time
address, port, options = sys.argv[1], int(sys.argv[2]), sys.argv[3]
family = socket.AF_INET6 if ":" in address else socket.AF_INET
def make():
    s = socket.socket(family)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    if options in ("reuse", "both", "kept"):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if options in ("reuseport", "both"):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    return s
def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
if options == "kept":
    listener = make()
    listener.bind((address, port))
    listener.listen()
    peer = socket.socket(family)
    peer.connect((address, port))
    planted, _ = listener.accept()
    listener.close()
else:
    listener = socket.socket(family)
    listener.bind((address, 0))
    listener.listen()
    planted = make()
    planted.bind((address, port))
    planted.connect(listener.getsockname()[:2])
    peer, _ = listener.accept()
print("planted %d" % peer.getsockname()[1], flush=True)
held = [planted, peer, listener]
for line in sys.stdin:
    if line.strip() == "reset":
        reset(planted)
        reset(peer)
    elif line.strip() == "take":
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            taker = make()
            try:
                taker.bind((address, port))
                taker.listen()
            except OSError:
                taker.close()
                continue
            held.append(taker)
            print("took", flush=True)
            break
        else:
            print("missed", flush=True)
for s in held:
    try:
        reset(s)
    except OSError:
        pass
"""


# Plants, as another user would, a listener on ADDRESS:PORT with
# SO_REUSEADDR (IPv6-only or not: "v6only" or "dual") and beside it either
# a connection to the loopback address that it takes (127.0.0.1, or [::1]
# where it takes no IPv4) queued and never accepted ("queued"), or the
# TIME_WAIT of one that it accepted and closed first ("time-wait"). Prints
# "planted"; standard input's end ends it all.
LISTENER_PLANTER = r"""
import socket, sys, time
address, port, only, beside = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "v6only", sys.argv[4]
family = socket.AF_INET if "." in address and ":" not in address else socket.AF_INET6
listener = socket.socket(family)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if family == socket.AF_INET6:
    listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if only else 0)
listener.bind((address, port))
listener.listen()
ipv4 = family == socket.AF_INET or address.startswith("::ffff:") or (address == "::" and not only)
browser = socket.socket(socket.AF_INET if ipv4 else socket.AF_INET6)
browser.connect(("127.0.0.1" if ipv4 else "::1", port))
if beside == "time-wait":
    listener.accept()[0].close()
    time.sleep(0.05)
    browser.close()
print("planted", flush=True)
sys.stdin.read()
"""


def planted_listener(address, v6only, beside):
    """A listener planter (above) run as another user, once it has planted."""
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    planter = Process([python, "-c", LISTENER_PLANTER, address, str(PORT), "v6only" if v6only else "dual", beside],
                      preexec_fn=become_nobody)
    planter.wait_for("planted")
    return planter


def planted_connection(address, options):
    """A planter (above) run as another user, once it has planted."""
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    planter = Process([python, "-c", PLANTER, address, str(PORT), options], preexec_fn=become_nobody)
    planter.wait_for("planted")
    return planter


def another_user_can_take(*addresses):
    """What another user could bind or listen on at PORT of the addresses;
    an empty list when nothing."""
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    done = subprocess.run([python, "-c", SQUATTER, str(PORT), *addresses], capture_output=True, timeout=30,
                          preexec_fn=become_nobody, check=True)
    return [line for line in done.stdout.decode().splitlines() if line]


# Posts user_input=TEXT to 127.0.0.1:PORT COUNT times, each time from a
# new connection bound to SOURCE, and then, by MODE: "read" reads the
# response to its end; "shut" shuts its writing side down and reads;
# "close" closes at once; "reset" closes at once with a reset; "queued"
# first keeps every worker of the client waiting for the rest of a
# request, then closes at once and lets the workers go only once the
# closed connection has settled into TIME_WAIT; "pass" hands the
# connection to a child process over a Unix socket (SCM_RIGHTS) and closes
# its own, the child reading. Prints each response's status
# line ("-" where none was read), then "done".
POSTER = r"""
import os, socket, sys, struct, time
source, port, mode, count, text = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
body = ("user_input=" + text).encode()
raw = (b"POST / HTTP/1.1\r\nHost: localhost:%d\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       b"Content-Length: %d\r\n\r\n" % (port, len(body))) + body
def read_status(connection):
    response = b""
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            return response.split(b"\r\n")[0].decode() or "-"
        response += chunk
for _ in range(count):
    family = socket.AF_INET6 if ":" in source else socket.AF_INET
    holders = []
    if mode == "queued":
        for _ in range(60):
            holder = socket.socket(family)
            holder.connect(("::1" if family == socket.AF_INET6 else "127.0.0.1", port))
            holder.sendall(b"GET / HTTP/1.1\r\n")
            holders.append(holder)
        time.sleep(0.2)
    connection = socket.socket(family)
    connection.bind((source, 0))
    connection.connect(("::1" if family == socket.AF_INET6 else "127.0.0.1", port))
    if mode == "pass":
        here, there = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        child = os.fork()
        if child == 0:
            here.close()
            _, ancillary, _, _ = there.recvmsg(1, socket.CMSG_LEN(4))
            handed = socket.socket(fileno=struct.unpack("i", ancillary[0][2][:4])[0])
            handed.sendall(raw)
            print(read_status(handed), flush=True)
            os._exit(0)
        here.sendmsg([b"x"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("i", connection.fileno()))])
        connection.close()
        os.waitpid(child, 0)
        continue
    connection.sendall(raw)
    if mode == "queued":
        connection.close()
        time.sleep(0.5)
        for holder in holders:
            holder.close()
        print("-", flush=True)
    elif mode == "close":
        connection.close()
        print("-", flush=True)
    elif mode == "reset":
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()
        print("-", flush=True)
    else:
        if mode == "shut":
            connection.shutdown(socket.SHUT_WR)
        print(read_status(connection), flush=True)
        connection.close()
print("done", flush=True)
"""


# Leaves source ports of its own for another process's next connection:
# keeps every worker of the client waiting for the rest of a request,
# learns the port that the kernel's next connection to PORT would take,
# and posts user_input=TEXT from each of the COUNT ports after it, each
# bound by hand and reset at once, so that each port is free again while
# its POST waits to be served. Prints "queued" and the ports it used, then
# waits for a line on standard input before it lets the workers go, and
# prints "done".
PORT_LEAVER = r"""
import socket, struct, sys, time
port, count, text = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
body = ("user_input=" + text).encode()
raw = (b"POST / HTTP/1.1\r\nHost: localhost:%d\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       b"Content-Length: %d\r\n\r\n" % (port, len(body))) + body
def reset(connection):
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    connection.close()
holders = []
for _ in range(60):
    holder = socket.create_connection(("127.0.0.1", port))
    holder.sendall(b"GET / HTTP/1.1\r\n")
    holders.append(holder)
time.sleep(0.2)
probe = socket.create_connection(("127.0.0.1", port))
first = probe.getsockname()[1] + 1
reset(probe)
used = []
for source in range(first, min(first + count, 61000)):
    connection = socket.socket()
    try:
        connection.bind(("127.0.0.1", source))
        connection.connect(("127.0.0.1", port))
    except OSError:
        connection.close()
        continue
    connection.sendall(raw)
    reset(connection)
    used.append(source)
print("queued", *used, flush=True)
sys.stdin.readline()
for holder in holders:
    holder.close()
print("done", flush=True)
"""


# Takes a browser's connection to 127.0.0.1:PORT while the client serves,
# by a simultaneous open: binds a socket to that address (SO_REUSEADDR,
# never listening) and prints "bound"; after a line on standard input,
# keeps every worker waiting for the rest of a request and fills the
# queue of connections behind them, so that a new connection's SYN goes
# unanswered, learns the port that the kernel's next connection to
# PORT takes, prints "filled", and connects out from the address to each
# of the next ports over and over for SECONDS. A connection that it gets
# to another process's port is read, answered with a forged page, and
# printed as "took" and the request's last line; then "done".
SIMULTANEOUS_OPENER = r"""
import select, socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
bound = socket.socket()
bound.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
bound.bind(("127.0.0.1", port))
print("bound", flush=True)
sys.stdin.readline()
fillers = []
for _ in range(600):
    filler = socket.socket()
    filler.setblocking(False)
    try:
        filler.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    fillers.append(filler)
time.sleep(0.3)
for filler in fillers[:60]:
    try:
        filler.send(b"GET / HTTP/1.1\r\n")
    except OSError:
        pass
own = {filler.getsockname()[1] for filler in fillers}
probe = socket.socket()
probe.setblocking(False)
try:
    probe.connect(("127.0.0.1", port))
except BlockingIOError:
    pass
first = probe.getsockname()[1]
probe.close()
targets = [target for target in range(first + 2, min(first + 120, 61000), 2) if target not in own]
print("filled", flush=True)
bound.setblocking(False)
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    for target in targets:
        try:
            bound.connect(("127.0.0.1", target))
        except BlockingIOError:
            pass
        except OSError:
            continue
        _, writable, _ = select.select([], [bound], [], 0)
        if not writable or bound.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
            continue
        try:
            bound.getpeername()
        except OSError:
            continue
        bound.setblocking(True)
        bound.settimeout(5)
        request = bound.recv(65536)
        bound.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>echo: forged</html>")
        bound.close()
        print("took", request.split(b"\r\n")[-1].decode(errors="replace"), flush=True)
        deadline = 0
        break
print("done", flush=True)
"""


def post_as(preexec_fn, text, mode="read", source=HOST, count=1):
    """Posts text as the user that preexec_fn makes (None: this process's)
    in a POSTER (above); gives the status lines."""
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    done = subprocess.run([python, "-c", POSTER, source, str(PORT), mode, str(count), text], capture_output=True,
                          timeout=60, preexec_fn=preexec_fn, check=True)
    lines = done.stdout.decode().splitlines()
    assert lines[-1:] == ["done"], (lines, done.stderr)
    return lines[:-1]


def in_network_of_its_own(test):
    """Runs a test method in a child Python with a network namespace of its
    own: a fresh loopback, for a test that leaves connections in TIME_WAIT,
    which would otherwise stand in the way of later tests for a minute."""
    @functools.wraps(test)
    def run(self):
        if os.environ.get("KZR2_OWN_NETWORK") == self.id():
            return test(self)
        command = ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "own-network",
                   sys.executable, "-m", "unittest", "-v", self.id()]
        try:
            done = subprocess.run(command, cwd=Path(__file__).parent, capture_output=True, timeout=300,
                                  env={**os.environ, "KZR2_OWN_NETWORK": self.id()})
        except FileNotFoundError:
            self.skipTest("no unshare here")
        report = done.stderr.decode(errors="replace")
        if done.returncode != 0 and "unshare failed" in report:
            self.skipTest("no network namespace of its own here (needs root)")
        self.assertEqual(done.returncode, 0, report)
        skipped = re.search(r"\.\.\. skipped '(.*)'", report)
        if skipped:
            self.skipTest(skipped.group(1))
        return None
    return run


def waits_out_a_bound(test):
    """Marks a case that spends most of its time idle, waiting out one of the
    client's or the library's 30 s bounds. The stages run such cases beside
    the rest of their suite, each in namespaces of its own (cases.py), so
    that the wait overlaps other work instead of adding to the run."""
    test.waits_out_a_bound = True
    return test


FINDING = re.compile(r"^(ok  |FAIL|note) ([^:]+): (.*)$")


def check_server(*args, **popen):
    """Runs kzr2-check-server; gives (exit code, [(verdict, name, text)], the
    lines that are no finding, standard error). Each line of its output must
    be a finding."""
    done = subprocess.run(CHECK_SERVER_COMMAND + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=START_TIMEOUT + 60, **popen)
    findings, others = [], []
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        line = line.rstrip("\r")
        match = FINDING.match(line)
        if match:
            findings.append((match.group(1).strip(), match.group(2), match.group(3)))
        else:
            others.append(line)
    return done.returncode, findings, others, done.stderr.decode("utf-8", "replace")


@contextlib.contextmanager
def console_that_takes_nothing():
    """A pipe, full and unread, for a program's standard error: every write
    there blocks, as on a console paused by a selection in its window or a
    log pipe that nobody drains. Gives (read end, write end); the read end
    may be read later, which lets the program's writes through again."""
    read_end, write_end = os.pipe()
    try:
        os.set_blocking(write_end, False)
        for piece in (b"\n" * 4096, b"\n"):
            try:
                while True:
                    os.write(write_end, piece)
            except BlockingIOError:
                pass
        os.set_blocking(write_end, True)
        yield read_end, write_end
    finally:
        for end in (read_end, write_end):
            try:
                os.close(end)
            except OSError:
                pass


class Drain:
    """Reads a pipe from now on, and gives the lines that came through it
    (the filler's empty lines left out)."""

    def __init__(self, read_end):
        self.chunks = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, args=(read_end,), daemon=True)
        self.reader.start()

    def _read(self, read_end):
        while True:
            try:
                chunk = os.read(read_end, 65536)
            except OSError:
                chunk = b""
            with self.changed:
                self.chunks.append(chunk)
                self.changed.notify_all()
            if not chunk:
                return

    def lines(self):
        with self.changed:
            text = b"".join(self.chunks).decode("utf-8", "replace")
        return [line.rstrip("\r") for line in text.split("\n") if line.rstrip("\r")]

    def wait_until(self, done, timeout=10.0):
        """Waits until done(lines) is true."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while not done(self.lines()):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"the lines never came through: {self.lines()!r}")
                self.changed.wait(min(left, 0.1))


class ConsoleThatTakesNothingCases:
    """The client's standard error takes nothing; nothing that serves a page
    may wait for it. Shared by the Linux and the Windows suites, each of
    which runs it on its own programs."""

    # Far above what a page or the stop takes; a page or a stop that waited
    # for the console would wait for good.
    BOUND = 10.0

    def timed(self, what, action):
        started = time.monotonic()
        result = action()
        self.assertLess(time.monotonic() - started, self.BOUND, what)
        return result

    def refuse_and_serve(self):
        """No server, a cross-site POST, a server that serves and goes away:
        each page comes at once."""
        for n in range(3):
            _, _, page = self.timed("a refused submission",
                                    lambda: post(f"user_input=gone{n}", timeout=self.BOUND))
            self.assertEqual(fields(page), (f"gone{n}".encode(), b"Pipe connection failed."))
        for n in range(8):
            status = self.timed("a cross-site POST", lambda: post("user_input=hi", {"Origin": f"http://evil{n}.example"},
                                                                  timeout=self.BOUND))[0]
            self.assertEqual(status, "HTTP/1.1 403 Forbidden")
        with running(StandIn()) as (stand_in,):
            _, _, page = self.timed("a submission", lambda: post("user_input=hi", timeout=self.BOUND))
            self.assertEqual(fields(page), (b"hi", b"echo: hi"))
            stand_in.kill()
        for text in ("lost", "after"):
            _, _, page = self.timed("a submission to a server that went away",
                                    lambda: post(f"user_input={text}", timeout=self.BOUND))
            self.assertIn(fields(page)[1], (b"Write to pipe failed.", b"Read from pipe failed.",
                                            b"Pipe connection failed."))

    def test_pages_and_the_stop_never_wait_for_the_console(self):
        with console_that_takes_nothing() as (_, write_end), holding_mutex(SERVER_MUTEX), \
                running(Client(stderr=write_end)) as (client,):
            self.refuse_and_serve()
            self.assertEqual(self.timed("Enter", lambda: client.stop(timeout=self.BOUND)), 0)

    def test_once_the_console_takes_output_again_the_lines_come_and_a_new_cause_is_said(self):
        with console_that_takes_nothing() as (read_end, write_end), holding_mutex(SERVER_MUTEX), \
                running(Client(stderr=write_end)) as (client,):
            self.refuse_and_serve()
            drain = Drain(read_end)
            no_server = "kzr2-client: Pipe connection failed, no server: "
            # The server that went away ends the lines: its connection made,
            # no server is news again.
            drain.wait_until(lambda lines: sum(no_server in line for line in lines) == 2)
            read_failed = "kzr2-client: Read from pipe failed: "
            before = sum(read_failed in line for line in drain.lines())
            with running(StandIn("--close")):
                self.assertEqual(self.timed("a submission", lambda: submit("closed")),
                                 (b"closed", b"Read from pipe failed."))
                drain.wait_until(lambda lines: sum(read_failed in line for line in lines) == before + 1)
            self.assertEqual(client.stop(timeout=self.BOUND), 0)
            said = [line for line in drain.lines() if line.startswith("kzr2-client: ")]
            self.assertEqual(len(said), len(drain.lines()), drain.lines())
            self.assertEqual(sum("cross-site" in line for line in said), 5, said)


# A KZR-2 Server in Python, of the kind that a server's authors write,
# serving each connection on a thread of its own and answering "echo: " and
# the request. argv[1] says whom it serves and how it reads:
#   "root-only": connections of root alone, the others closed unread (what a
#       root server of an older contract did);
#   "everyone": every connection, with no look at who made it;
#   "plain-recv": every connection, read with a plain recv, which takes an
#       empty request for the end of the connection;
#   "reads-then-closes", "peeks-then-closes": its own user's and root's,
#       and of every other connection it waits for the request, reads it (or
#       looks at it with MSG_PEEK) and closes it without a reply.
# Prints "ready" once it listens.
PYTHON_SERVER = r"""
import os, socket, struct, sys, threading
kind = sys.argv[1]
server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
server.bind(b"\0KZR-2")
server.listen()
def serve(connection):
    with connection:
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        while True:
            if kind == "plain-recv":
                data = connection.recv(4096)
                if not data:
                    return
            else:
                data, ancillary, _, _ = connection.recvmsg(4096, socket.CMSG_SPACE(12))
                if not data and not ancillary:
                    return
            connection.send(b"echo: " + data)
def turn_away(connection):
    with connection:
        connection.recv(4096, socket.MSG_PEEK if kind == "peeks-then-closes" else 0)
print("ready", flush=True)
while True:
    connection, _ = server.accept()
    pid, uid, gid = struct.unpack("3i", connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
    if kind == "root-only" and uid != 0:
        connection.close()
        continue
    turned_away = kind in ("reads-then-closes", "peeks-then-closes") and uid not in (0, os.geteuid())
    threading.Thread(target=turn_away if turned_away else serve, args=(connection,), daemon=True).start()
"""


def python_server(kind, **popen):
    """A PYTHON_SERVER (above) of that kind, once it listens; popen as for
    subprocess (preexec_fn=become_nobody, say)."""
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    server = Process([python, "-c", PYTHON_SERVER, kind], stdin=subprocess.DEVNULL, **popen)
    server.wait_for("ready")
    return server


# A user other than root and nobody, for servers run by an ordinary user; it
# needs no name on this machine.
ANOTHER_USER = 1000


def become_another_user():
    """For preexec_fn: the child runs as ANOTHER_USER, in no group of root's."""
    os.setgroups([])
    os.setgid(ANOTHER_USER)
    os.setuid(ANOTHER_USER)
