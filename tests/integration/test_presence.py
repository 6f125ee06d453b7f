"""The start-up signals: the warning when the KZR-2 Server is absent, and the
client's own mutex for as long as it runs."""
import contextlib
import fcntl
import os
import signal
import stat
import subprocess
import time
import unittest

from harness import (BANNER, CLIENT_MUTEX, LINUX_PLATFORM, NOBODY, SERVER_MUTEX, STAND_IN_COMMAND, WARNING, Client,
                     StandIn, become_nobody, holding_mutex, mutex_exists, mutex_path, port_open, private_umask, running,
                     submit, wait_for_port)


# On Windows the warning is a message box, which test_windows.WarningBoxTest
# drives; the console stands in for it on Linux only.
console_warning = unittest.skipUnless(LINUX_PLATFORM, "on Windows the warning is a message box "
                                                      "(test_windows.WarningBoxTest)")


class WarningTest(unittest.TestCase):
    @console_warning
    def test_absent_server_is_warned_about_before_anything_starts(self):
        with running(Client(wait=False)) as (client,):
            client.wait_for(WARNING, stream="stderr")
            self.assertIn("KZR-2 Client", "\n".join(client.lines["stderr"]))
            time.sleep(0.5)  # nothing may start while the warning waits
            self.assertEqual(client.lines["stdout"], [])
            self.assertFalse(port_open())
            self.assertFalse(mutex_exists(CLIENT_MUTEX), "the client announced itself before the check")
            client.type("\n")  # OK
            client.wait_for(BANNER[0])
            wait_for_port()
            self.assertTrue(mutex_exists(CLIENT_MUTEX))
            self.assertEqual(client.count(WARNING, "stderr"), 1)
            # No second check: a server that starts now is reached anyway.
            self.assertEqual(submit("x"), (b"x", b"Pipe connection failed."))
            with running(StandIn()):
                self.assertEqual(submit("y"), (b"y", b"echo: y"))
            self.assertEqual(client.count(WARNING, "stderr"), 1)
            # The Enter of the warning was its own: a separate one ends the program.
            self.assertEqual(client.stop(), 0)

    @console_warning
    def test_a_line_typed_at_the_warning_is_taken_whole(self):
        with running(Client(wait=False)) as (client,):
            client.wait_for(WARNING, stream="stderr")
            client.type("ok, seen\n")
            client.wait_for(BANNER[0])
            wait_for_port()
            time.sleep(0.2)
            self.assertIsNone(client.proc.poll(), "the rest of the warning's line ended the program")
            self.assertEqual(client.stop(), 0)

    @console_warning
    def test_end_of_input_dismisses_the_warning_and_then_ends_the_program(self):
        done = subprocess.run(Client.command(), stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0)
        self.assertIn(WARNING, done.stderr.decode())
        self.assertEqual(done.stdout.decode().splitlines(), BANNER)

    @unittest.skipUnless(LINUX_PLATFORM, "the mutexes are files in /dev/shm on Linux only "
                                         "(test_windows.WarningBoxTest names Windows' causes)")
    def test_a_line_beside_the_warning_names_what_stood_in_the_mutexs_place(self):
        path = mutex_path(SERVER_MUTEX)

        @contextlib.contextmanager
        def held_private_file():
            # Held, so the mutex is there, but another user may not open it.
            fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_EXCL, 0o600)
            try:
                fcntl.flock(fd, fcntl.LOCK_SH)
                yield
            finally:
                os.close(fd)

        cases = [
            # (what is at the path, the client's user, the cause named)
            ("nothing", contextlib.nullcontext, None, f"there is no {path}"),
            ("a file that nobody holds", lambda: contextlib.nullcontext(path.touch()), None,
             f"{path} is there, but no process holds a lock on it"),
            ("a FIFO", lambda: contextlib.nullcontext(os.mkfifo(path)), None, f"{path} is a FIFO, not a regular file"),
            ("a held file of mode 0600", held_private_file, become_nobody,
             f"this user may not open {path}, a file of root (uid 0) with mode 0600 (Permission denied (EACCES))"),
        ]
        for what, make, user, cause in cases:
            path.unlink(missing_ok=True)
            with self.subTest(at_the_path=what), make():
                if user is not None and os.geteuid() != 0:
                    continue  # only root can run the client as another user
                # End of input dismisses the warning, and then ends the client.
                done = subprocess.run(Client.command(), stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                                      preexec_fn=user)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stderr.decode().splitlines()[:2], [
                    f"kzr2-client: no server mutex {SERVER_MUTEX}: {cause}", "KZR-2 Client: " + WARNING])
            path.unlink(missing_ok=True)

    def test_running_server_means_no_warning(self):
        holders = [("stand-in", lambda: running(StandIn())), ("mutex alone", lambda: holding_mutex(SERVER_MUTEX))]
        for name, holder in holders:
            with self.subTest(holder=name), holder(), running(Client()) as (client,):
                self.assertEqual(client.lines["stdout"][:2], BANNER)
                self.assertEqual(client.stop(), 0)
                self.assertNotIn(WARNING, "\n".join(client.lines["stderr"]))

    def test_the_check_keeps_nothing_of_the_server_mutex(self):
        with holding_mutex(SERVER_MUTEX):
            client = Client()
        with running(client):
            # The server's only holder has gone: the mutex must go with it.
            self.assertFalse(mutex_exists(SERVER_MUTEX))
            self.assertEqual(client.stop(), 0)

    @unittest.skipUnless(LINUX_PLATFORM, "the mutexes are files in /dev/shm on Linux only")
    def test_leftover_file_of_a_dead_server_is_no_server(self):
        mutex_path(SERVER_MUTEX).touch()
        with running(Client(wait=False)) as (client,):
            client.wait_for(WARNING, stream="stderr")
            client.type("\n")
            client.wait_for(BANNER[0])
            # The check's probe kept nothing: the mutex is still absent, and
            # a server that starts now can hold it and serve.
            self.assertFalse(mutex_exists(SERVER_MUTEX))
            with running(StandIn()):
                self.assertTrue(mutex_exists(SERVER_MUTEX))
                self.assertEqual(submit("late"), (b"late", b"echo: late"))
            self.assertEqual(client.stop(), 0)


