"""What only the Windows programs show: the warning box before the page is
served, the pipe name held by one server at a time, the servers that
Windows deployments run (byte-type pipes, service accounts, a service's
mutex), and the addresses held across a restart. Needs the harness's
commands set for the Windows programs (tests/windows/run does that).

What only wine needs sits in the first part below, behind one setting:
KZR2_WINE, the wine launcher, which tests/windows/run sets. Unset, the
tests take their host for Windows: the commands are the plain exes, and
boxes are found and dismissed through user32 and read by the box reader."""
import contextlib
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

from harness import (BANNER, CLIENT_COMMAND, CLIENT_MUTEX, HOST, MUTEX_TOOL, NOT_CHECKED, PORT, SERVER_MUTEX,
                     START_TIMEOUT, STAND_IN_COMMAND, Client, ConsoleThatTakesNothingCases, Process, StandIn,
                     check_server, empty_page, exchange, get, holding_mutex, mutex_exists, port_open, post, running,
                     submit, waits_out_a_bound)

# The wine launcher; empty on Windows.
WINE = shlex.split(os.environ.get("KZR2_WINE", ""))
BOX_TITLE = "^KZR-2 Client$"
# Wine shows boxes on an X display, where xdotool finds them.
HAVE_DESKTOP = bool(os.environ.get("DISPLAY")) and shutil.which("xdotool") is not None if WINE else os.name == "nt"
if os.name == "nt":
    import ctypes
    USER32 = ctypes.WinDLL("user32")
    USER32.FindWindowW.restype = ctypes.c_void_p
    USER32.FindWindowW.argtypes = [ctypes.c_wchar_p, ctypes.c_wchar_p]
    USER32.IsWindowVisible.argtypes = [ctypes.c_void_p]
    USER32.PostMessageW.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_size_t, ctypes.c_ssize_t]
# A command of the programs' world that prints a box's controls (see
# tests/windows/box_reader.cpp); tests/windows/run sets it.
BOX_READER = shlex.split(os.environ.get("KZR2_BOX_READER", ""))
# A command of the programs' world that connects to a pipe as the client
# does, or binds an address as another program would (tests/windows/probe.cpp).
PROBE = shlex.split(os.environ.get("KZR2_PROBE", ""))
PIPE_PATH = r"\\.\pipe\KZR-2"
# What the client's end of the pipe may do: FILE_READ_DATA, FILE_WRITE_DATA,
# FILE_READ_ATTRIBUTES, FILE_WRITE_ATTRIBUTES, READ_CONTROL, SYNCHRONIZE.
CLIENT_PIPE_ACCESS = 0x0001 | 0x0002 | 0x0080 | 0x0100 | 0x00020000 | 0x00100000
# FILE_APPEND_DATA, which GENERIC_WRITE carries: on a pipe it makes instances.
FILE_CREATE_PIPE_INSTANCE = 0x0004


def boxes():
    """The ids of the visible windows titled as the warning box."""
    if not WINE:
        # "#32770" is the class of every dialog box, message boxes included.
        box = USER32.FindWindowW("#32770", "KZR-2 Client")
        return [box] if box and USER32.IsWindowVisible(box) else []
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", BOX_TITLE], capture_output=True,
                           text=True, timeout=10)
    return found.stdout.split()


def press_ok(box):
    if not WINE:
        USER32.PostMessageW(box, 0x0111, 1, 0)  # WM_COMMAND with IDOK: a click on OK
        return
    subprocess.run(["xdotool", "windowfocus", "--sync", box], check=True, timeout=10)
    subprocess.run(["xdotool", "key", "--window", box, "Return"], check=True, timeout=10)


def console_of_its_own(exe):
    """The command and options that start exe alone on a new console, as
    Explorer does on a double-click."""
    if WINE:
        return [*WINE, "start", "/wait", "/unix", exe], {}
    return [exe], {"creationflags": subprocess.CREATE_NEW_CONSOLE}


def console_shared_with_cmd(exe):
    """The command and options that start cmd.exe on a new console and have
    it run exe there, as a command prompt does."""
    if WINE:
        return [*WINE, "start", "/wait", "cmd.exe", "/c", "Z:" + str(Path(exe).resolve()).replace("/", "\\")], {}
    return ["cmd.exe", "/c", exe], {"creationflags": subprocess.CREATE_NEW_CONSOLE}


