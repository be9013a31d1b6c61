"""Fixtures: a fresh simulated reader per test (vktl-sim starts in a few ms)."""
from __future__ import annotations

import contextlib
import glob
import os
import pathlib
import signal
import sys
import time

import pytest

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[1]
SOURCE_TREE = PYTHON_DIR.parent
sys.path.insert(0, str(PYTHON_DIR))

import vktl  # noqa: E402


@pytest.fixture
def sim():
    with vktl.sim.Simulator() as s:
        yield s


@pytest.fixture
def reader(sim):
    with vktl.Reader.open(sim.path) as r:
        yield r


def build_tool(name: str) -> str:
    """A program of the build tree: next to VKTL_SIM when set, else build/."""
    env = os.environ.get("VKTL_SIM")
    folder = pathlib.Path(env).parent if env else SOURCE_TREE / "build"
    path = folder / name
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is missing: build the tree first (make build)")
    return str(path)


@contextlib.contextmanager
def silenced(sim):
    """vktl-sim stopped (SIGSTOP) for the block: the reader does not answer.

    A stop takes effect some time after kill() returns, so this waits until
    every thread of the simulator shows as stopped."""
    os.kill(sim.pid, signal.SIGSTOP)
    try:
        deadline = time.monotonic() + 5
        while not all(_stopped(stat) for stat in glob.glob(f"/proc/{sim.pid}/task/*/stat")):
            if time.monotonic() > deadline:
                pytest.fail("vktl-sim did not stop")
            time.sleep(0.001)
        yield
    finally:
        os.kill(sim.pid, signal.SIGCONT)


def _stopped(stat_path: str) -> bool:
    try:
        with open(stat_path) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("T", "t")
    except (FileNotFoundError, IndexError):
        return True  # a thread that ended
