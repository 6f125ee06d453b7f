"""Runs the integration tests and the Windows tests against the Windows
programs under wine, as tests/windows/run sets them up. A test that cannot
hold under wine is skipped here with its reason; every other one runs, new
ones included. Names on the command line run only those tests; --waiting
or --rest first runs only the cases that wait out a bound, or all others
(tests/integration/cases.py).
usage: python3 tests/windows/wine_suite.py [--waiting | --rest] [TEST_ID...]"""
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent / "integration"), str(HERE)]

import cases  # noqa: E402

NOT_UNDER_WINE = {
    "test_client.ServerLinkTest.test_server_of_another_user_is_not_trusted":
        "a wine prefix belongs to one user, so no server of another user can run in it beside the client",
}


def main(names):
    waiting = None
    if names and names[0] in ("--waiting", "--rest"):
        waiting = names.pop(0) == "--waiting"
    loader = unittest.TestLoader()
    names = names or ["test_client", "test_presence", "test_check_server", "test_example_server", "test_windows"]
    suite = loader.loadTestsFromNames(names)
    if waiting is not None:
        suite = cases.part(suite, waiting)
    for test in cases.each_test(suite):
        reason = NOT_UNDER_WINE.get(test.id())
        if reason is not None:
            setattr(test, test._testMethodName, unittest.skip(reason)(lambda: None))
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