def wait_for_box(client, timeout=START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        windows = boxes()
        if windows:
            return windows[0]
        if client.proc.poll() is not None:
            raise AssertionError(f"the client ended before any box showed: {client.lines!r}")
        time.sleep(0.1)
    raise AssertionError(f"no warning box appeared; client output {client.lines!r}")


@unittest.skipUnless(HAVE_DESKTOP, "needs an X display (xvfb-run) and xdotool")
class WarningBoxTest(unittest.TestCase):
    """The box is a real modal window: the client serves only once it is gone."""

    def test_without_a_server_the_box_holds_the_start_until_ok(self):
        with running(Client(wait=False)) as (client,):
            box = wait_for_box(client)
            if BOX_READER:
                shown = subprocess.run(BOX_READER + ["KZR-2 Client"], stdin=subprocess.DEVNULL, capture_output=True,
                                       timeout=START_TIMEOUT)
                self.assertEqual(shown.stdout.decode().splitlines(),
                                 ["text: Warning: KZR-2 Server is not running.", "icon: warning", "button: OK"],
                                 shown.stderr)
            # Nothing after the check has run yet: no banner, no port, no mutex.
            self.assertEqual(client.lines["stdout"], [])
            self.assertFalse(port_open())
            self.assertFalse(mutex_exists(CLIENT_MUTEX))
            press_ok(box)
            # The banner's last line: its lines may be read one at a time.
            client.wait_for(BANNER[1], timeout=START_TIMEOUT)
            self.assertEqual(client.lines["stdout"][:2], BANNER)
            # The box gives no reason; the console beside it does.
            self.assertEqual(client.lines["stderr"], [
                "kzr2-client: no server mutex Global\\KZR-2 Server: there is no mutex Global\\KZR-2 Server "
                "(ERROR_FILE_NOT_FOUND)"])
            self.assertEqual(boxes(), [])
            self.assertTrue(mutex_exists(CLIENT_MUTEX))
            self.assertEqual(submit("anyone?"), (b"anyone?", b"Pipe connection failed."))
            self.assertEqual(client.stop(), 0)
            self.assertFalse(mutex_exists(CLIENT_MUTEX))

    def test_with_the_server_mutex_there_is_no_box(self):
        with holding_mutex(SERVER_MUTEX), running(Client()) as (client,):
            self.assertEqual(boxes(), [])
            self.assertTrue(mutex_exists(CLIENT_MUTEX))
            self.assertEqual(client.stop(), 0)

    def test_a_service_mutex_that_we_may_not_open_still_means_no_box(self):
        # A service's mutex grants a standard user nothing, so the open is
        # refused; refused means that it exists.
        with running(StandIn("--service-mutex")), running(Client()) as (client,):
            self.assertFalse(mutex_exists(SERVER_MUTEX), "the mutex could be opened, so this shows nothing")
            self.assertEqual(boxes(), [])
            self.assertEqual(submit("there?"), (b"there?", b"echo: there?"))
            self.assertEqual(client.stop(), 0)

    def test_an_object_of_that_name_that_is_no_mutex_is_no_server(self):
        holder = Process(MUTEX_TOOL + ["hold-event", SERVER_MUTEX])
        with running(holder):
            holder.wait_for("holding", timeout=START_TIMEOUT)
            with running(Client(wait=False)) as (client,):
                box = wait_for_box(client)
                press_ok(box)
                client.wait_for(BANNER[1], timeout=START_TIMEOUT)
                self.assertEqual(client.stop(), 0)
                self.assertEqual(client.lines["stderr"], [
                    "kzr2-client: no server mutex Global\\KZR-2 Server: Global\\KZR-2 Server is an event, not a "
                    "mutex (ERROR_INVALID_HANDLE)"])


class ClientMutexTest(unittest.TestCase):
    """An object of another kind at the client's mutex name leaves the client
    without its mutex; it serves all the same and says so once."""

    def test_an_event_at_the_clients_mutex_name_is_said_on_the_console(self):
        holder = Process(MUTEX_TOOL + ["hold-event", CLIENT_MUTEX])
        with running(holder), holding_mutex(SERVER_MUTEX):
            holder.wait_for("holding", timeout=START_TIMEOUT)
            with running(StandIn()), running(Client()) as (client,):
                self.assertEqual(submit("served"), (b"served", b"echo: served"))
                self.assertEqual(client.stop(), 0)
                self.assertEqual(client.lines["stderr"], [
                    "kzr2-client: the client runs without its mutex Global\\KZR-2 Client: an object of another "
                    "kind has that name (system error 6)"])


def squatting():
    """A socket that listens on the client's port, as another program's would."""
    squatter = socket.socket()
    squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    squatter.bind((HOST, PORT))
    squatter.listen()
    return squatter


@contextlib.contextmanager
def failing_start(start):
    """Runs start's command and options, a client started on a console,
    while another program holds the port: gives the process, a function
    that presses OK on a box, and one that gives the texts of the boxes
    shown (under wine every box's, which wine traces on the program's
    standard error; on Windows those read by the box reader before each
    press). The client is ended at the end of the block."""
    command, popen = start
    environment = dict(os.environ, WINEDEBUG="trace+msgbox") if WINE else None
    read = []
    with squatting(), running(StandIn()), tempfile.TemporaryFile() as errors:
        client = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors,
                                  env=environment, **popen)

        def dismiss(box):
            if not WINE:
                shown = subprocess.run(BOX_READER + ["KZR-2 Client"], stdin=subprocess.DEVNULL, capture_output=True,
                                       timeout=START_TIMEOUT)
                read.extend(line.removeprefix("text: ") for line in shown.stdout.decode().splitlines()
                            if line.startswith("text: "))
            press_ok(box)

        def boxes_shown():
            if not WINE:
                return read
            errors.seek(0)
            return re.findall(r'MSGBOX_OnInit L"(.*)"', errors.read().decode(errors="replace"))

        try:
            yield client, dismiss, boxes_shown
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()


@unittest.skipUnless(HAVE_DESKTOP, "needs an X display (xvfb-run) and xdotool")
class StartFailureBoxTest(unittest.TestCase):
    """Alone on a console of its own, as after a double-click, the client
    shows why it cannot start in a box, since that console closes with it.
    On a console that it shares, the line on standard error is all. (The
    port test of test_client runs it with no console at all under wine.)"""

    def test_port_taken_is_shown_in_an_error_box_and_ends_with_1(self):
        with failing_start(console_of_its_own(CLIENT_COMMAND[-1])) as (client, dismiss, boxes_shown):
            deadline = time.monotonic() + START_TIMEOUT
            found = []
            while not found:
                self.assertIsNone(client.poll(), "the client ended before any box showed")
                self.assertLess(time.monotonic(), deadline, "no box appeared")
                time.sleep(0.1)
                try:
                    found = boxes()
                except subprocess.TimeoutExpired:
                    # The first console window of a prefix brings up wine's
                    # desktop, which can hold the display for a while.
                    pass
            box = found[0]
            # The client waits for the box: it has not ended yet.
            time.sleep(0.5)
            self.assertIsNone(client.poll())
            dismiss(box)
            self.assertEqual(client.wait(timeout=30), 1)
            shown = boxes_shown()
            self.assertEqual(len(shown), 1, shown)
            self.assertRegex(shown[0], r'^kzr2-client: cannot serve on 127\.0\.0\.1:49374(,\[::1\]:49374)? '
                                       r'\(is another program using the port\?\)$')
            self.assertEqual(boxes(), [])
            self.assertFalse(mutex_exists(CLIENT_MUTEX))

    def test_on_a_shared_console_there_is_no_box(self):
        # cmd.exe gets a console of its own and runs the client on it, as a
        # command prompt does: two processes on one console, which stays
        # when the client ends. A box would only make the client wait for a
        # click.
        with failing_start(console_shared_with_cmd(CLIENT_COMMAND[-1])) as (client, _, boxes_shown):
            deadline = time.monotonic() + START_TIMEOUT
            while client.poll() is None:
                self.assertLess(time.monotonic(), deadline, "the client did not end")
                try:
                    self.assertEqual(boxes(), [], "a box showed on a shared console")
                except subprocess.TimeoutExpired:
                    pass  # wine's desktop holds the display for a while at first
                time.sleep(0.2)
            self.assertEqual(client.returncode, 1)
            self.assertEqual(boxes_shown(), [])
            self.assertFalse(mutex_exists(CLIENT_MUTEX))


