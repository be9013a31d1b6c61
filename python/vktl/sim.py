"""Start and stop a simulated reader (vktl-sim) for tests and examples.

    with vktl.sim.Simulator() as sim:
        with vktl.Reader.open(sim.path) as reader:
            ...

vktl-sim serves a pty with a MIFARE Classic 1K card, CPU cards, SAMs and
ISO 15693 tags in its field. It is looked for in VKTL_SIM (a path), then in
the build tree when this package runs from a checkout, then on PATH.
"""
from __future__ import annotations

import os
import pathlib
import selectors
import shutil
import subprocess
import tempfile
import threading
from typing import IO, Sequence

from ._library import _SOURCE_TREE, in_checkout

__all__ = ["START_TIMEOUT", "Simulator", "SimulatorError", "find_executable"]

START_TIMEOUT = 10.0  # seconds for vktl-sim to print its device path


class SimulatorError(RuntimeError):
    """vktl-sim could not be found or did not start."""


def find_executable() -> str:
    """The vktl-sim to run: VKTL_SIM, the build tree of a checkout, then PATH."""
    env = os.environ.get("VKTL_SIM")
    if env:
        if not os.access(env, os.X_OK):
            raise SimulatorError(f"VKTL_SIM={env} is not an executable file")
        return env
    tried = []
    if in_checkout():
        built = _SOURCE_TREE / "build" / "vktl-sim"
        if os.access(built, os.X_OK):
            return str(built)
        tried.append(str(built))
    on_path = shutil.which("vktl-sim")
    if on_path:
        return on_path
    tried.append("vktl-sim on PATH (" + os.environ.get("PATH", "") + ")")
    raise SimulatorError("vktl-sim not found: install it (the vktl-tools package, or make install), build it "
                         "(make build), or set VKTL_SIM to its path. Tried: " + "; ".join(tried))


class Simulator:
    """A running vktl-sim. .path is the serial device to open.

    args: further vktl-sim options (e.g. ["--status", "VKR demo"]; see
    `vktl-sim --help`). The simulator's display and buzzer view is switched
    off (--quiet) and its messages go to .stderr_text() on failure.
    """

    def __init__(self, args: Sequence[str] = (), executable: str | os.PathLike[str] | None = None) -> None:
        self.executable = os.fspath(executable) if executable else find_executable()
        self.args = list(args)
        self.path = ""
        self._process: subprocess.Popen[bytes] | None = None
        self._stderr: IO[bytes] | None = None
        self._drain: threading.Thread | None = None

    def start(self) -> Simulator:
        if self._process is not None:
            return self
        self._stderr = tempfile.TemporaryFile()
        self._process = subprocess.Popen(
            [self.executable, "--quiet", *self.args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._stderr)
        try:
            self.path = self._first_line()
        except BaseException:
            self.stop()
            raise
        # Anything printed later must not fill the pipe and stall the reader.
        self._drain = threading.Thread(target=self._process.stdout.read, daemon=True)  # type: ignore[union-attr]
        self._drain.start()
        return self

    def _first_line(self) -> str:
        assert self._process and self._process.stdout
        line = b""
        with selectors.DefaultSelector() as sel:
            sel.register(self._process.stdout, selectors.EVENT_READ)
            fd = self._process.stdout.fileno()
            while not line.endswith(b"\n"):
                if not sel.select(START_TIMEOUT):
                    raise SimulatorError(f"vktl-sim printed no device path within {START_TIMEOUT:g} s"
                                         + self._stderr_suffix())
                chunk = os.read(fd, 1)
                if not chunk:
                    raise SimulatorError(f"vktl-sim exited ({self._process.wait()}) before printing its device path"
                                         + self._stderr_suffix())
                line += chunk
        path = line.decode(errors="replace").strip()
        if not pathlib.Path(path).exists():
            try:  # refused options: usage on standard output, then exit
                code = self._process.wait(1)
                raise SimulatorError(f"vktl-sim exited ({code}) without a device path" + self._stderr_suffix())
            except subprocess.TimeoutExpired:
                raise SimulatorError(f"vktl-sim printed '{path}', which is no device" + self._stderr_suffix())
        return path

    def stderr_text(self) -> str:
        """What vktl-sim wrote on its standard error so far."""
        if self._stderr is None:
            return ""
        self._stderr.seek(0)
        return self._stderr.read().decode(errors="replace")

    def _stderr_suffix(self) -> str:
        text = self.stderr_text().strip()
        return f": {text}" if text else ""

    @property
    def pid(self) -> int | None:
        """vktl-sim's process id while it runs (a test may SIGSTOP it to make the reader go silent)."""
        return self._process.pid if self._process else None

    @property
    def running(self) -> bool:
        return self._process is not None and self._process.poll() is None

    def stop(self) -> None:
        """Stops vktl-sim (SIGTERM, then SIGKILL after 5 s)."""
        p, self._process = self._process, None
        if p is None:
            return
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if self._drain:
            self._drain.join(5)  # ends at the pipe's end of file
            self._drain = None
        if p.stdout:
            p.stdout.close()

    def __enter__(self) -> Simulator:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None

    def __repr__(self) -> str:
        return f"<vktl.sim.Simulator {self.path or 'not started'}>"
