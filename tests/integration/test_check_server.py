"""kzr2-check-server against the stand-in in each of its modes, and on
Linux against servers that break each rule of the contract: its lines,
what it finds failed, and its exit codes."""
import contextlib
import os
import re
import stat
import subprocess
import sys
import unittest

from harness import (ANOTHER_USER, LINUX_PLATFORM, SERVER_MUTEX, Process, StandIn, become_another_user, become_nobody, check_server,
                     holding_mutex, mutex_path, python_server, running, waits_out_a_bound)

# The checks that pass a good server, by platform.
# On Linux, run by a user other than root, it also sees the server keep a
# connection of that user; as root it needs a request (--send) to judge
# whom a server run as root serves.
CHECKS = ({"pipe", "server's user", "mutex file", "mutex"} | ({"this user"} if os.geteuid() != 0 else set())
          if LINUX_PLATFORM else
          {"pipe", "owner", "descriptor", "pipe type", "instances", "next instance", "client's open", "mutex"})
# What the checker sends as nobody, run as root with --send.
OTHER_USER_REQUEST = "kzr2-check-server: a request of another user"
CONTRACT_POINTER = re.compile(r'; fix: .+ \(see "[^"]+" in server-contract\.md\)$')


def verdicts(findings, verdict):
    return [name for found, name, _ in findings if found == verdict]


def logged(text):
    """A request text as the stand-in logs it."""
    return "".join(f"\\x{ord(c):02x}" if ord(c) < 0x20 or ord(c) >= 0x7f or c in '"\\' else c for c in text)


def line_of(findings, name):
    """The text of the finding of that name (the first)."""
    for _, found, text in findings:
        if found == name:
            return text
    raise AssertionError(f"no finding {name!r} in {findings!r}")