class PipeNameTest(unittest.TestCase):
    """The pipe's name belongs to the first server that claims it."""

    def test_a_second_server_is_refused_and_the_first_keeps_serving(self):
        with running(StandIn()) as (first,):
            second = subprocess.run(STAND_IN_COMMAND, stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=START_TIMEOUT + 30)
            self.assertEqual(second.returncode, 1)
            self.assertIn(b"cannot serve", second.stderr)
            with running(Client()) as (client,):
                self.assertEqual(submit("still you?"), (b"still you?", b"echo: still you?"))
                # The stand-in may log the request after its reply is out.
                self.assertEqual(first.wait_requests(1), ["still you?"])
                self.assertEqual(client.stop(), 0)

    def test_clients_that_come_and_go_are_each_served(self):
        # Each client makes its own connection: the server must keep an
        # instance of the pipe waiting after every one it hands over.
        with running(StandIn()) as (stand_in,):
            for n in range(3):
                with self.subTest(client=n), running(Client()) as (client,):
                    self.assertEqual(submit(f"visit {n}"), (f"visit {n}".encode(), f"echo: visit {n}".encode()))
                    self.assertEqual(client.stop(), 0)
            # Each connection's line comes before its request's.
            self.assertEqual(stand_in.wait_requests(3), ["visit 0", "visit 1", "visit 2"])
            self.assertEqual(stand_in.connections(), 3)


class PipeOwnerTest(unittest.TestCase):
    """Anyone may claim the pipe's name first; the client talks only to a pipe
    whose owner is its own user or an account that a standard user cannot
    make the owner of anything: LocalSystem, the Administrators, and those
    that services run as. Wine does not enforce who may own what, so one user
    can make each kind here."""

    def test_only_a_pipe_of_our_user_the_system_or_a_service_is_trusted(self):
        cases = [
            # (the pipe's owner, as the stand-in's --owner takes it; trusted)
            ("SY", True),  # LocalSystem
            ("BA", True),  # the Administrators, owner of what an elevated process makes
            ("LS", True),  # LocalService
            ("NS", True),  # NetworkService
            # NT SERVICE\TrustedInstaller: a service's own virtual account
            ("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", True),
            ("S-1-5-80-0", False),  # NT SERVICE\ALL SERVICES, a group
            ("S-1-5-82-1-2-3-4-5", False),  # an application pool's account, shaped as a service's
            ("S-1-9-80-1-2-3-4-5", False),  # a service's shape under another authority
            ("S-1-5-21-1004336348-1177238915-682003330-1001", False),  # another user
            ("BU", False),  # the Users group, which takes in every user
            ("AU", False),  # Authenticated Users
            ("IU", False),  # Interactive
            ("WD", False),  # Everyone
            ("default", False),  # wine's default descriptor, which names no owner
        ]
        # One client for every case: each stand-in closes the connection once
        # it has taken a request, so the client starts afresh with the next.
        with holding_mutex(SERVER_MUTEX), running(Client()) as (client,):
            for owner, trusted in cases:
                with self.subTest(owner=owner), running(StandIn("--owner", owner, "--close")) as (stand_in,):
                    if trusted:
                        self.assertEqual(submit("for you"), (b"for you", b"Read from pipe failed."))
                        self.assertEqual(stand_in.wait_requests(1), ["for you"])
                    else:
                        self.assertEqual(submit("secret"), (b"secret", b"Pipe connection failed."))
                        # The client did connect, and let go without a word.
                        stand_in.wait_for("connection closed", timeout=START_TIMEOUT)
                        self.assertEqual(stand_in.requests(), [])
            self.assertEqual(client.stop(), 0)


# Whom the client trusts, as its console says it (own user's SID and name
# as wine gives them; a backslash of a name is written \\, as every
# backslash of outside text is).
TRUSTED = (r"its own user S-1-5-21-[0-9-]+ \([^()]+\), LocalSystem \(S-1-5-18\), the Administrators "
           r"\(S-1-5-32-544\), LocalService \(S-1-5-19\), NetworkService \(S-1-5-20\) or a service's own SID "
           r"\(S-1-5-80-\.\.\.\)")
PIPE_SHOWN = re.escape(PIPE_PATH)


