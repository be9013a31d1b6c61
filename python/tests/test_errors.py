"""Codes become the right exceptions, with the code and the library's words."""
from __future__ import annotations

import pytest

import vktl
from vktl import raw
from conftest import silenced
from vktl.errors import error_for


@pytest.mark.parametrize("code, kind", [
    (-17, vktl.LinkTimeout),
    (-48, vktl.ArgumentError),
    (1, vktl.CardError),
    (255, vktl.CardError),
    (-36, vktl.ReaderError),
    (-82, vktl.ReaderError),
])
def test_codes_map_to_exception_classes(code, kind):
    e = error_for(code, "rf_x")
    assert type(e) is kind
    assert e.code == code and e.operation == "rf_x"
    assert str(e).startswith("rf_x: ") and str(code) in str(e)
    if raw.has("vktl_strerror"):
        assert e.words and e.words in str(e)
    else:
        assert str(e) == f"rf_x: failed with code {code}"


def test_card_error_carries_the_readers_status(reader):
    reader.mifare.activate()
    with pytest.raises(vktl.CardError) as e:
        reader.mifare.authenticate(4, b"\x01" * 6)
    assert e.value.status == e.value.code > 0
    assert e.value.operation == "rf_authentication_key"


def test_silent_reader_raises_link_timeout(sim, reader):
    with silenced(sim), pytest.raises(vktl.LinkTimeout) as e:
        reader.device.status()
    assert e.value.code == vktl.Code.TIMEOUT
    assert isinstance(e.value, TimeoutError)


def test_library_refusal_is_an_argument_error(reader):
    # Key mode 8: the library's own check, raw call through the family.
    with pytest.raises(vktl.ArgumentError) as e:
        reader.mifare._call("rf_authentication", 8, 1)
    assert e.value.code == vktl.Code.ARG and e.value.operation == "rf_authentication"


@pytest.mark.parametrize("call", [
    lambda r: r.device.read_eeprom(290, 11),
    lambda r: r.device.write_eeprom(-1, b"x"),
    lambda r: r.device.beep(0x10000),
    lambda r: r.mifare.read_block(256),
    lambda r: r.mifare.write_block(4, bytes(15)),
    lambda r: r.mifare.authenticate(4, b"\xff" * 6, key_type=8),
    lambda r: r.iso15693.read_blocks(0, 1, uid=bytes(7)),
    lambda r: r.device.display(10000),
    # The right range in the wrong type.
    lambda r: r.mifare.read_block(True),
    lambda r: r.mifare.read_block(4.0),
    lambda r: r.mifare.read_block("4"),
    lambda r: r.device.beep(100.0),
    lambda r: r.mifare.write_block(4, "0123456789abcdef"),
    lambda r: r.device.set_clock("now"),
    lambda r: r.device.set_check_mode("1"),
    lambda r: r.mifare.request(1.0),
    # Just past the range.
    lambda r: r.mifare.init_value(4, 0xFFFFFFFF),
    lambda r: r.mifare.authenticate(4, b"\xff" * 6, key_type=7),
    lambda r: r.mifare.load_key(1, b"\xff" * 6, key_type=1),
])
def test_bad_arguments_are_refused_before_anything_is_sent(sim, reader, call):
    # With the reader stopped, anything sent would end in a time-out instead;
    # and the package refuses them itself, before the library sees them.
    with silenced(sim), pytest.raises(vktl.ArgumentError) as e:
        call(reader)
    assert isinstance(e.value, ValueError) and e.value.code == vktl.Code.ARG
    assert e.value.operation == "", f"refused by the library ({e.value.operation}), not by the package"


@pytest.mark.parametrize("baud", [115200.0, "115200", True])
def test_open_refuses_a_baud_rate_of_another_type(sim, baud):
    with pytest.raises(vktl.ArgumentError) as e:
        vktl.Reader.open(sim.path, baud=baud)
    assert "baud must be an integer" in str(e.value)


def test_no_reader_error_has_code_zero():
    # Open_Device's 0 (a device of another family) is reported with a code.
    with pytest.raises(vktl.ReaderError) as e:
        vktl.Reader._opened(0, "Open_Device", "/dev/ttyUSB0")
    assert e.value.code == vktl.Code.IDENTITY and "not a reader of this family" in str(e.value)
    with pytest.raises(ValueError):
        vktl.ReaderError(0, "rf_x")
