"""Opening and closing: the context manager gives the port back."""
from __future__ import annotations

import os

import pytest

import vktl


def port_held_here(path: str) -> bool:
    """Whether this process has the device open (its descriptors in /proc)."""
    real = os.path.realpath(path)
    fds = "/proc/self/fd"
    return any(os.path.realpath(os.path.join(fds, fd)) == real for fd in os.listdir(fds))


def assert_port_free(path: str) -> None:
    # The port is opened without sharing: a second open succeeds only once
    # the first handle is closed, and the descriptor is gone.
    assert not port_held_here(path)
    with vktl.Reader.open(path) as again:
        assert again.device.status()


def test_with_block_closes_the_port(sim):
    with vktl.Reader.open(sim.path) as reader:
        assert port_held_here(sim.path)
        with pytest.raises(vktl.ReaderError) as busy:
            vktl.Reader.open(sim.path)
        assert busy.value.code == vktl.Code.PORT_IN_USE
    assert reader.closed
    assert_port_free(sim.path)


def test_port_is_closed_when_the_block_raises(sim):
    with pytest.raises(KeyError):
        with vktl.Reader.open(sim.path):
            raise KeyError("boom")
    assert_port_free(sim.path)


def test_closed_reader_refuses_calls_and_closes_once(sim):
    reader = vktl.Reader.open(sim.path)
    reader.close()
    reader.close()
    with pytest.raises(vktl.ReaderError) as e:
        reader.device.status()
    assert e.value.code == vktl.Code.NULL_HANDLE


def test_dropped_reader_gives_the_port_back(sim):
    vktl.Reader.open(sim.path)  # never closed by the caller
    assert_port_free(sim.path)


@pytest.mark.parametrize("path, code", [
    ("/nonexistent/ttyUSB9", vktl.Code.NO_DEVICE),
    ("/", vktl.Code.IS_DIRECTORY),
    ("/dev/null", vktl.Code.NOT_TTY),
])
def test_open_failures_carry_the_library_code_and_words(path, code):
    with pytest.raises(vktl.ReaderError) as e:
        vktl.Reader.open(path)
    assert e.value.code == code and e.value.operation == "Open_Device"
    assert str(e.value) == f"Open_Device: {vktl.errors.words(code)} ({int(code)})"


def test_find_without_a_reader_says_so():
    # No USB bridge of this family on a test machine.
    with pytest.raises(vktl.ReaderError) as e:
        vktl.Reader.find()
    assert e.value.code == vktl.Code.NO_PORT and e.value.operation == "Open_USB"


def test_reopening_a_reader_that_speaks_crc16(sim):
    with vktl.Reader.open(sim.path) as reader:
        reader.device.set_check_mode(vktl.CheckMode.CRC16)
    try:
        with vktl.Reader.open(sim.path, check_mode=vktl.CheckMode.CRC16) as reader:
            assert reader.device.status()
            reader.device.set_check_mode(vktl.CheckMode.XOR)
    finally:
        vktl.set_host_check_mode(vktl.CheckMode.XOR)  # the library's mode is process-wide
    with vktl.Reader.open(sim.path) as reader:
        assert reader.device.status()


def test_unsupported_baud_is_refused():
    with pytest.raises(vktl.ArgumentError):
        vktl.Reader.open("/dev/null", baud=12345)


def test_library_version_text():
    assert len(vktl.library_version()) == 18