class SayWhyTest(unittest.TestCase):
    """Each kind of cause behind "Pipe connection failed." has its line on
    the client's console, said once until the server answers a submission."""

    def test_an_untrusted_owner_is_named_with_its_account_and_who_would_do(self):
        owners = [
            # (--owner, how the console shows it)
            ("S-1-5-21-1004336348-1177238915-682003330-1001", r"S-1-5-21-1004336348-1177238915-682003330-1001"),
            ("BU", r"S-1-5-32-545 \(BUILTIN\\\\Users\)"),
            ("default", r"nobody"),
        ]
        with holding_mutex(SERVER_MUTEX), running(Client()) as (client,):
            for owner, _ in owners:
                with running(StandIn("--owner", owner, "--close")) as (stand_in,):
                    for tries in range(1, 3):
                        self.assertEqual(submit("secret"), (b"secret", b"Pipe connection failed."))
                        # The stand-in makes its next instance only once a
                        # connection is there; until then a client finds the
                        # pipe busy, and would say so.
                        deadline = time.monotonic() + START_TIMEOUT
                        while stand_in.count("connection closed") < tries and time.monotonic() < deadline:
                            time.sleep(0.01)
                    self.assertEqual(stand_in.requests(), [])
                # Another owner is the same kind of cause, news again only
                # after an answer; the connection that gave it then breaks,
                # so that the next submission connects afresh.
                with running(StandIn()):
                    self.assertEqual(submit("hi"), (b"hi", b"echo: hi"))
                self.assertIn(submit("lost")[1], (b"Write to pipe failed.", b"Read from pipe failed."))
            self.assertEqual(client.stop(), 0)
        lines = [line for line in client.lines["stderr"] if "untrusted server" in line]
        self.assertEqual(len(lines), len(owners), client.lines["stderr"])
        for line, (owner, shown) in zip(lines, owners):
            with self.subTest(owner=owner):
                self.assertRegex(line, f"^kzr2-client: Pipe connection failed, untrusted server: the pipe "
                                       f"{PIPE_SHOWN} is owned by {shown}, which the client does not trust; "
                                       f"it trusts {TRUSTED}$")

    @unittest.skipUnless(PROBE, "needs kzr2-probe (KZR2_PROBE)")
    def test_every_instance_busy_is_said_and_a_freed_one_serves(self):
        with running(StandIn("--instances", "1")) as (stand_in,), running(Client()) as (client,):
            holder = Process(PROBE + ["hold", PIPE_PATH])
            try:
                holder.wait_for("holding", timeout=START_TIMEOUT)
                for _ in range(3):
                    self.assertEqual(submit("hello"), (b"hello", b"Pipe connection failed."))
            finally:
                holder.kill()
            stand_in.wait_for("connection closed", timeout=START_TIMEOUT)
            # The stand-in makes the freed instance within its next poll;
            # the same cause, should it come again meanwhile, is not said again.
            deadline = time.monotonic() + START_TIMEOUT
            while submit("hello") != (b"hello", b"echo: hello"):
                self.assertLess(time.monotonic(), deadline, "the freed instance never served")
                time.sleep(0.05)
            self.assertEqual(client.stop(), 0)
        self.assertEqual(client.lines["stderr"], [
            f"kzr2-client: Pipe connection failed, server busy: every instance of the pipe {PIPE_PATH} is busy "
            "(ERROR_PIPE_BUSY); the client does not wait, so the server must have an instance waiting for it"])

    @unittest.skipUnless(PROBE, "needs kzr2-probe (KZR2_PROBE)")
    def test_the_open_of_a_path_outside_the_pipes_says_why(self):
        # The client's own path is fixed; the probe opens others through the
        # same call. Windows folds ".." away, so such a path would open a
        # file or a folder in place of a pipe; any other failure gives the
        # system's code and text.
        cases = [
            (r"\\.\pipe\..\C:\windows", "the pipe's path is not of the form \\\\.\\pipe\\NAME"),
            (r"\\.\pipe\a/../../C:/windows", "the pipe's path is not of the form \\\\.\\pipe\\NAME"),
            ("\\\\.\\pipe\\" + "a" * 300, "cannot be opened: error 206: "),
        ]
        for path, said in cases:
            with self.subTest(path=path[:30]):
                shown = subprocess.run(PROBE + ["pipe", path], stdin=subprocess.DEVNULL, capture_output=True,
                                       timeout=START_TIMEOUT)
                self.assertEqual(shown.returncode, 1, shown.stdout)
                self.assertIn(said, shown.stdout.decode())


class PeerTest(unittest.TestCase):
    """Whose connection a POST came on: wine's table of connections names no
    owner (every row has PID 0, the client's own listener's too), so the
    client cannot tell, says so once, and serves every submission."""

    @unittest.skipUnless(WINE, "Windows' own table names the owners")
    def test_under_wine_the_check_cannot_be_made_and_that_is_said_once(self):
        with running(StandIn()) as (stand_in,), running(Client()) as (client,):
            self.assertEqual(get()[0], "HTTP/1.1 200 OK")
            self.assertEqual(client.not_checked, 0)
            for n in range(3):
                self.assertEqual(submit(f"hi {n}"), (f"hi {n}".encode(), f"echo: hi {n}".encode()))
            self.assertEqual(stand_in.wait_requests(3), ["hi 0", "hi 1", "hi 2"])
            self.assertEqual(client.stop(), 0)
        self.assertEqual((client.not_checked, client.lines["stderr"]), (1, []), NOT_CHECKED)


