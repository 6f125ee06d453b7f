"""The README's two run commands, taken from README.md as they stand and run
as a user pastes them, from the top of the checkout: the client alone
(the warning, then the banner, and "Pipe connection failed.") and the whole
road with the stand-in (the banner with no warning, and a reply). They
install what is missing and build into build/, which is quick when both are
done already. Not named test_*: the suites that run against other builds of
the programs (KZR2_BIN, KZR2_CLIENT) leave it out; ctest runs it.
usage: python3 -m unittest -v readme_commands     (from tests/integration)"""
import os
import signal
import time
import unittest

from harness import BANNER, ROOT, START_TIMEOUT, WARNING, Process, submit, wait_for_port

# A first run builds everything, which takes minutes on two cores.
BUILD_TIMEOUT = 1200
# The race this guards against showed in most runs on a busy machine.
WHOLE_ROAD_RUNS = 2


def run_commands():
    """The indented lines of the README's "Run it" section that are
    commands, not the client's output, in order."""
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## Run it\n", 1)[1].split("\n## ", 1)[0]
    lines = [line[4:] for line in section.splitlines() if line.startswith("    ")]
    return [line for line in lines if line not in BANNER]


class Pasted(Process):
    """A command line run by bash, as a terminal would, in a process group
    of its own so that whatever it started ends with the test."""

    def __init__(self, command):
        super().__init__(["bash", "-c", command], cwd=ROOT, start_new_session=True)

    def type(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def wait_for_start(self, timeout):
        """Waits for the banner or the warning, whichever comes first, and
        says which: "banner" or "warning"."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                if any(WARNING in line for line in self.lines["stderr"]):
                    return "warning"
                if any(BANNER[-1] in line for line in self.lines["stdout"]):
                    return "banner"
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError(f"neither banner nor warning: {self.lines!r}")
                self.changed.wait(min(left, 0.1))

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        super().kill()


class ReadmeCommandsTest(unittest.TestCase):
    def setUp(self):
        self.commands = run_commands()
        self.assertEqual(len(self.commands), 2, self.commands)

    def run_pasted(self, command, check):
        pasted = Pasted(command)
        try:
            check(pasted)
            pasted.type("\n\n")  # Enter for the warning, should one show, and Enter to exit
            self.assertEqual(pasted.proc.wait(timeout=60), 0, pasted.lines)
        finally:
            pasted.kill()
        return pasted

    def test_the_client_alone_warns_and_then_serves(self):
        def check(pasted):
            self.assertEqual(pasted.wait_for_start(BUILD_TIMEOUT), "warning", pasted.lines)
            pasted.type("\n")
            pasted.wait_for(BANNER[-1], timeout=START_TIMEOUT)
            wait_for_port()
            self.assertEqual(submit("hello"), (b"hello", b"Pipe connection failed."))

        self.run_pasted(self.commands[0], check)

    def test_the_whole_road_starts_the_client_once_the_server_is_there(self):
        def check(pasted):
            self.assertEqual(pasted.wait_for_start(BUILD_TIMEOUT), "banner", pasted.lines)
            wait_for_port()
            self.assertEqual(submit("hello"), (b"hello", b"echo: hello"))

        for run in range(WHOLE_ROAD_RUNS):
            with self.subTest(run=run):
                pasted = self.run_pasted(self.commands[1], check)
                self.assertEqual(pasted.count(WARNING, "stderr"), 0, pasted.lines)
