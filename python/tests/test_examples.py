"""The examples run against a simulated reader."""
from __future__ import annotations

import os
import subprocess
import sys

import pytest

from conftest import PYTHON_DIR

EXAMPLES = PYTHON_DIR / "examples"


def run(script: str, *args: str, cwd=None) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    return subprocess.run([sys.executable, str(EXAMPLES / script), *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=60)


def test_five_line_script_dumps_the_simulated_card(tmp_path):
    assert len((EXAMPLES / "dump_sim.py").read_text().splitlines()) == 5
    r = run("dump_sim.py", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "card 5A3C9E21: 1024 bytes in card.bin\n"
    r = run("mifare_dump.py", "--sim", "--key", "A:FFFFFFFFFFFF", "-o", str(tmp_path / "again.bin"))
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "again.bin").read_bytes() == (tmp_path / "card.bin").read_bytes()


@pytest.mark.parametrize("args, expected", [
    (["--sim", "00A4040007A0000000031010"], "53494D205041594D454E54 9000"),
    (["--sim", "--slot", "sam2", "0084000008"], " 9000"),
    (["--sim", "--type-b", "00A4040007A0000000031010"], "< 6A82"),
])
def test_send_apdu(args, expected):
    r = run("send_apdu.py", *args)
    assert r.returncode == 0, r.stderr
    assert expected in r.stdout


def test_list_iso15693_tags():
    r = run("list_iso15693.py", "--sim", "--afi", "0x07")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "E00401092E9123A4  DSFID 01  AFI 07  28 blocks\n"


def test_examples_report_reader_errors():
    r = run("send_apdu.py", "--device", "/nonexistent/tty", "00A40400")
    assert r.returncode == 1 and r.stderr.startswith("send_apdu: Open_Device:")


def python_block(path, after: str) -> str:
    """The first ```python block behind the line `after`."""
    text = path.read_text().split(after + "\n", 1)[1]
    return text.split("```python\n", 1)[1].split("```", 1)[0]


@pytest.mark.parametrize("readme, heading", [
    ("README.md", "## Python"),
    ("python/README.md", "# vktl: Python interface to the vktl32 card reader library"),
])
def test_readme_examples_run_as_written(tmp_path, readme, heading):
    code = python_block(PYTHON_DIR.parent / readme, heading)
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