class PipeTypeTest(unittest.TestCase):
    """The server chooses its pipe's type. On a byte-type pipe (the common
    form) the exchange is the same, one write and one read of at most 511
    bytes, but nothing marks where a reply ends."""

    def test_the_exchange_on_a_byte_type_pipe(self):
        text = "r" * 255
        cases = [
            # (stand-in flags, request, reply shown, next request's reply shown)
            ([], "hello", b"echo: hello", b"echo: next"),
            (["--zero"], "abc", b"echo: abc", b"echo: next"),
            # What one read leaves of a longer reply is dropped before the
            # next request, never shown as its reply.
            (["--long"], "first", b"echo: first" + b"." * 500, b"echo: next" + b"." * 501),
            (["--long"], text, b"echo: " + text.encode() + b"." * 250, b"echo: next" + b"." * 501),
            (["--close"], "x", b"Read from pipe failed.", b"Read from pipe failed."),
        ]
        for flags, request, shown, next_shown in cases:
            with self.subTest(flags=flags, request=request[:8]), running(StandIn("--byte", *flags)) as (stand_in,), \
                    running(Client()) as (client,):
                self.assertEqual(submit(request), (request.encode(), shown))
                self.assertEqual(submit("next"), (b"next", next_shown))
                if flags == []:
                    self.assertEqual(stand_in.wait_requests(2), [request, "next"])
                    self.assertEqual(stand_in.connections(), 1)
                self.assertEqual(client.stop(), 0)

    def test_a_reply_ends_where_its_message_ends(self):
        # The stand-in sends its echo and then "unasked" before it takes the
        # request, so both wait in the pipe when the client reads: a read in
        # byte mode would take them together.
        with running(StandIn("--twice")) as (stand_in,), running(Client()) as (client,):
            self.assertEqual(submit("one"), (b"one", b"echo: one"))
            self.assertEqual(submit("two"), (b"two", b"echo: two"))
            self.assertEqual(stand_in.wait_requests(2), ["one", "two"])
            self.assertEqual(client.stop(), 0)

    def test_nothing_of_what_waits_before_a_request_is_taken_for_its_reply(self):
        def shown(text):
            """What the page shows of a 1500-byte reply: its first 511 bytes."""
            return (b"echo: " + text.encode() + b"." * 1500)[:511]

        cases = [
            # (stand-in flags, whether to wait for the unasked messages, the
            # two replies shown)
            # 989 bytes are left of the first reply: on a message-type pipe
            # the read drops them, in two parts of 512; on a byte-type one
            # the drain before the next request does.
            (["--long-size", "1500"], False, shown("first"), shown("next")),
            # Three messages of 300 bytes wait before the next request: the
            # drain drops each of them (on a byte-type pipe, 900 bytes).
            (["--unasked", "3"], True, b"echo: first", b"echo: next"),
        ]
        for pipe_type in ("message", "byte"):
            for flags, unasked, first, then in cases:
                type_flags = ["--byte"] if pipe_type == "byte" else []
                with self.subTest(pipe=pipe_type, flags=flags), \
                        running(StandIn(*type_flags, *flags)) as (stand_in,), running(Client()) as (client,):
                    self.assertEqual(submit("first"), (b"first", first))
                    if unasked:
                        stand_in.wait_for("sent 3 unasked messages")
                    self.assertEqual(submit("next"), (b"next", then))
                    self.assertEqual(stand_in.wait_requests(2), ["first", "next"])
                    self.assertEqual(client.stop(), 0)

    def test_a_flood_of_unasked_messages_ends_the_drain_within_its_bound(self):
        # One unasked message of 2 MB waits before the next request: more
        # than the drain takes (256 reads of 4 KiB), as a server that keeps
        # sending would leave. The connection is given up before the request
        # is written, and the next submission connects afresh.
        for pipe_type in ("message", "byte"):
            type_flags = ["--byte"] if pipe_type == "byte" else []
            with self.subTest(pipe=pipe_type), \
                    running(StandIn(*type_flags, "--unasked", "1", "--unasked-size", "2000000")) as (stand_in,), \
                    running(Client()) as (client,):
                self.assertEqual(submit("first"), (b"first", b"echo: first"))
                stand_in.wait_for("sending 1 unasked messages of 2000000 bytes")
                time.sleep(0.3)  # from the line to its write
                started = time.monotonic()
                self.assertEqual(submit("next"), (b"next", b"Write to pipe failed."))
                self.assertLess(time.monotonic() - started, 10, "the drain outlasted its bound")
                self.assertEqual(submit("again"), (b"again", b"echo: again"))
                self.assertEqual(stand_in.wait_requests(2), ["first", "again"])
                self.assertEqual(stand_in.connections(), 2)
                self.assertEqual(client.stop(), 0)
                self.assertEqual(client.lines["stderr"], [
                    "kzr2-client: Write to pipe failed: the server kept sending messages that were not asked for "
                    "(more than 256, or for 1000 ms); the connection is closed unwritten"])

    def test_the_drain_drops_as_many_reads_as_its_bound_and_gives_up_at_one_more(self):
        # One-byte unasked messages: on a message-type pipe each takes one of
        # the drain's 256 reads, on a byte-type one they are all one read.
        cases = [
            # (pipe type, unasked messages, the next submission's reply)
            ("message", 256, b"echo: next"),
            ("message", 257, b"Write to pipe failed."),
            ("byte", 257, b"echo: next"),
        ]
        for pipe_type, count, then in cases:
            type_flags = ["--byte"] if pipe_type == "byte" else []
            with self.subTest(pipe=pipe_type, count=count), \
                    running(StandIn(*type_flags, "--unasked", str(count), "--unasked-size", "1")) as (stand_in,), \
                    running(Client()) as (client,):
                self.assertEqual(submit("first"), (b"first", b"echo: first"))
                stand_in.wait_for(f"sent {count} unasked messages")
                self.assertEqual(submit("next"), (b"next", then))
                self.assertEqual(client.stop(), 0)

    @unittest.skipUnless(PROBE, "needs kzr2-probe (KZR2_PROBE)")
    def test_the_client_end_has_the_exchanges_rights_and_read_mode(self):
        # Wine does not enforce a pipe's descriptor, so the rights are read
        # back from the connected handle instead.
        for flags, read_mode in (([], "message"), (["--byte"], "byte")):
            with self.subTest(read_mode=read_mode), running(StandIn(*flags)):
                shown = subprocess.run(PROBE + ["pipe", PIPE_PATH], stdin=subprocess.DEVNULL, capture_output=True,
                                       timeout=START_TIMEOUT)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                access_line, mode_line = shown.stdout.decode().splitlines()
                access = int(access_line.removeprefix("access: "), 16)
                self.assertFalse(access & FILE_CREATE_PIPE_INSTANCE, access_line)
                self.assertEqual(access, CLIENT_PIPE_ACCESS, access_line)
                self.assertEqual(mode_line, f"read mode: {read_mode}")


