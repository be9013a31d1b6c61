"""reader.device against the simulated reader."""
from __future__ import annotations

import datetime

import pytest

import vktl

SIM_DES_KEY = bytes.fromhex("133457799BBCDFF1")  # vktl-sim's own reader DES key


def test_status_and_serial(reader):
    assert reader.device.status().startswith("VKR")
    assert reader.device.serial_number() == b"VKTL2026SIM00001"


@pytest.mark.parametrize("address, data", [(0, b"\x10\x00\xff"), (299, b"\x5a"), (100, bytes(range(200)))])
def test_eeprom_round_trip(reader, address, data):
    reader.device.write_eeprom(address, data)
    assert reader.device.read_eeprom(address, len(data)) == data


@pytest.mark.parametrize("address, length", [(0, 0), (0, 301), (300, 1), (299, 2)])
def test_eeprom_outside_the_user_area_is_refused(reader, address, length):
    with pytest.raises(vktl.ArgumentError):
        reader.device.read_eeprom(address, length)
    with pytest.raises(vktl.ArgumentError):
        reader.device.write_eeprom(address, bytes(length))


def test_clock_round_trip(reader):
    when = datetime.datetime(2031, 2, 28, 12, 34, 50)
    reader.device.set_clock(when)
    got = reader.device.clock_bytes()  # BCD; the clock runs on, so seconds aside
    assert got[:5] + got[6:] == bytes.fromhex("3102281234") + b"\x05"  # weekday 5: a Friday
    got = reader.device.clock()
    assert when <= got <= when + datetime.timedelta(seconds=5)


def test_port_display_and_buzzer(reader):
    reader.device.write_port(0xA5)
    assert reader.device.read_port() == b"\xa5"
    reader.device.display(1234, point=2)
    reader.device.beep(5)
    reader.device.set_brightness(7)
    assert reader.device.display_digits(bytes([1, 2, 3, 4, 5, 6, 7, 0x88])) == bytes([1, 2, 3, 4, 5, 6, 7, 0x88])


def test_check_mode_switch_keeps_the_link_working(reader):
    try:
        for mode in (vktl.CheckMode.CRC16, vktl.CheckMode.CRC8):
            reader.device.set_check_mode(mode)
            assert reader.device.status().startswith("VKR")
    finally:
        reader.device.set_check_mode(vktl.CheckMode.XOR)
    assert reader.device.status().startswith("VKR")


def test_reader_des_matches_host_des(reader):
    block = bytes.fromhex("0123456789ABCDEF")
    assert reader.device.reader_des(block) == vktl.des.encrypt(SIM_DES_KEY, block)


def test_any_reader_command_and_its_reply(reader):
    # The status request by its code gives the bytes reader.device.status() reads.
    reply = reader.device.command(0x4F)
    assert reply.decode("latin-1") == reader.device.status() and len(reply) > 3
    # The reader's refusal is the reader's status (the simulator: 0x01, no such command).
    with pytest.raises(vktl.CardError) as refused:
        reader.device.command(0xFE, b"\x01\x02")
    assert refused.value.code == 0x01


@pytest.mark.parametrize("code, data", [(256, b""), (-1, b""), (0x4F, bytes(253)), (0x4F, "text")])
def test_a_reader_command_out_of_range_is_refused(reader, code, data):
    with pytest.raises(vktl.ArgumentError):
        reader.device.command(code, data)
