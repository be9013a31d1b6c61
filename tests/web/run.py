"""Runs the bridge and wedge tests for ctest; exit 77 (skipped) without pytest."""
import pathlib
import sys

try:
    import pytest
except ImportError:
    print("bridge tests skipped: pytest is missing for this interpreter (apt-get install python3-pytest)")
    sys.exit(77)

code = pytest.main([str(pathlib.Path(__file__).resolve().parent), "-q", "-p", "no:cacheprovider", "-rs", *sys.argv[1:]])
if code == pytest.ExitCode.NO_TESTS_COLLECTED:
    print("bridge tests: no tests were collected; the test setup is broken")
    sys.exit(1)
sys.exit(int(code))