class AnnouncementTest(unittest.TestCase):
    def test_client_mutex_lives_exactly_as_long_as_its_holders(self):
        with holding_mutex(SERVER_MUTEX):
            self.assertFalse(mutex_exists(CLIENT_MUTEX))
            client = Client()
            with running(client):
                self.assertTrue(mutex_exists(CLIENT_MUTEX))
                with holding_mutex(CLIENT_MUTEX):  # a second client's hold
                    self.assertEqual(client.stop(), 0)
                    self.assertTrue(mutex_exists(CLIENT_MUTEX))
                self.assertFalse(mutex_exists(CLIENT_MUTEX))

    def test_a_second_client_shares_the_mutex_until_the_last_one_ends(self):
        with holding_mutex(SERVER_MUTEX), running(Client()) as (first,):
            # The second one cannot serve (the port is taken) but holds the
            # mutex while it runs, like the first.
            second = subprocess.run(Client.command(), stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
            self.assertEqual(second.returncode, 1)
            self.assertTrue(mutex_exists(CLIENT_MUTEX))
            self.assertEqual(first.stop(), 0)
            self.assertFalse(mutex_exists(CLIENT_MUTEX))

    def test_a_killed_client_leaves_no_mutex_behind(self):
        with holding_mutex(SERVER_MUTEX), running(Client()) as (client,):
            self.assertTrue(mutex_exists(CLIENT_MUTEX))
            os.kill(client.proc.pid, signal.SIGKILL)
            client.proc.wait(timeout=10)
            self.assertFalse(mutex_exists(CLIENT_MUTEX))
            with running(Client()) as (again,):
                self.assertTrue(mutex_exists(CLIENT_MUTEX))
                self.assertEqual(again.stop(), 0)


@contextlib.contextmanager
def another_users_thing(name, kind):
    """Puts what another user could leave at a mutex's path for the block: an
    exclusive lock held on the file, or a FIFO in its place."""
    path = mutex_path(name)
    path.unlink(missing_ok=True)  # a file an earlier holder left
    if kind == "fifo":
        os.mkfifo(path, 0o644)
    fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_NONBLOCK, 0o644)
    try:
        if os.geteuid() == 0:
            os.fchown(fd, NOBODY, NOBODY)
        if kind == "exclusive lock":
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        yield
    finally:
        os.close(fd)
        path.unlink()