class ServerThatTakesNoRequestTest(unittest.TestCase):
    """A server that accepts the connection and then hangs, taking nothing
    off the pipe, holds the client's flush, which returns only once the
    server has read the request. The exchange's bound of 30 s, from the
    start of the write, covers the flush too. Waits the real 30 s."""

    @waits_out_a_bound
    def test_the_flush_ends_at_the_exchanges_bound_and_enter_then_ends_the_client_at_once(self):
        with running(StandIn("--no-read")) as (stand_in,), running(Client()) as (client,):
            outcome = {}

            def browser():
                outcome["fields"] = submit("unread")
                outcome["at"] = time.monotonic()

            started = time.monotonic()
            waiter = threading.Thread(target=browser, daemon=True)
            waiter.start()
            stand_in.wait_for("connection opened")
            waiter.join(45)
            self.assertIn("fields", outcome, "the submission outlasted the exchange's bound")
            self.assertEqual(outcome["fields"], (b"unread", b"Read from pipe timed out."))
            self.assertGreaterEqual(outcome["at"] - started, 29)
            self.assertEqual(stand_in.requests(), [])
            # The connection was closed at the bound: were it still open, the
            # next submission would meet the server's end ("Write to pipe
            # failed."), not a new server.
            stand_in.kill()
            with running(StandIn()) as (healthy,):
                self.assertEqual(submit("after"), (b"after", b"echo: after"))
                self.assertEqual(healthy.requests(), ["after"])
            stopping = time.monotonic()
            self.assertEqual(client.stop(timeout=10), 0)
            self.assertLess(time.monotonic() - stopping, 5, "Enter did not end the client at once")
            self.assertEqual(client.lines["stderr"], [
                "kzr2-client: Read from pipe timed out: the server took no request off the pipe within 30 s; "
                "the connection is closed, so a late reply is never shown"])


# Our own user, as kzr2-check-server shows it: its SID and its account's name.
OWN_USER = r"S-1-5-21-[0-9-]+ \([^)]+\)"


def shown(sid):
    """A SID as kzr2-check-server shows it, with its account's name where one resolves."""
    return re.escape(sid) + r"( \([^)]+\))?"


