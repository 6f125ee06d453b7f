"""Runs a unittest suite in two parts: the cases marked @waits_out_a_bound
(harness.py), which sit idle for most of their time, and the rest. The two
parts together are exactly the cases that `python3 -m unittest -v NAME...`
runs (or, with no NAME, `discover` in the current folder). The stages run
the waiting part beside the rest and beside their builds, so that its waits
cost no time of the whole run.

usage: python3 cases.py --all [NAME...]       every case, here, as unittest would
       python3 cases.py --rest [NAME...]      every case but the waiting ones, here
       python3 cases.py --waiting [NAME...]   the waiting cases, here, one after the other
       python3 cases.py --beside [NAME...]    the waiting cases at once, each in namespaces
                                              of its own (tools/isolated); each one's output
                                              is printed whole when it ends
NAME as unittest takes it (a module, a class or a case), from the current
folder, which must be the suite's."""
import os
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

ISOLATED = Path(__file__).resolve().parents[2] / "tools" / "isolated"


def each_test(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from each_test(item)
        else:
            yield item


def waits(test):
    return getattr(getattr(test, test._testMethodName, None), "waits_out_a_bound", False)


def load(names):
    """The cases that unittest would run for NAME..., in its order. A name
    that does not load fails here, as it would there."""
    sys.path.insert(0, os.getcwd())
    loader = unittest.TestLoader()
    suite = loader.loadTestsFromNames(names) if names else loader.discover(".", top_level_dir=".")
    if loader.errors:
        sys.exit("cases.py: " + "\n".join(loader.errors))
    return suite


def part(suite, waiting):
    """The cases of one part (None: all of them), as a suite."""
    return unittest.TestSuite(test for test in each_test(suite) if waiting is None or waits(test) == waiting)


def run_here(suite):
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    return 0 if result.wasSuccessful() else 1


def run_beside(suite):
    """Each case in a child of its own, all at once; fails when any fails."""
    ids = [test.id() for test in each_test(suite)]
    outcomes = {}

    def run(case):
        started = time.monotonic()
        done = subprocess.run([str(ISOLATED), sys.executable, "-m", "unittest", "-v", case],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        outcomes[case] = (done.returncode, time.monotonic() - started, done.stdout.decode(errors="replace"))

    threads = [threading.Thread(target=run, args=(case,)) for case in ids]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    failed = 0
    for case in ids:
        status, seconds, output = outcomes[case]
        print(f"--- {case}: {'passed' if status == 0 else f'FAILED (exit {status})'} in {seconds:.1f} s")
        print(output, end="" if output.endswith("\n") else "\n")
        failed |= status != 0
    print(f"Ran {len(ids)} waiting case{'' if len(ids) == 1 else 's'} beside the rest: {'FAILED' if failed else 'OK'}")
    return 1 if failed else 0


def main(args):
    modes = {"--all": None, "--rest": False, "--waiting": True, "--beside": True}
    if not args or args[0] not in modes:
        sys.exit(__doc__.split("\n\n")[1])
    suite = part(load(args[1:]), modes[args[0]])
    return run_beside(suite) if args[0] == "--beside" else run_here(suite)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
