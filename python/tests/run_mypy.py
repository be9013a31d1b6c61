"""Runs mypy on the package, its examples and tests/typed_use.py for ctest.

The settings are pyproject.toml's [tool.mypy]; the cache goes to the
directory given as the first argument (the build tree). Exit 77 (skipped)
when mypy is missing.
"""
import os
import pathlib
import sys

try:
    from mypy import api
except ImportError:
    print("mypy check skipped: mypy is missing for this interpreter (apt-get install mypy)")
    sys.exit(77)

python_dir = pathlib.Path(__file__).resolve().parents[1]
cache = sys.argv[1] if len(sys.argv) > 1 else os.devnull
os.chdir(python_dir)
out, err, code = api.run(["--config-file", "pyproject.toml", "--cache-dir", cache])
sys.stdout.write(out)
sys.stderr.write(err)
sys.exit(code)
