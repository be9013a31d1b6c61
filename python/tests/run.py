"""Runs the Python package's tests for ctest.

Exit 77 (skipped) when pytest is missing; pytest's "no tests collected" (5)
means the test setup is broken, so it becomes a failure.
"""
import pathlib
import sys

try:
    import pytest
except ImportError:
    print("python tests skipped: pytest is missing for this interpreter (apt-get install python3-pytest)")
    sys.exit(77)

code = pytest.main([str(pathlib.Path(__file__).resolve().parent), "-q", "-p", "no:cacheprovider", *sys.argv[1:]])
if code == pytest.ExitCode.NO_TESTS_COLLECTED:
    print("python tests: no tests were collected; the test setup is broken")
    sys.exit(1)
sys.exit(int(code))
