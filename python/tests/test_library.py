"""Where the library is loaded from: VKTL_LIBRARY first, and only on first use."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys

import vktl
from conftest import PYTHON_DIR

PROBE = ("import vktl; before = vktl.raw.loaded_from(); "
         "print(before, vktl.library_version(), vktl.raw.loaded_from())")


def probe(library: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), VKTL_LIBRARY=library)
    return subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, env=env)


def test_vktl_library_is_loaded_on_first_use(tmp_path):
    vktl.raw.load()
    copy = tmp_path / "libvktl32-copy.so"
    shutil.copy(vktl.raw.loaded_from(), copy)
    r = probe(str(copy))
    assert r.returncode == 0, r.stderr
    before, version, after = r.stdout.split()
    assert before == "None" and after == str(copy) and version == vktl.library_version()


def test_a_named_library_that_does_not_load_is_reported(tmp_path):
    r = probe(str(tmp_path / "missing.so"))
    assert r.returncode != 0
    assert "LibraryNotFound: VKTL_LIBRARY=" in r.stderr and "missing.so" in r.stderr