class CheckServerTest(unittest.TestCase):
    """kzr2-check-server against the servers that Windows deployments run,
    and against pipes and mutexes that break the contract. Wine enforces
    neither who may own a pipe nor its descriptor, but keeps and reports
    both, so one user can make each kind here."""

    def failed(self, findings):
        return [name for verdict, name, _ in findings if verdict == "FAIL"]

    def text(self, findings, name):
        return next(text for _, found, text in findings if found == name)

    def test_servers_that_the_client_trusts_pass(self):
        cases = [
            # (stand-in flags, the owner as shown, the mutex's verdict)
            ([], OWN_USER, "ok"),
            (["--byte"], OWN_USER, "ok"),
            (["--owner", "SY"], r"S-1-5-18 \(NT AUTHORITY\\\\SYSTEM\)", "ok"),
            (["--owner", "BA"], r"S-1-5-32-544 \(BUILTIN\\\\Administrators\)", "ok"),
            (["--owner", "LS"], shown("S-1-5-19"), "ok"),
            (["--owner", "NS"], shown("S-1-5-20"), "ok"),
            (["--owner", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"],
             shown("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"), "ok"),
            # A service's mutex, which a standard user may not open: a note.
            (["--service-mutex"], OWN_USER, "note"),
        ]
        for flags, owner, mutex in cases:
            with self.subTest(flags=flags), running(StandIn(*flags)) as (stand_in,):
                code, findings, others, errors = check_server()
                self.assertEqual((self.failed(findings), others), ([], []), findings)
                self.assertEqual(code, 0, errors)
                self.assertRegex(self.text(findings, "owner"), "^the pipe's owner is " + owner + ", whom the client trusts$")
                self.assertRegex(self.text(findings, "pipe type"), "^byte type" if "--byte" in flags else "^message type")
                self.assertIn((mutex, "mutex"), [(v, n) for v, n, _ in findings])
                self.assertEqual(stand_in.requests(), [])

    def test_each_broken_rule_fails_its_check(self):
        another_user = "S-1-5-21-1004336348-1177238915-682003330-1001"
        cases = [
            # (stand-in flags, an object at the mutex's name, the checks that fail, a pattern of the first one's line)
            # The stand-in runs as our own user, whom the client would trust: the owner is the cause.
            (["--owner", another_user], None, ["owner", "client's open"],
             "^the pipe's owner is " + another_user + ", though the server runs as " + OWN_USER +
             "; the client trusts only its own user S-1-5-21-.*; fix: set the owner in the pipe's descriptor"),
            (["--owner", "BU"], None, ["owner", "client's open"],
             r"^the pipe's owner is S-1-5-32-545 \(BUILTIN\\\\Users\), though the server runs as "),
            (["--owner", "WD"], None, ["owner", "client's open"], r"^the pipe's owner is S-1-1-0 \((\\\\)?Everyone\),"),
            (["--owner", "S-1-5-80-0"], None, ["owner", "client's open"],
             r"^the pipe's owner is S-1-5-80-0( \([^)]+\))?, though the server runs as "),
            # A descriptor that names no owner: the system picks one (under wine the user's primary
            # group). The server's own grant is no other's.
            (["--owner", "none"], None, ["owner", "client's open"],
             r"^the pipe's owner is S-1-5-[0-9-]+ \([^)]+\), though the server runs as " + OWN_USER +
             r";.*; fix: set the owner in the pipe's descriptor to the server's own account"),
            (["--grant", "WD"], None, ["descriptor"],
             r"make instances of the pipe .*: S-1-1-0 \(\\?Everyone\) \(access 0x[0-9a-f]{8}\);"),
            (["--grant-all", "WD"], None, ["descriptor"],
             r"make instances of the pipe .*: S-1-1-0 \(\\?Everyone\) \(access 0x[0-9a-f]{8}\);"),
            (["--grant", another_user], None, ["descriptor"], another_user + r" \(access"),
            # One instance: while a client is connected, every other finds the pipe busy.
            (["--instances", "1"], None, ["instances"], r"^at most 1 instance; 1 now: while a client"),
            # A server that closes its one instance before it makes the next: for a moment
            # after a client has gone, the pipe is gone too (InstanceLinesTest).
            (["--instances", "1", "--remake"], None, ["instances", "next instance"],
             r"^at most 1 instance; 1 now: while a client"),
            (["--no-mutex"], None, ["mutex"], r"^there is no Global\\KZR-2 Server: the client would warn"),
            (["--no-mutex"], "hold-event", ["mutex"], r"^an object named Global\\KZR-2 Server is there, but it is no mutex"),
        ]
        for flags, holder_command, failed, pattern in cases:
            with self.subTest(flags=flags, holder=holder_command), running(StandIn(*flags)) as (stand_in,), \
                    contextlib.ExitStack() as stack:
                if holder_command:
                    holder = stack.enter_context(running(Process(MUTEX_TOOL + [holder_command, SERVER_MUTEX])))[0]
                    holder.wait_for("holding", timeout=START_TIMEOUT)
                code, findings, others, errors = check_server()
                self.assertEqual(others, [])
                self.assertEqual(self.failed(findings), failed, findings)
                self.assertRegex(self.text(findings, failed[0]), pattern)
                self.assertRegex(self.text(findings, failed[0]), r'\(see "Windows: [^"]+" in server-contract\.md\)$')
                self.assertEqual(code, 1, errors)
                self.assertEqual(stand_in.requests(), [])

    def test_a_list_of_grants_is_cut_before_a_whole_entry(self):
        # Twelve SIDs that differ in their last digits: a cut entry would read
        # as another SID of the same shape.
        granted = [f"S-1-5-21-1004336348-1177238915-682003330-{1001 + n}" for n in range(12)]
        flags = [flag for sid in granted for flag in ("--grant", sid)]
        with running(StandIn(*flags)) as (stand_in,):
            code, findings, others, errors = check_server()
        self.assertEqual((code, self.failed(findings), others), (1, ["descriptor"], []), findings)
        listed = re.search(r"serve the client under its owner: (.*); fix: ", self.text(findings, "descriptor")).group(1)
        entries = listed.split(", ")
        self.assertEqual(entries[-1], "...", listed)
        self.assertGreater(len(entries), 2, listed)
        for shown_entry, sid in zip(entries[:-1], granted):
            self.assertRegex(shown_entry, "^" + re.escape(sid) + r" \(access 0x[0-9a-f]{8}\)$")

    def test_a_byte_type_pipe_is_a_note_and_an_empty_request_is_not_sent(self):
        # An empty request reaches a byte-type pipe's server as nothing: no
        # server could answer it, so nothing waits out the client's 30 s.
        with running(StandIn("--byte")) as (stand_in,):
            code, findings, others, errors = check_server("--send", "")
            self.assertEqual((code, self.failed(findings), others), (0, [], []), findings)
            self.assertIn(("note", "send", "not sent: on a byte-type pipe an empty request reaches the server as "
                           "nothing, so that no server can answer it, and every empty submission of the "
                           "client shows \"Read from pipe timed out.\" after 30 s; a message-type pipe "
                           "carries it"), findings)
            self.assertRegex(self.text(findings, "pipe type"), r"^byte type: .*an empty submission shows "
                             r"\"Read from pipe timed out\.\" after 30 s")
            self.assertIn(("note", "pipe type"), [(v, n) for v, n, _ in findings])
            self.assertEqual(stand_in.requests(), [])

    def test_a_server_that_closes_after_each_reply_fails(self):
        # The client keeps its connection: the next submission meets the
        # closed one, as the line says.
        with running(StandIn("--close-after-reply")) as (stand_in,):
            code, findings, others, errors = check_server("--send", "once")
            self.assertEqual((code, self.failed(findings), others), (1, ["second message"], []), findings)
            self.assertRegex(self.text(findings, "send"), r'^reply of 10 bytes in [0-9.]+ ms: "echo: once"$')
            self.assertRegex(self.text(findings, "second message"),
                             r"^the server closed the connection after its reply; .*every second submission "
                             r"fails; fix: keep the connection open")
            self.assertEqual(stand_in.wait_requests(1), ["once"])
            with running(Client()) as (client,):
                shown = [submit(f"s{n}")[1] for n in range(4)]
                self.assertEqual(client.stop(), 0)
            self.assertEqual(shown[0::2], [b"echo: s0", b"echo: s2"], shown)
            for failed in shown[1::2]:
                self.assertIn(failed, (b"Write to pipe failed.", b"Read from pipe failed."), shown)


    def test_a_pipe_at_a_near_name_is_named(self):
        # Not taken for no server. Wine does not list \\.\pipe\, so there the
        # checker asks for the near names that it knows; Windows lists them.
        for name, shown_name in ((r"KZR-2 Server", r"KZR-2 Server"), (r"Global\KZR-2", r"Global\\KZR-2"),
                                 ("kzr2", "KZR2")):
            with self.subTest(name=name), running(StandIn("--pipe", "\\\\.\\pipe\\" + name)) as (stand_in,):
                code, findings, others, errors = check_server()
                self.assertEqual((code, others), (1, []), findings)
                self.assertEqual(self.failed(findings), ["pipe"], findings)
                self.assertRegex(self.text(findings, "pipe"),
                                 "^there is no pipe " + PIPE_SHOWN + r", but there is \\\\\.\\pipe\\(?i:" +
                                 re.escape(shown_name) + r"): the client opens " + PIPE_SHOWN + " alone")
                self.assertNotIn("not running", "\n".join(text for _, _, text in findings))
                self.assertEqual(stand_in.connections(), 0, "the checker connected to the other pipe")

    def test_with_no_pipe_at_all_the_line_says_what_was_looked_for(self):
        code, findings, others, errors = check_server()
        self.assertEqual((code, others), (1, []), findings)
        self.assertRegex(self.text(findings, "pipe"),
                         "^there is no pipe " + PIPE_SHOWN + r": is the server running\? Nor is there (one of these "
                         r"near names \(the pipes cannot be listed here: error \d+[^)]*\): KZR-2 Server, .*KZR 2|a pipe "
                         r"of a near name .* among those that \\\\\.\\pipe\\ lists);")

    def test_a_pipe_that_is_gone_between_two_clients(self):
        # Gone for a moment is not called busy, nor the running server one
        # that is not running.
        with running(StandIn("--instances", "1", "--remake")):
            code, findings, others, errors = check_server()
        self.assertEqual(self.failed(findings), ["instances", "next instance"], findings)
        self.assertRegex(self.text(findings, "next instance"),
                         r"^when a connection ended, the pipe was gone for \d+ ms, until the server made it again "
                         r"\(error \d+[^)]*\): a client that came then was told that there is no pipe")
        self.assertIn(("ok", "client's open"), [(v, n) for v, n, _ in findings])
        self.assertNotIn("not running", "\n".join(text for _, _, text in findings))

    @unittest.skipUnless(PROBE, "needs kzr2-probe (KZR2_PROBE)")
    def test_the_only_instance_held_by_a_client(self):
        # The limit cannot be read without a free instance, so the line names
        # it as a cause.
        with running(StandIn("--instances", "1")) as (stand_in,):
            holder = Process(PROBE + ["hold", PIPE_PATH])
            try:
                holder.wait_for("holding", timeout=START_TIMEOUT)
                code, findings, others, errors = check_server()
            finally:
                holder.kill()
        self.assertEqual(self.failed(findings), ["pipe"], findings)
        self.assertRegex(self.text(findings, "pipe"),
                         r"^every instance of " + PIPE_SHOWN + r" stayed busy for 1000 ms, .*: the pipe's limit of "
                         r"instances, which cannot be read while none is free, is reached, or the server makes no "
                         r"next instance; fix: make the pipe with PIPE_UNLIMITED_INSTANCES")


def lingering_connections():
    """The connections on the client's side of port 49374 in TIME-WAIT."""
    if not WINE:
        shown = subprocess.run(["netstat", "-an"], capture_output=True, text=True, timeout=30, check=True)
        return [line for line in shown.stdout.splitlines()
                if "TIME_WAIT" in line and len(line.split()) > 1 and line.split()[1].endswith(":49374")]
    # Wine's sockets are the Linux host's.
    shown = subprocess.run(["ss", "-Htan", "state", "time-wait", "( sport = :49374 )"], capture_output=True,
                           text=True, timeout=10, check=True)
    return shown.stdout.splitlines()


class RestartTest(unittest.TestCase):
    """Both loopback addresses stay the client's while it runs, and are its
    own again when it is started right after a busy run. (Under wine an
    exclusive bind passes lingering connections as well, so the second test
    holds here either way; Windows is argued in docs/design.md.)"""

    @unittest.skipUnless(PROBE, "needs kzr2-probe (KZR2_PROBE)")
    def test_no_other_program_can_bind_either_address(self):
        with running(StandIn()), running(Client()) as (client,):
            for address in ("127.0.0.1", "::1"):
                for option in ("none", "reuse", "exclusive"):
                    with self.subTest(address=address, option=option):
                        shown = subprocess.run(PROBE + ["bind", address, str(PORT), option],
                                               stdin=subprocess.DEVNULL, capture_output=True, timeout=START_TIMEOUT)
                        self.assertEqual(shown.stdout.decode().strip(), "refused", shown.stderr)
                if not WINE:
                    continue  # a Linux socket is there only beside wine
                with self.subTest(address=address, option="Linux, SO_REUSEADDR and SO_REUSEPORT"), \
                        socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET) as squatter:
                    squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
                    with self.assertRaises(OSError):
                        squatter.bind((address, PORT))
            self.assertEqual(client.stop(), 0)

    def test_a_client_started_right_after_a_busy_run_serves(self):
        with running(StandIn()):
            with running(Client()) as (client,):
                for _ in range(20):
                    self.assertEqual(get()[2], empty_page())
                    exchange(b"GET / HTTP/1.0\r\n\r\n", address="::1")
                self.assertEqual(client.stop(), 0)
            self.assertGreaterEqual(len(lingering_connections()), 20, "nothing lingers, so this shows nothing")
            with running(Client()) as (client,):
                self.assertEqual(get()[2], empty_page())
                self.assertIn(b"200 OK", exchange(b"GET / HTTP/1.0\r\n\r\n", address="::1"))
                self.assertEqual(submit("again"), (b"again", b"echo: again"))
                self.assertEqual(client.stop(), 0)



# Python makes a Windows pipe non-blocking, to fill it, from 3.12 on.
@unittest.skipIf(os.name == "nt" and sys.version_info < (3, 12), "filling a pipe needs Python 3.12 on Windows")
class ConsoleThatTakesNothingTest(ConsoleThatTakesNothingCases, unittest.TestCase):
    """A full pipe that nobody reads as standard error, which is what a
    console in select mode (a click in its window) is to a writer: the
    lines go out through WriteFile from a writer of their own, so that no
    page, refusal or stop waits for them, and the C runtime's exit, which
    flushes its streams, finds none of them held."""


if __name__ == "__main__":
    unittest.main()
