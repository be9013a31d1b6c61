"""Fixtures: a fresh simulated reader per test (vktl-sim starts in a few ms)."""
from __future__ import annotations

import os
import pathlib
import sys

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
