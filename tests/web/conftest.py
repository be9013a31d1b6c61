"""Fixtures of the bridge and wedge tests: a vktl-sim with a control socket,
and `vktl serve` (or `vktl wedge`) against it, all of this build's."""
from __future__ import annotations

import contextlib
import os
import pathlib
import socket
import subprocess
import tempfile
import time

import pytest

BUILD = pathlib.Path(os.environ.get("VKTL_CLI", pathlib.Path(__file__).resolve().parents[2] / "build" / "vktl")).parent


def tool(name: str) -> str:
    path = BUILD / name
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is missing: build the tree first (make build)")
    return str(path)


class Sim:
    """vktl-sim on a pty, with its cards moved through the control socket."""

    def __init__(self, folder: pathlib.Path) -> None:
        self.control_path = str(folder / "control")
        self.proc = subprocess.Popen([tool("vktl-sim"), "--quiet", "--control", self.control_path],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.proc.stdout is not None
        self.path = self.proc.stdout.readline().strip()
        assert self.path.startswith("/dev/"), self.proc.stderr.read() if self.proc.stderr else ""
        deadline = time.monotonic() + 5
        while not os.path.exists(self.control_path):
            assert time.monotonic() < deadline, "vktl-sim made no control socket"
            time.sleep(0.01)

    def control(self, line: str) -> str:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.control_path)
            s.sendall(line.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        text = answer.decode().strip()
        assert text.startswith("ok"), f"{line}: {text}"
        return text

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture
def sim():
    with tempfile.TemporaryDirectory() as d:
        s = Sim(pathlib.Path(d))
        try:
            yield s
        finally:
            s.stop()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Bridge:
    def __init__(self, device: str, *options: str) -> None:
        self.port = free_port()
        self.proc = subprocess.Popen([tool("vktl"), "--device", device, "serve", "--listen", f"127.0.0.1:{self.port}",
                                      "--interval", "50", *options],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline()
        assert line.startswith("listening on ws://127.0.0.1:"), line + (self.proc.stderr.read() if self.proc.stderr else "")
        self.url = f"ws://127.0.0.1:{self.port}/"
        self.http = f"http://127.0.0.1:{self.port}"

    def stop(self) -> str:
        self.proc.terminate()
        out, err = self.proc.communicate(timeout=10)
        return out + err


@contextlib.contextmanager
def bridge(sim: Sim, *options: str):
    b = Bridge(sim.path, *options)
    try:
        yield b
    finally:
        b.stop()