class CheckServerTest(unittest.TestCase):
    def setUp(self):
        # A lock file that an earlier test's server of another user left is
        # that user's, a note of its own.
        if LINUX_PLATFORM:
            with contextlib.suppress(FileNotFoundError):
                mutex_path(SERVER_MUTEX).unlink()

    def assert_passes(self, code, findings, others, errors):
        self.assertEqual(others, [], "every line is a finding")
        self.assertEqual(verdicts(findings, "FAIL"), [], findings)
        self.assertLessEqual(CHECKS, set(verdicts(findings, "ok")), findings)
        self.assertEqual(code, 0, errors)

    def test_the_stand_in_passes_in_each_mode(self):
        # Nothing is sent: a server that misbehaves only in its replies passes.
        for flags in ([], ["--close"], ["--silent"], ["--long"], ["--zero"], ["--empty"], ["--twice"],
                      ["--delay", "100"]):
            with self.subTest(flags=flags), running(StandIn(*flags)) as (stand_in,):
                code, findings, others, errors = check_server()
                self.assert_passes(code, findings, others, errors)
                self.assertEqual(stand_in.requests(), [], "the checker sent something")
                self.assertIn(("note", "send", "nothing was sent (--send TEXT makes the client's exchanges)"), findings)

    def test_send_makes_one_exchange_and_shows_the_reply(self):
        cases = [
            # (stand-in flags, text, exit code, the "send" line's pattern, the "second message" verdict)
            ([], "hello", 0, r'^reply of 11 bytes in [0-9.]+ ms: "echo: hello"$', "ok"),
            # Replies are shown escaped as the client's console lines are:
            # zero bytes, quotes and backslashes too, so that the text of a
            # reply can neither end its quotes nor pass for an escape.
            (["--zero"], "ab", 0, r'^reply of 15 bytes in [0-9.]+ ms: "echo: ab\\x00hidden"$', "ok"),
            ([], 'q"\\\x1b[2J\\x1b', 0,
             r'^reply of 17 bytes in [0-9.]+ ms: "echo: q\\"\\\\\\x1b\[2J\\\\x1b"$', "ok"),
            (["--empty"], "", 0, r'^reply of 0 bytes in [0-9.]+ ms: ""$', "ok"),
            (["--long"], "x", 0, r'^reply of 511 bytes in [0-9.]+ ms: "echo: x\.+"$', "ok"),
            (["--delay", "300"], "slow", 0, r'^reply of 10 bytes in (3[0-9][0-9]|[4-9][0-9][0-9]|[0-9]{4,})\.[0-9] ms',
             "ok"),
            (["--twice"], "two", 1, r'^reply of 9 bytes in [0-9.]+ ms: "echo: two"$', "FAIL"),
            (["--close"], "gone", 1, r'^"Read from pipe failed\.": the server closed the connection without a reply',
             None),
            ([], "r" * 255, 0, r'^reply of 261 bytes', "ok"),
            # The connection is the client's for its next submissions.
            (["--close-after-reply"], "bye", 1, r'^reply of 9 bytes in [0-9.]+ ms: "echo: bye"$', "FAIL"),
        ]
        for flags, text, exit_code, pattern, second in cases:
            with self.subTest(flags=flags, text=text[:10]), running(StandIn(*flags)) as (stand_in,):
                code, findings, others, errors = check_server("--send", text)
                self.assertEqual(others, [])
                self.assertEqual(code, exit_code, findings)
                self.assertRegex(line_of(findings, "send"), pattern)
                # Where all of that passed, an empty request follows on the
                # same connection, unless the text was empty already.
                empty_too = second == "ok" and text != ""
                sent = [logged(text)] + ([""] if empty_too else [])
                # As root on Linux, nobody sent a request first: the checker's own, not the text.
                by_nobody = [OTHER_USER_REQUEST] if LINUX_PLATFORM and os.geteuid() == 0 else []
                self.assertEqual(stand_in.wait_requests(len(by_nobody + sent)), by_nobody + sent,
                                 "the requests, as they were given")
                if second is None:
                    self.assertNotIn("second message", [name for _, name, _ in findings])
                else:
                    self.assertIn(second, [v for v, name, _ in findings if name == "second message"])
                if empty_too:
                    self.assertRegex(line_of(findings, "empty request"),
                                     r'^reply of \d+ bytes in [0-9.]+ ms: "echo: ')
                else:
                    self.assertNotIn("empty request", [name for _, name, _ in findings])
        with running(StandIn("--twice")):
            _, findings, _, _ = check_server("--send", "t")
            self.assertRegex(line_of(findings, "second message"),
                             r'^7 more bytes followed, unasked: "unasked"; fix: .*server-contract\.md\)$')

    @unittest.skipIf(LINUX_PLATFORM, "a Windows byte-type pipe")
    def test_an_empty_request_alone_is_not_sent_on_a_byte_type_pipe(self):
        # No server could answer it, so the note says what the type costs,
        # and nothing waits out the client's 30 s.
        with running(StandIn("--byte")) as (stand_in,):
            code, findings, _, errors = check_server("--send", "")
            self.assertEqual(code, 0, findings)
            self.assertIn(("note", "send", "not sent: on a byte-type pipe an empty request reaches the server as "
                                           "nothing, so that no server can answer it, and every empty submission "
                                           "of the client shows \"Read from pipe timed out.\" after 30 s; a "
                                           "message-type pipe carries it"), findings)
            self.assertEqual(stand_in.requests(), [])

    @waits_out_a_bound
    def test_a_silent_server_times_out_in_the_clients_bound(self):
        # 30 s: the client's own bound.
        with running(StandIn("--silent")):
            code, findings, _, _ = check_server("--send", "anyone?")
        self.assertEqual(code, 1)
        self.assertRegex(line_of(findings, "send"),
                         r'^"Read from pipe timed out\.": no reply came in the 30 s that the client waits; fix: ')

    def test_exit_codes(self):
        # No server at all: every failure points to the contract, and no line
        # claims a try that could not be made.
        code, findings, others, errors = check_server()
        self.assertEqual(code, 1, findings)
        self.assertIn("pipe", verdicts(findings, "FAIL"))
        for verdict, name, text in findings:
            if verdict == "FAIL":
                self.assertRegex(text, CONTRACT_POINTER)
            self.assertNotRegex(text, "tried|other user|nobody", (name, text))
        self.assertRegex(errors, r"^kzr2-check-server: \d+ checks? failed; see server-contract\.md\r?\n$")
        # Usage errors are told apart from failed checks, with a server that passes.
        with running(StandIn()):
            for args in (["--bogus"], ["--send"], ["--send", "a", "--send", "b"], ["--send", "x" * 256], ["extra"],
                         ["--help", "--send", "a"]):
                with self.subTest(args=[a[:10] for a in args]):
                    code, findings, others, errors = check_server(*args)
                    self.assertEqual(code, 2, errors)
                    self.assertEqual((findings, others), ([], []))
                    self.assertTrue(errors.strip(), "a usage error says why")
            code, findings, others, errors = check_server("--help")
            self.assertEqual(code, 0)
            self.assertTrue(others[0].startswith("usage: kzr2-check-server"), others)
            self.assertEqual(check_server("--send", "x" * 255)[0], 0)


