"""The example KZR-2 Server that the packages ship as source for the
servers' authors (examples/example-server-linux.c, or under wine
examples/example-server-windows.c), built beside the programs as
kzr2-example-server: the client and the checker against it, as a server
team would try it. KZR2_EXAMPLE_SERVER (a whole command) chooses another
build of it."""
import contextlib
import os
import re
import shlex
import socket
import stat
import subprocess
import unittest

from harness import (BIN, LINUX_PLATFORM, MUTEX_TOOL, NOBODY, SERVER_MUTEX, START_TIMEOUT, Client, Process,
                     check_server, mutex_exists, mutex_path, probe_pipe, running, submit)

EXAMPLE_COMMAND = shlex.split(os.environ.get("KZR2_EXAMPLE_SERVER", str(BIN / "kzr2-example-server")))
AS_ROOT = LINUX_PLATFORM and os.geteuid() == 0
# Another user, beside nobody: a uid that no account has.
OTHER_USER = 54321
# The one line that a server that cannot run leaves on standard error.
CANNOT_HOLD = re.compile(r"^kzr2-example-server: cannot hold the mutex Global\\KZR-2 Server\b.*: .+$")
CANNOT_SERVE = re.compile(r"^kzr2-example-server: cannot serve the pipe \\\\\.\\pipe\\KZR-2\b.*: .+$")


class ExampleServer(Process):
    def __init__(self, **popen):
        super().__init__(EXAMPLE_COMMAND, stdin=subprocess.DEVNULL, **popen)
        self.wait_for("kzr2-example-server: serving", timeout=START_TIMEOUT)


def run_example(**popen):
    """Runs the example to its end, which should come at once; gives its
    exit code and the lines of its standard error."""
    done = subprocess.run(EXAMPLE_COMMAND, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=START_TIMEOUT + 30, **popen)
    return done.returncode, done.stderr.decode("utf-8", "replace").splitlines()


def as_user(uid):
    """For preexec_fn: the child runs as uid, in a group of its own."""
    def become():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    return become


def utf8(text):
    """text's UTF-8 bytes, as the harness's submit takes them (one
    character a byte)."""
    return text.encode().decode("latin-1")


def assert_passes(test, args, **popen):
    """Runs the checker with args: every line ok or note, and exit code 0.
    Gives its findings."""
    code, findings, others, errors = check_server(*args, **popen)
    test.assertEqual(others, [], "every line is a finding")
    test.assertEqual([f for f in findings if f[0] not in ("ok", "note")], [], findings)
    test.assertEqual(code, 0, errors)
    return findings


class ExampleServerTest(unittest.TestCase):
    def test_the_client_and_the_checker_beside_it(self):
        with running(ExampleServer(), Client()) as (_, client):
            # (what is typed, the reply), all on the connection that the
            # client opens on the first and keeps.
            cases = [
                ("hello", b"echo: hello"),
                ("", b"echo: "),
                # Bytes, as the browser sent them: no encoding assumed.
                (utf8("\u00e9\u20ac\u00fc"), b"echo: \xc3\xa9\xe2\x82\xac\xc3\xbc"),
                ("r" * 255, b"echo: " + b"r" * 255),
            ]
            for text, reply in cases:
                with self.subTest(text=text[:10]):
                    self.assertEqual(submit(text), (text.encode("latin-1"), reply))
            # The client's connection stays open while the checker makes its
            # own, as a second client would. (On Linux as root, the server is
            # root's, which serves every user, and the checker, run by root,
            # tries a connection of nobody too.)
            for args in ([], ["--send", "hello"], ["--send", ""]):
                with self.subTest(checker=args):
                    findings = assert_passes(self, args)
                    if args:
                        reply = f'"echo: {args[1]}"'
                        self.assertIn(("ok", "send"), [(v, n) for v, n, _ in findings])
                        self.assertTrue(any(n == "send" and t.endswith(reply) for _, n, t in findings), findings)
            self.assertEqual(submit("still there?"), (b"still there?", b"echo: still there?"))
            self.assertEqual(client.stop(), 0)

    def test_a_second_server_is_refused_and_the_first_keeps_serving(self):
        with running(ExampleServer()):
            code, errors = run_example()
            self.assertEqual(code, 1)
            self.assertEqual(len(errors), 1, errors)
            self.assertRegex(errors[0], CANNOT_SERVE)
            with running(Client()) as (client,):
                self.assertEqual(submit("first?"), (b"first?", b"echo: first?"))
                self.assertEqual(client.stop(), 0)

    @unittest.skipIf(LINUX_PLATFORM, "Windows' objects only; LinuxExampleTest has what Linux may find there")
    def test_an_event_at_the_mutex_name_ends_it_with_one_line(self):
        with running(Process(MUTEX_TOOL + ["hold-event", SERVER_MUTEX])) as (holder,):
            holder.wait_for("holding", timeout=START_TIMEOUT)
            code, errors = run_example()
        self.assertEqual(code, 1)
        self.assertEqual(len(errors), 1, errors)
        self.assertRegex(errors[0], CANNOT_HOLD)


