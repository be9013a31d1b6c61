"""vktl wedge types each arriving card into the focused window: under Xvfb,
through XTEST, into a Tk text field; the formats as a table. uinput would
type into this machine's own console, so it runs only when asked for."""
from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import tool

XVFB = shutil.which("Xvfb")


@pytest.fixture(scope="module")
def display():
    if not XVFB:
        pytest.skip("Xvfb is missing (apt-get install xvfb)")
    try:
        import tkinter  # noqa: F401
    except ImportError:
        pytest.skip("python3-tk is missing (apt-get install python3-tk)")
    r, w = os.pipe()
    proc = subprocess.Popen([XVFB, "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "800x600x24"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        proc.kill()
        pytest.skip("Xvfb did not start here")
    try:
        yield f":{number}"
    finally:
        proc.terminate()
        proc.wait(timeout=10)


@pytest.fixture
def field(display):
    folder = tempfile.mkdtemp()
    out = pathlib.Path(folder, "typed.txt")
    env = dict(os.environ, DISPLAY=display)
    app = subprocess.Popen([sys.executable, str(pathlib.Path(__file__).with_name("text_field.py")), str(out)], env=env)
    deadline = time.monotonic() + 10
    while not pathlib.Path(str(out) + ".ready").exists():
        assert app.poll() is None and time.monotonic() < deadline, "the text field window did not come up"
        time.sleep(0.05)
    try:
        yield env, out
    finally:
        app.terminate()
        app.wait(timeout=10)
        shutil.rmtree(folder, ignore_errors=True)


def typed_lines(out: pathlib.Path, n: int) -> list[str]:
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        lines = out.read_text().splitlines() if out.exists() else []
        if len(lines) >= n:
            return lines
        time.sleep(0.05)
    return out.read_text().splitlines() if out.exists() else []


CASES = [
    ([], "5A3C9E21"),
    (["--format", "hex-lower"], "5a3c9e21"),
    (["--format", "dec"], "1513922081"),
    (["--format", "dec", "--order", "lsb"], "564018266"),
    (["--order", "lsb"], "219E3C5A"),
    (["--prefix", "ID: ", "--suffix", "#\\n"], "ID: 5A3C9E21#"),
    (["--block", "0", "--key", "A:FFFFFFFFFFFF"], "5A3C9E21D9080400564B544C53494D26"),
]


def test_each_format_reaches_the_focused_field(sim, field):
    env, out = field
    for n, (options, _) in enumerate(CASES, 1):
        r = subprocess.run([tool("vktl"), "--device", sim.path, "wedge", "--backend", "x11", "--count", "1", *options],
                           env=env, capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        assert "typing through X11 (XTEST)" in r.stderr
        typed_lines(out, n)
    assert typed_lines(out, len(CASES)) == [want for _, want in CASES]


def test_a_vicinity_tag_and_the_json_summary(sim, field):
    env, out = field
    sim.control("remove all")
    sim.control("insert iso15693")
    r = subprocess.run([tool("vktl"), "--json", "--device", sim.path, "wedge", "--backend", "x11", "--count", "1"],
                       env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert '"typed":1' in r.stdout
    assert typed_lines(out, 1) == ["E0040108117C5A31"]


def test_without_a_display_it_says_what_is_missing(sim):
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    r = subprocess.run([tool("vktl"), "--device", sim.path, "wedge", "--backend", "x11", "--count", "1"],
                       env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and "DISPLAY is not set" in r.stderr and "--backend stdout" in r.stderr


@pytest.mark.skipif(os.environ.get("VKTL_TEST_UINPUT") != "1",
                    reason="uinput types into this machine's own session; set VKTL_TEST_UINPUT=1 to try it")
def test_uinput_makes_a_keyboard(sim):
    if not os.access("/dev/uinput", os.W_OK):
        pytest.skip("/dev/uinput is missing or not writable here")
    r = subprocess.run([tool("vktl"), "--device", sim.path, "wedge", "--backend", "uinput", "--count", "1"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and "uinput" in r.stderr, r.stderr