# A test server at the pipe's name, in Python: "stream" listens on a stream
# socket; "bound" binds a seqpacket socket and never listens; "open" accepts
# every connection, keeps it and never checks who it is; "logs" answers
# every connection's first request and prints it; "one-at-a-time" serves
# one connection until it ends (the first its own), the next waiting in the
# queue.
# Beside it: "near-zero" listens at the name with a zero byte after it,
# "near-path" at a path ending in the name; "longer" is bound at a longer
# name that begins with the pipe's; "forged" is bound at a name that holds
# a line of /proc/net/unix for a seqpacket socket bound at the pipe's name;
# "accepted" keeps a connection that its listener accepted, the listener
# gone.
TEST_SERVER = r"""
import os, socket, sys, tempfile, threading, time
kind = sys.argv[1]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM if kind == "stream" else socket.SOCK_SEQPACKET)
name = {"near-zero": b"\0KZR-2\0", "longer": b"\0KZR-2x",
        "forged": b"\0x\n0000000000000000: 00000002 00000000 00000000 0005 01 12345 @KZR-2",
        "near-path": os.path.join(tempfile.mkdtemp(), "KZR-2").encode()}.get(kind, b"\0KZR-2")
server.bind(name)
if kind not in ("bound", "longer", "forged"):
    server.listen()
kept = []
if kind == "accepted":
    client = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    client.connect(name)
    kept.append(server.accept()[0])
    server.close()
print("ready", flush=True)
while True:
    if kind in ("bound", "longer", "forged", "accepted", "near-zero", "near-path"):
        time.sleep(60)
    elif kind == "one-at-a-time":
        if not kept:
            # The first connection, as a running client's, holds the server.
            kept.append(socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET))
            kept[0].connect(name)
        connection = server.accept()[0]
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        while True:
            request, control, _, _ = connection.recvmsg(256, socket.CMSG_SPACE(12))
            if not request and not control:
                break
            connection.send(b"echo: " + request)
        connection.close()
    elif kind == "logs":
        def log(connection):
            request = connection.recv(4096)
            if request:
                print("request:", request, flush=True)
                connection.send(b"echo")
        connection = server.accept()[0]
        kept.append(connection)
        threading.Thread(target=log, args=(connection,), daemon=True).start()
    else:
        kept.append(server.accept()[0])
"""


def test_server(kind, **popen):
    # Debian's own Python, which every user may run (a private one may not be).
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    server = Process([python, "-c", TEST_SERVER, kind], stdin=subprocess.DEVNULL, **popen)
    server.wait_for("ready")
    return server