@unittest.skipUnless(LINUX_PLATFORM, "the mutexes are files in /dev/shm on Linux only")
class ForeignFilesTest(unittest.TestCase):
    """Other users may write to /dev/shm: nothing they put there stops the
    start. An exclusive lock makes a mutex exist that nobody can hold."""

    def test_the_client_starts_and_serves_whatever_waits_at_the_mutex_paths(self):
        without = "kzr2-client: the client runs without its mutex Global\\KZR-2 Client: "
        cases = [
            # (path, what is there, warned, client mutex exists while it runs,
            # the line that says why the client holds no mutex)
            (SERVER_MUTEX, "exclusive lock", False, True, None),
            (SERVER_MUTEX, "fifo", True, True, None),
            (CLIENT_MUTEX, "exclusive lock", False, True, without + "another process keeps it locked"),
            (CLIENT_MUTEX, "fifo", False, False, without + "an object of another kind has that name"),
        ]
        for name, kind, warned, announced, said in cases:
            with self.subTest(path=name, kind=kind), another_users_thing(name, kind), \
                    (holding_mutex(SERVER_MUTEX) if name == CLIENT_MUTEX else contextlib.nullcontext()), \
                    running(StandIn("--no-mutex")), running(Client(wait=False)) as (client,):
                if warned:
                    client.wait_for(WARNING, stream="stderr")
                    client.type("\n")
                client.wait_for(BANNER[0])
                wait_for_port()
                self.assertEqual(client.count(WARNING, "stderr"), int(warned))
                self.assertEqual(submit("served"), (b"served", b"echo: served"))
                self.assertEqual(mutex_exists(CLIENT_MUTEX), announced)
                self.assertEqual(client.stop(), 0)
                self.assertEqual([line for line in client.lines["stderr"] if "its mutex" in line],
                                 [said] if said else [])

    def test_the_stand_in_says_it_cannot_hold_the_server_mutex(self):
        for kind in ("exclusive lock", "fifo"):
            with self.subTest(kind=kind), another_users_thing(SERVER_MUTEX, kind):
                done = subprocess.run(STAND_IN_COMMAND, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(len(done.stderr.decode().splitlines()), 1)


def as_nobody_with(umask):
    """For preexec_fn: the child runs as nobody, with the given umask."""
    def setup():
        os.umask(umask)
        become_nobody()
    return setup


@unittest.skipUnless(LINUX_PLATFORM and os.geteuid() == 0,
                     "the mutexes are files in /dev/shm on Linux only; other users need root")
class SharedMachineTest(unittest.TestCase):
    """Users of one machine see each other's mutexes, whatever umask each of
    them runs with, and a file left by one never stops another."""

    def setUp(self):
        for name in (SERVER_MUTEX, CLIENT_MUTEX):
            mutex_path(name).unlink(missing_ok=True)

    def assert_readable_by_all(self, name):
        self.assertEqual(stat.S_IMODE(os.stat(mutex_path(name)).st_mode), 0o644)

    def test_a_server_under_a_private_umask_is_seen_by_another_users_client(self):
        with running(StandIn(preexec_fn=private_umask)):
            self.assert_readable_by_all(SERVER_MUTEX)
            with running(Client(preexec_fn=as_nobody_with(0o077))) as (client,):
                self.assertEqual(client.stop(), 0)
                self.assertNotIn(WARNING, "\n".join(client.lines["stderr"]))

    def test_a_client_under_a_private_umask_leaves_a_file_that_another_users_client_can_hold(self):
        with holding_mutex(SERVER_MUTEX):
            with running(Client(preexec_fn=private_umask)) as (first,):
                self.assert_readable_by_all(CLIENT_MUTEX)
                self.assertEqual(first.stop(), 0)
            self.assertFalse(mutex_exists(CLIENT_MUTEX))
            with running(Client(preexec_fn=as_nobody_with(0o077))) as (second,):
                self.assertTrue(mutex_exists(CLIENT_MUTEX), "the other user's client holds no mutex")
                self.assertEqual(second.stop(), 0)

    def test_a_server_under_a_private_umask_leaves_a_file_that_another_users_server_can_hold(self):
        with running(StandIn(preexec_fn=private_umask)) as (first,):
            self.assert_readable_by_all(SERVER_MUTEX)
        first.kill()
        with running(StandIn(preexec_fn=as_nobody_with(0o077))):
            self.assertTrue(mutex_exists(SERVER_MUTEX))


if __name__ == "__main__":
    unittest.main()