def remove(path):
    with contextlib.suppress(FileNotFoundError):
        if path.is_dir() and not path.is_symlink():
            path.rmdir()
        else:
            path.unlink()


@contextlib.contextmanager
def at_the_mutex_path(make):
    """What make(path) leaves at the server mutex's path (and elsewhere:
    the other paths that it gives), all removed afterwards."""
    path = mutex_path(SERVER_MUTEX)
    remove(path)
    others = []
    try:
        others = make(path) or []
        yield
    finally:
        for made in [path] + others:
            remove(made)


def file_of(uid, mode):
    """A maker for at_the_mutex_path: a regular file of uid with mode."""
    def make(path):
        path.touch()
        os.chown(path, uid, uid)
        os.chmod(path, mode)
    return make


def of_another_user(make):
    """A maker: what make makes, given to OTHER_USER."""
    def make_theirs(path):
        make(path)
        os.lchown(path, OTHER_USER, OTHER_USER)
    return make_theirs


def link_to_a_file(path):
    """A maker: a link to a regular file of mode 0644, which would open
    and lock. The link is root's, so that the kernel follows it for anyone
    (fs.protected_symlinks spares links of the folder's owner)."""
    target = path.with_name("KZR-2 elsewhere")
    file_of(OTHER_USER, 0o644)(target)
    path.symlink_to(target)
    return [target]