@contextlib.contextmanager
def at_the_mutex_path(make):
    """Something that make(path) puts at the server mutex's path, removed
    at the end of the block."""
    path = mutex_path(SERVER_MUTEX)
    with contextlib.suppress(FileNotFoundError):
        path.unlink()
    make(path)
    try:
        yield
    finally:
        with contextlib.suppress(FileNotFoundError):
            path.unlink()


def private_lock_file(path):
    fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.fchmod(fd, 0o600)
    os.close(fd)


def public_lock_file(path):
    fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_EXCL, 0o666)
    os.fchmod(fd, 0o666)
    os.close(fd)


def lock_file_of_another_user(path):
    public_0644_file(path)
    os.chown(path, ANOTHER_USER, ANOTHER_USER)


def public_0644_file(path):
    fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_EXCL, 0o644)
    os.fchmod(fd, 0o644)
    os.close(fd)


LOCKER = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_SH)
print("locked", flush=True)
sys.stdin.read()
"""


@contextlib.contextmanager
def lock_file_held_by_another_user():
    """A lock file of root's, on which another user holds a shared lock."""
    with at_the_mutex_path(public_0644_file):
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        with running(Process([python, "-c", LOCKER, str(mutex_path(SERVER_MUTEX))],
                             preexec_fn=become_another_user)) as (locker,):
            locker.wait_for("locked")
            yield


@unittest.skipUnless(LINUX_PLATFORM, "the Linux contract")
@unittest.skipUnless(os.geteuid() == 0, "needs root, to run servers as another user")
class LinuxRulesTest(unittest.TestCase):
    """One server for each rule that it breaks; the checker fails that rule
    and no other."""

    def test_each_broken_rule_fails_its_check(self):
        as_root, as_nobody, as_another = {}, {"preexec_fn": become_nobody}, {"preexec_fn": become_another_user}
        send_hi = ["--send", "hi"]
        cases = [
            # (what, a context with the server, whether a mutex is held beside it, the checker's arguments and
            #  options, the checks that fail, the one whose line is matched, a pattern of that line)
            # Its mutex is held by a user whom root's client does not trust.
            ("a server of another user", lambda: running(StandIn(preexec_fn=become_nobody)), False, [], as_root,
             ["server's user", "mutex"], "server's user",
             r"runs as nobody \(uid 65534\), a user the client does not trust; it trusts root \(uid 0\)"),
            ("a stream socket", lambda: running(test_server("stream")), True, [], as_root,
             ["pipe"], "pipe", r"^no seqpacket socket listens at the abstract socket @KZR-2, but a stream socket \(SOCK_STREAM\)"),
            ("a socket that does not listen", lambda: running(test_server("bound")), True, [], as_root,
             ["pipe"], "pipe", r"; a seqpacket socket \(SOCK_SEQPACKET\) is bound there but does not listen;"),
            ("a server at the name with a zero byte after it", lambda: running(test_server("near-zero")), True, [],
             as_root, ["pipe"], "pipe",
             r"^no server listens at the abstract socket @KZR-2; a seqpacket socket \(SOCK_SEQPACKET\) listens at "
             r"a near name, the abstract @KZR-2\\x00: 7 bytes after the family where the pipe's address has 6"),
            ("a server at a path", lambda: running(test_server("near-path")), True, [], as_root, ["pipe"], "pipe",
             r"listens at a near name, the path /\S+/KZR-2 in the file system, where the pipe is an abstract name"),
            # Nothing is there for the client: none of these is named as a
            # socket at the pipe's name.
            *[(what, lambda kind=kind: running(test_server(kind)), True, [], as_root, ["pipe"], "pipe",
               r"^no server listens at the abstract socket @KZR-2, nor at a near name: the KZR-2 Server is not "
               r"running; fix: listen with a SOCK_SEQPACKET socket at the abstract name")
              for what, kind in (("a socket bound at a longer name", "longer"),
                                 ("a name that forges a line of /proc/net/unix", "forged"),
                                 ("a connection whose listener has gone", "accepted"))],
            ("a user's server that keeps other users' connections",
             lambda: running(test_server("open", preexec_fn=become_another_user)), True, [], as_root,
             ["server's user", "other users"], "other users",
             r"^a silent connection of nobody \(uid 65534\) was still open after 2000 ms;"),
            # It closes only the connections that stay silent: a request tells.
            ("a user's server that answers other users",
             lambda: running(python_server("everyone", preexec_fn=become_another_user)), True, send_hi, as_root,
             ["server's user", "other users", "send"], "other users",
             r"^a request of nobody \(uid 65534\) was answered; fix: check SO_PEERCRED"),
            ("a user's server that reads other users' requests, then closes",
             lambda: running(python_server("reads-then-closes", preexec_fn=become_another_user)), True, send_hi,
             as_root, ["server's user", "other users", "send"], "other users",
             r"^a request of nobody \(uid 65534\) was read, and the connection closed without a reply; fix: check "
             r"SO_PEERCRED"),
            # Closed unread, but only once the request came: it may have been looked at.
            ("a user's server that peeks at other users' requests, then closes",
             lambda: running(python_server("peeks-then-closes", preexec_fn=become_another_user)), True, send_hi,
             as_root, ["server's user", "other users", "send"], "other users",
             r"^a request of nobody \(uid 65534\) was closed unread, but only once it came: a silent connection of "
             r"nobody stayed open for 2000 ms.*; fix: check SO_PEERCRED as soon as a connection is accepted"),
            # One connection at a time, a client's holding it: the next waits in the queue.
            ("a server that serves one connection at a time, checked by its user",
             lambda: running(test_server("one-at-a-time", preexec_fn=become_another_user)), True, [], as_another,
             ["this user"], "this user",
             r"^a connection of this user \(uid 1000\) still waited in the server's queue after 500 ms, never "
             r"accepted: .*; fix: keep accepting while connections are open, and serve each connection on its "
             r"own .*\(see \"Linux: serving each connection\""),
            ("a server that serves one connection at a time, checked by root",
             lambda: running(test_server("one-at-a-time", preexec_fn=become_another_user)), True, [], as_root,
             ["server's user", "other users"], "other users",
             r"^a connection of nobody \(uid 65534\) still waited in the server's queue after 2000 ms, never "
             r"accepted"),
            ("no mutex", lambda: running(StandIn("--no-mutex")), False, [], as_root,
             ["mutex file", "mutex"], "mutex file", r"^there is no /dev/shm/KZR-2 Server\.lock"),
            ("a lock file of mode 0600", lambda: at_the_mutex_path(private_lock_file), False, [], as_root,
             ["mutex file"], "mutex file", r"is a regular file of root with mode 0600, not 0644"),
            ("a lock file of mode 0666", lambda: at_the_mutex_path(public_lock_file), False, [], as_root,
             ["mutex file"], "mutex file", r"is a regular file of root with mode 0666, not 0644"),
            # The mode keeps the other user out; the lock is there all the same.
            ("a lock file of mode 0600, checked by nobody", lambda: at_the_mutex_path(private_lock_file), False, [],
             as_nobody, ["mutex file", "mutex"], "mutex",
             r"^Global\\KZR-2 Server is not there for this user: this user may not open /dev/shm/KZR-2 "
             r"Server\.lock, a file of root \(uid 0\) with mode 0600 \(Permission denied \(EACCES\)\); the client "
             r"would warn that the server is not running; fix: give the file mode 0644"),
            # Whoever holds the mutex is judged by the trust rule: here only another user does.
            ("a lock file held by another user", lock_file_held_by_another_user, False, [], as_root, ["mutex"],
             "mutex", r"^Global\\KZR-2 Server is held by pid \d+ of (\S+ \()?uid 1000\)?, a user the client does not trust"),
            ("a FIFO at the lock file's path", lambda: at_the_mutex_path(os.mkfifo), False, [], as_root,
             ["mutex file", "mutex"], "mutex file", r"is a FIFO \(of root\), not a regular file"),
            ("a server that takes an empty request for the end of the connection",
             lambda: running(python_server("plain-recv")), True, send_hi, as_root, ["empty request"], "empty request",
             r'^"Read from pipe failed\.": the server closed the connection without a reply after [0-9.]+ ms; '
             r'fix: take an empty message for an empty request'),
        ]
        for what, server, hold, args, popen, failed, check, pattern in cases:
            # What earlier servers left at the mutex's path is no one's.
            with contextlib.suppress(FileNotFoundError):
                mutex_path(SERVER_MUTEX).unlink()
            with self.subTest(server=what), contextlib.ExitStack() as stack:
                if hold:
                    stack.enter_context(holding_mutex(SERVER_MUTEX))
                stack.enter_context(server())
                if what.startswith(("a lock file", "a FIFO")):
                    # The mutex file is there first, so the stand-in takes it as it is.
                    stack.enter_context(running(StandIn(*(["--no-mutex"] if "FIFO" in what or "held" in what else []))))
                code, findings, others, errors = check_server(*args, **popen)
                self.assertEqual(others, [])
                self.assertEqual(verdicts(findings, "FAIL"), failed, findings)
                self.assertRegex(line_of(findings, check), pattern)
                self.assertRegex(line_of(findings, check), CONTRACT_POINTER)
                self.assertEqual(code, 1)

    @waits_out_a_bound
    def test_a_request_left_in_the_queue_is_named_so(self):
        # 30 s: the client's own bound, for a connection that the server
        # never accepts while it serves another.
        with holding_mutex(SERVER_MUTEX), running(test_server("one-at-a-time", preexec_fn=become_another_user)):
            code, findings, _, _ = check_server("--send", "anyone?", preexec_fn=become_another_user)
        self.assertEqual((code, verdicts(findings, "FAIL")), (1, ["this user", "send"]), findings)
        self.assertRegex(line_of(findings, "send"),
                         r'^"Read from pipe timed out\.": no reply came in the 30 s that the client waits: the '
                         r"connection still waited in the server's queue, never accepted, .*; fix: keep accepting "
                         r'while connections are open.*\(see "Linux: serving each connection" in server-contract\.md\)$')

    def test_a_lock_file_of_another_user_is_a_note(self):
        # A server may take the file that an earlier one made; its owner may
        # still change its mode. The server's hold is judged as ever.
        with at_the_mutex_path(lock_file_of_another_user), running(StandIn()):
            code, findings, _, errors = check_server()
        self.assertEqual((code, verdicts(findings, "FAIL")), (0, []), findings)
        self.assertRegex(line_of(findings, "mutex file"),
                         r"is a regular file of mode 0644, of (\S+ \()?uid 1000\)?, a user the client does not "
                         r"trust \(it trusts root \(uid 0\) alone\): that user may change its mode")
        self.assertIn(("note", "mutex file"), [(v, n) for v, n, _ in findings])
        self.assertRegex(line_of(findings, "mutex"), r"^Global\\KZR-2 Server is held, by the server \(pid \d+\)$")

    def test_run_by_another_user_it_notes_what_it_cannot_check(self):
        with running(StandIn(preexec_fn=become_nobody)):
            code, findings, others, errors = check_server(preexec_fn=become_nobody)
        self.assertEqual(verdicts(findings, "FAIL"), [], findings)
        self.assertRegex(line_of(findings, "server's user"), r"runs as nobody \(uid 65534\); the client trusts its own user nobody \(uid 65534\) or root")
        self.assertIn(("note", "other users"), [(v, n) for v, n, _ in findings])
        self.assertEqual(code, 0, errors)