# Holds an exclusive lock on the file argv[1] until its standard input ends.
LOCK_HOLDER = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.read()
"""


@unittest.skipUnless(AS_ROOT, "Linux, as root: servers and clients of other users")
class LinuxExampleTest(unittest.TestCase):
    def test_whom_it_serves(self):
        # A user's own server serves that user and root, and closes the
        # connections of others unread; a server of root serves every user.
        cases = [
            # (the server's user, the connecting user, what the connection gets)
            (NOBODY, NOBODY, "answered b'echo: request of another user'"),
            (NOBODY, 0, "answered b'echo: request of another user'"),
            (NOBODY, OTHER_USER, "closed"),
            (0, NOBODY, "answered b'echo: request of another user'"),
            (0, OTHER_USER, "answered b'echo: request of another user'"),
        ]
        for server_user, user, outcome in cases:
            with self.subTest(server=server_user, user=user), running(ExampleServer(preexec_fn=as_user(server_user))):
                self.assertEqual(probe_pipe(preexec_fn=as_user(user)), outcome)

    def test_each_deployment_passes_the_client_and_the_checker(self):
        # A user's own server, with that user's client; a server of root,
        # with the client of another user (nobody).
        for server_user, user in ((NOBODY, NOBODY), (OTHER_USER, OTHER_USER), (0, NOBODY)):
            with self.subTest(server=server_user, user=user), \
                    running(ExampleServer(preexec_fn=as_user(server_user)), Client(preexec_fn=as_user(user))) as \
                    (_, client):
                self.assertEqual(submit("mine?"), (b"mine?", b"echo: mine?"))
                self.assertEqual(submit(""), (b"", b"echo: "))
                assert_passes(self, ["--send", "checked"], preexec_fn=as_user(user))
                self.assertEqual(submit("again"), (b"again", b"echo: again"))
                self.assertEqual(client.stop(), 0)
        # Run by root against a user's server, it sees nobody turned away,
        # with an empty text too.
        with running(ExampleServer(preexec_fn=as_user(OTHER_USER))):
            for args in (["--send", "as root"], ["--send", ""]):
                with self.subTest(checker_as_root_at_a_users_server=args):
                    _, findings, _, _ = check_server(*args)
                    self.assertIn(("ok", "other users"), [(v, n) for v, n, _ in findings], findings)
        # Run by root, the checker tries nobody's connection itself.
        with running(ExampleServer()):
            for args in ([], ["--send", "as root"], ["--send", ""]):
                with self.subTest(checker_as_root=args):
                    assert_passes(self, args)

    def test_the_mutex_file(self):
        path = mutex_path(SERVER_MUTEX)
        # Made by the server, under any umask: every user must be able to open it.
        with at_the_mutex_path(lambda _: None), \
                running(ExampleServer(preexec_fn=lambda: (os.umask(0o077), as_user(NOBODY)()))):
            status = os.lstat(path)
            self.assertEqual((stat.S_IFMT(status.st_mode), stat.S_IMODE(status.st_mode), status.st_uid),
                             (stat.S_IFREG, 0o644, NOBODY))
            self.assertTrue(mutex_exists(SERVER_MUTEX))
        # Left by another user's server, which had made it 0644: opened
        # read-only, as that is all its mode allows, and held.
        with at_the_mutex_path(file_of(OTHER_USER, 0o644)), running(ExampleServer(preexec_fn=as_user(NOBODY))):
            self.assertTrue(mutex_exists(SERVER_MUTEX))
            self.assertEqual(os.lstat(path).st_uid, OTHER_USER)
        self.assertFalse(mutex_exists(SERVER_MUTEX), "the lock ends with the server")

    def test_a_mutex_that_it_cannot_hold_ends_it_with_one_line(self):
        # What another user may leave in /dev/shm at the mutex's path.
        cases = [
            ("a FIFO", of_another_user(os.mkfifo)),
            ("a link", link_to_a_file),
            ("a file of mode 0600", file_of(OTHER_USER, 0o600)),
            ("a folder", of_another_user(os.mkdir)),
        ]
        for what, make in cases:
            with self.subTest(what=what), at_the_mutex_path(make):
                code, errors = run_example(preexec_fn=as_user(NOBODY))
                self.assertEqual(code, 1)
                self.assertEqual(len(errors), 1, errors)
                self.assertRegex(errors[0], CANNOT_HOLD)
        # An exclusive lock that stays: the server gives up after about a second.
        with self.subTest(what="an exclusive lock"), at_the_mutex_path(file_of(OTHER_USER, 0o644)):
            # Debian's own Python, which every user may run.
            holder = Process(["/usr/bin/python3", "-c", LOCK_HOLDER, str(mutex_path(SERVER_MUTEX))],
                             preexec_fn=as_user(OTHER_USER))
            with running(holder):
                holder.wait_for("locked")
                code, errors = run_example(preexec_fn=as_user(NOBODY))
            self.assertEqual(code, 1)
            self.assertEqual(errors, ["kzr2-example-server: cannot hold the mutex Global\\KZR-2 Server "
                                      "(/dev/shm/KZR-2 Server.lock): another process holds an exclusive lock "
                                      "on it"])
        # And nothing is left serving the pipe.
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as probe:
            self.assertNotEqual(probe.connect_ex(b"\0KZR-2"), 0)


if __name__ == "__main__":
    unittest.main()