@unittest.skipUnless(LINUX_PLATFORM, "the Linux contract")
@unittest.skipUnless(os.geteuid() == 0, "needs root, to run servers and the checker as other users")
class WhoIsServedTest(unittest.TestCase):
    """A server run by a user serves that user and root; one run as root
    serves every user unless it narrows that. The checker judges each by its
    rule and says only what it tried."""

    def other_users(self, *args):
        code, findings, others, _ = check_server(*args)
        self.assertEqual(others, [])
        return code, [(verdict, text) for verdict, name, text in findings if name == "other users"]

    def test_a_server_run_as_root_serves_every_user(self):
        with running(StandIn()) as (stand_in,):
            # A silent connection would tell nothing either way.
            self.assertEqual(self.other_users(), (0, [
                ("note", "not tried: a server run as root may serve nobody or not, and only a request tells which "
                         "(--send TEXT sends one as nobody)")]))
            self.assertEqual(self.other_users("--send", "from root"), (0, [
                ("ok", "a request of nobody (uid 65534) was answered, as a server run as root may serve every "
                       "local user")]))
            # Nobody's request, then its own exchanges.
            self.assertEqual(stand_in.wait_requests(3), [OTHER_USER_REQUEST, "from root", ""])
            code, findings, _, errors = check_server("--send", "from nobody", preexec_fn=become_nobody)
            self.assertEqual((code, verdicts(findings, "FAIL")), (0, []), findings)
            self.assertRegex(line_of(findings, "send"), r'^reply of 17 bytes in [0-9.]+ ms: "echo: from nobody"$')

    def test_a_root_server_that_serves_root_alone_is_named(self):
        with holding_mutex(SERVER_MUTEX), running(python_server("root-only")):
            # Root may narrow whom it serves: a note, which names the user.
            self.assertEqual(self.other_users("--send", "hi"), (0, [
                ("note", "the server, run as root, does not serve nobody (uid 65534): it closed a request's "
                         "connection before reading it; a client of uid 65534 shows \"Write to pipe failed.\" or "
                         "\"Read from pipe failed.\"")]))
            # The user turned away fails, with the cause and not "answer each request".
            code, findings, _, _ = check_server("--send", "hi", preexec_fn=become_nobody)
            self.assertEqual((code, verdicts(findings, "FAIL")), (1, ["this user", "send"]), findings)
            self.assertRegex(line_of(findings, "this user"),
                             r"^the server closed a connection of this user \(uid 65534\), before any request: it "
                             r"does not serve uid 65534,")
            self.assertRegex(line_of(findings, "send"),
                             r'^"(Read from|Write to) pipe failed\.": the server closed the connection before '
                             r'reading: it does not serve uid 65534; fix: serve this user: .*\(see "Who may '
                             r'connect" in server-contract\.md\)$')

    def test_a_users_server_turns_other_users_away_and_the_line_says_what_was_tried(self):
        with running(StandIn(preexec_fn=become_another_user)) as (stand_in,):
            self.assertEqual(self.other_users(), (1, [
                ("ok", "a silent connection of nobody (uid 65534) was closed; one that sends a request was not tried "
                       "(--send TEXT tries it)")]))
            # An empty request too: the kernel gives no reset for an empty
            # message closed unread, and nobody's request is never empty.
            for text in ("let me in", ""):
                self.assertEqual(self.other_users("--send", text), (1, [
                    ("ok", "a request of nobody (uid 65534) was turned away: the connection was closed before "
                           "reading, as was a silent one")]))
            self.assertEqual(stand_in.requests(), [])

    def test_the_text_goes_only_where_this_users_client_would_send_it(self):
        # A squatter of another user that answers and logs every request.
        with holding_mutex(SERVER_MUTEX), running(test_server("logs", preexec_fn=become_another_user)) as (squatter,):
            code, findings, _, _ = check_server("--send", "a secret of root's")
            self.assertEqual(code, 1)
            self.assertRegex(line_of(findings, "other users"), r"^a request of nobody \(uid 65534\) was answered")
            squatter.wait_for("request:")
            self.assertEqual(squatter.lines["stdout"], ["ready", f"request: {OTHER_USER_REQUEST.encode()!r}"])


if __name__ == "__main__":
    unittest.main()
