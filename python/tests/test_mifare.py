"""reader.mifare against the simulated MIFARE Classic 1K card."""
from __future__ import annotations

import ctypes
import os
import subprocess

import pytest

import vktl
from conftest import build_tool
from vktl import mifare
from vktl.mifare import TRANSPORT_KEY, KeyType

SIM_UID = bytes.fromhex("5A3C9E21")
NEW_KEY = bytes.fromhex("A0A1A2A3A4A5")


def open_block(reader, block, key=TRANSPORT_KEY, key_type=KeyType.A):
    reader.mifare.activate()
    reader.mifare.authenticate(block, key, key_type)


def test_activate_reads_the_card(reader):
    card = reader.mifare.activate()
    assert card.uid == SIM_UID and card.serial == 0x219E3C5A
    assert card.atqa == b"\x04\x00" and card.sak == 0x08 and not card.is_4k


def test_block_write_survives_halt_and_new_activation(reader):
    open_block(reader, 9)
    data = bytes(range(0x10, 0x20))
    reader.mifare.write_block(9, data)
    reader.mifare.halt()
    with pytest.raises(vktl.CardError):  # a halted card does not answer an idle request
        reader.mifare.request(vktl.RequestMode.IDLE)
    open_block(reader, 9)
    assert reader.mifare.read_block(9) == data


def test_wrong_key_is_a_card_error_and_the_card_must_be_activated_again(reader):
    reader.mifare.activate()
    with pytest.raises(vktl.CardError):
        reader.mifare.authenticate(4, NEW_KEY)
    with pytest.raises(vktl.CardError):
        reader.mifare.read_block(4)
    open_block(reader, 4)
    assert reader.mifare.read_block(4) == bytes(16)


def test_key_stored_in_the_reader(reader):
    reader.mifare.load_key(1, NEW_KEY, KeyType.A)
    reader.mifare.activate()
    with pytest.raises(vktl.CardError):
        reader.mifare.authenticate(5, None, KeyType.A)
    reader.mifare.load_key(1, TRANSPORT_KEY, KeyType.A)
    reader.mifare.activate()
    reader.mifare.authenticate(5, None, KeyType.A)
    assert reader.mifare.read_block(5) == bytes(16)


def test_value_block_operations(reader):
    open_block(reader, 5)
    m = reader.mifare
    m.init_value(5, 1000)
    m.increment(5, 25)
    m.decrement(5, 100)
    assert m.read_value(5) == 925
    assert m.read_block(5) == bytes.fromhex("9D03000062FCFFFF9D03000005FA05FA")
    with pytest.raises(vktl.ReaderError) as e:
        m.decrement(5, 926)
    assert e.value.code == vktl.Code.UNDERFLOW
    assert m.read_value(5) == 925


@pytest.mark.parametrize("access, encoded", [
    ((0, 0, 0, 1), "FF0780"),  # transport
    ((4, 0, 6, 3), None),      # worked out by the library's rf_changeb3 below
    ((1, 2, 5, 5), None),
])
def test_access_bits_agree_with_the_library(reader, access, encoded):
    open_block(reader, 11)
    # The library builds the trailer; the package must decode what it built
    # and encode the same bytes.
    key = (ctypes.c_ubyte * 6)(*TRANSPORT_KEY)
    assert vktl.raw.rf_changeb3(reader.handle, 2, key, *access, 0x42, key) == 0
    open_block(reader, 11)
    block = reader.mifare.read_block(11)
    assert block[6:9] == mifare.encode_access(access)
    if encoded:
        assert block[6:9].hex().upper() == encoded
    trailer = reader.mifare.read_trailer(2)
    assert trailer.access == access and trailer.user_byte == 0x42


def test_trailer_with_new_key_and_refusal_of_a_locking_one(reader):
    open_block(reader, 7)
    with pytest.raises(vktl.ArgumentError):
        reader.mifare.write_trailer(1, NEW_KEY, NEW_KEY, access=(0, 0, 0, 6))
    reader.mifare.write_trailer(1, NEW_KEY, TRANSPORT_KEY, access=(0, 0, 0, 1))
    reader.mifare.activate()
    with pytest.raises(vktl.CardError):
        reader.mifare.authenticate(4, TRANSPORT_KEY)
    open_block(reader, 4, NEW_KEY)
    t = reader.mifare.read_trailer(1)
    assert t.access == (0, 0, 0, 1) and t.key_b == TRANSPORT_KEY
    assert "transport" in t.describe()[3]


def test_access_words_are_the_command_lines(sim):
    # Every data condition 0..7 and the trailer conditions that keep the
    # sector open, each described by the package and by `vktl mf trailer`.
    plans = {2: (0, 1, 2, 1), 3: (3, 4, 5, 3), 4: (6, 7, 0, 5)}
    with vktl.Reader.open(sim.path) as reader:
        for sector, access in plans.items():
            open_block(reader, mifare.trailer_block(sector))
            reader.mifare.write_trailer(sector, TRANSPORT_KEY, TRANSPORT_KEY, access=access)
    for sector, access in plans.items():
        out = subprocess.run([build_tool("vktl"), "--device", sim.path, "mf", "trailer", str(sector)],
                             capture_output=True, text=True, check=True).stdout
        cli = [line.split(None, 3)[-1] if line.lstrip().startswith("block") else line.split(None, 2)[-1]
               for line in out.splitlines()[1:5]]
        assert cli == mifare.Trailer(access, 0x69).describe(), (sector, out)


def test_decode_access_rejects_malformed_bytes():
    assert mifare.decode_access(bytes.fromhex("FF0780")) == (0, 0, 0, 1)
    assert mifare.decode_access(bytes.fromhex("FF0781")) is None


def cli_dump(path: str, out: str, check: bool = True) -> None:
    subprocess.run([build_tool("vktl"), "--device", path, "mf", "dump", "-o", out], check=check,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def test_dump_matches_the_command_line_and_restore_round_trips(sim, tmp_path):
    with vktl.Reader.open(sim.path) as reader:
        open_block(reader, 8)
        reader.mifare.write_block(8, b"python dump test")
        dump = reader.mifare.dump()
    assert dump.complete and dump.uid == SIM_UID and len(dump.image) == 1024
    assert dump.block(8) == b"python dump test"
    assert dump.block(3)[:6] == TRANSPORT_KEY  # the key that opened sector 0
    cli_dump(sim.path, str(tmp_path / "cli.bin"))
    assert (tmp_path / "cli.bin").read_bytes() == dump.image

    dump.save(tmp_path / "py.bin")
    assert os.stat(tmp_path / "py.bin").st_mode & 0o777 == 0o600
    loaded = mifare.Dump.load(tmp_path / "py.bin")
    assert loaded.complete and loaded.uid == SIM_UID
    with vktl.Reader.open(sim.path) as reader:
        open_block(reader, 8)
        reader.mifare.write_block(8, bytes(16))
        assert reader.mifare.restore(loaded) == 47  # 63 blocks, 16 trailers left alone
        assert reader.mifare.dump().image == dump.image


def test_partial_dumps_and_their_lists_go_both_ways_with_the_command_line(sim, tmp_path):
    with vktl.Reader.open(sim.path) as reader:
        open_block(reader, 7)
        reader.mifare.write_trailer(1, NEW_KEY, NEW_KEY)  # sector 1 closed to the transport key
        open_block(reader, 9)
        reader.mifare.write_block(9, b"before the dump.")
        dump = reader.mifare.dump()
    assert dump.unread_sectors == [1] and dump.unread_blocks == [4, 5, 6, 7]
    (tmp_path / "py.bin.unread").write_text("stale list of an earlier dump\n")
    dump.save(tmp_path / "py.bin")
    cli_dump(sim.path, str(tmp_path / "cli.bin"), check=False)  # exits nonzero: blocks missing
    assert (tmp_path / "cli.bin").read_bytes() == (tmp_path / "py.bin").read_bytes()
    cli_list = (tmp_path / "cli.bin.unread").read_text()
    assert (tmp_path / "py.bin.unread").read_text() == cli_list

    loaded = mifare.Dump.load(tmp_path / "cli.bin")
    assert loaded.unread_blocks == [4, 5, 6, 7] and loaded.unread_sectors == [1]
    with vktl.Reader.open(sim.path) as reader:
        open_block(reader, 9)
        reader.mifare.write_block(9, bytes(16))
        # Sector 1 is left alone: the restore needs no key for it.
        assert reader.mifare.restore(loaded) == 47 - 3
        open_block(reader, 9)
        assert reader.mifare.read_block(9) == b"before the dump."

    dump.unread_blocks, dump.unread_sectors = [], []
    dump.save(tmp_path / "py.bin")  # complete now: the list goes
    assert not (tmp_path / "py.bin.unread").exists()


@pytest.mark.parametrize("listing", ["4\nseventy\n", "64\n", "-1\n"])
def test_a_broken_list_of_unread_blocks_is_refused(tmp_path, listing):
    (tmp_path / "d.bin").write_bytes(bytes(1024))
    (tmp_path / "d.bin.unread").write_text("# comment\n" + listing)
    with pytest.raises(vktl.ArgumentError):
        mifare.Dump.load(tmp_path / "d.bin")


def test_restore_with_trailers_changes_the_keys(reader):
    image = image_with_block(7, mifare.trailer_bytes(NEW_KEY, TRANSPORT_KEY))
    assert reader.mifare.restore(image, trailers=True) == 63
    reader.mifare.activate()
    with pytest.raises(vktl.CardError):
        reader.mifare.authenticate(4, TRANSPORT_KEY)
    open_block(reader, 4, NEW_KEY)


def test_dump_lists_sectors_no_key_opens(reader):
    open_block(reader, 3)
    reader.mifare.write_trailer(0, NEW_KEY, NEW_KEY)
    dump = reader.mifare.dump(keys=[TRANSPORT_KEY])
    assert dump.unread_sectors == [0] and dump.unread_blocks == [0, 1, 2, 3]
    assert dump.image[:64] == bytes(64) and not dump.complete
    # Keys are tried in order, a bare one as key A and then as key B.
    dump = reader.mifare.dump(keys=[NEW_KEY, (KeyType.A, TRANSPORT_KEY)])
    assert dump.complete
    assert dump.block(3)[:6] == NEW_KEY and dump.block(7)[:6] == TRANSPORT_KEY


def image_with_block(block: int, data: bytes) -> bytes:
    image = bytearray(1024)
    for sector in range(16):
        image[sector * 64 + 48:sector * 64 + 64] = mifare.trailer_bytes(TRANSPORT_KEY, TRANSPORT_KEY)
    image[block * 16:block * 16 + 16] = data
    return bytes(image)


@pytest.mark.parametrize("image, trailers", [
    (bytes(4096), False),  # a 4K image for the 1K card
    (bytes(1000), False),
    (image_with_block(7, bytes(16)), True),  # a trailer of zeros: malformed access bits
    (image_with_block(7, mifare.trailer_bytes(NEW_KEY, NEW_KEY, access=(0, 0, 0, 7))), True),
])
def test_restore_refuses_a_wrong_image_before_writing(reader, image, trailers):
    with pytest.raises(vktl.ArgumentError):
        reader.mifare.restore(image, trailers=trailers)
    open_block(reader, 4)
    assert reader.mifare.read_block(4) == bytes(16)


def test_4k_card_upper_sectors(tmp_path):
    # Sectors 32..39 of a 4K card hold 16 blocks; their trailers are blocks 143, 159, ...
    with vktl.sim.Simulator(["--cards", "mifare4k"]) as sim:
        with vktl.Reader.open(sim.path) as reader:
            assert reader.mifare.activate().is_4k
            reader.mifare.authenticate(200, TRANSPORT_KEY)
            reader.mifare.write_block(200, b"upper sector 36!")
            assert reader.mifare.read_trailer(36).access == (0, 0, 0, 1)
            dump = reader.mifare.dump()
        assert dump.complete and len(dump.image) == 4096 and dump.block(200) == b"upper sector 36!"
        assert dump.block(mifare.trailer_block(36))[:6] == TRANSPORT_KEY
        cli_dump(sim.path, str(tmp_path / "cli.bin"))
        assert (tmp_path / "cli.bin").read_bytes() == dump.image
        with vktl.Reader.open(sim.path) as reader:
            reader.mifare.activate()
            reader.mifare.authenticate(200, TRANSPORT_KEY)
            reader.mifare.write_block(200, bytes(16))
            assert reader.mifare.restore(dump) == 255 - 40
            assert reader.mifare.dump().image == dump.image


def test_increment_that_would_wrap_needs_force(reader):
    open_block(reader, 9)
    m = reader.mifare
    m.init_value(9, 0xFFFFFFF0)
    with pytest.raises(vktl.ArgumentError, match="wrap"):
        m.increment(9, 0x20)
    assert m.read_value(9) == 0xFFFFFFF0
    m.increment(9, 0x20, force=True)
    assert m.read_value(9) == 0x10
    # A purse copied to its backup block.
    m.copy_value(9, 10)
    assert m.read_value(10) == 0x10
    with pytest.raises(vktl.ArgumentError):
        m.copy_value(9, 12)


def close_sector_2(reader):
    """Sector 2 with keys NEW_KEY (A) and OTHER_KEY (B), key B hidden."""
    open_block(reader, 11)
    reader.mifare.write_trailer(2, NEW_KEY, OTHER_KEY, access=(0, 0, 0, 3))


OTHER_KEY = bytes.fromhex("B0B1B2B3B4B5")


def test_keys_the_dump_did_not_learn_are_never_restored(sim, tmp_path):
    with vktl.Reader.open(sim.path) as reader:
        close_sector_2(reader)
        both = reader.mifare.dump(keys=[TRANSPORT_KEY, (KeyType.A, NEW_KEY), (KeyType.B, OTHER_KEY)])
        assert both.block(11)[:6] == NEW_KEY and both.block(11)[10:] == OTHER_KEY
        assert both.known_keys[2] == (NEW_KEY, OTHER_KEY) and both.opened_with[2] == KeyType.A
        only_a = reader.mifare.dump(keys=[TRANSPORT_KEY, (KeyType.A, NEW_KEY)])
    assert only_a.complete and only_a.block(11)[10:] == bytes(6) and only_a.known_keys[2] == (NEW_KEY, None)
    # The same files as the command line.
    only_a.save(tmp_path / "py.bin")
    subprocess.run([build_tool("vktl"), "--device", sim.path, "mf", "dump", "-o", str(tmp_path / "cli.bin"),
                    "--key", "FFFFFFFFFFFF", "--key", "A:" + NEW_KEY.hex()], check=True, stdout=subprocess.DEVNULL)
    for suffix in ("", ".keys"):
        assert (tmp_path / f"py.bin{suffix}").read_bytes() == (tmp_path / f"cli.bin{suffix}").read_bytes()
    assert os.stat(tmp_path / "py.bin.keys").st_mode & 0o777 == 0o600
    loaded = mifare.Dump.load(tmp_path / "cli.bin")
    assert loaded.known_keys[2] == (NEW_KEY, None)
    with vktl.Reader.open(sim.path) as reader:
        with pytest.raises(vktl.CardError, match=r"62 blocks written; block 11 refused \(key B of sector 2 is not known"):
            reader.mifare.restore(loaded, trailers=True)
        open_block(reader, 8, OTHER_KEY, KeyType.B)  # key B still opens the sector
        # The record's keys open the sectors: no keys given for sector 2.
        assert reader.mifare.restore(loaded) == 47


def test_save_keeps_a_better_image(sim, tmp_path):
    target = tmp_path / "card.bin"
    with vktl.Reader.open(sim.path) as reader:
        good = reader.mifare.dump()
        assert good.save(target) == str(target)
        with pytest.raises(vktl.ArgumentError, match="was left as it was"):
            reader.mifare.dump(keys=[NEW_KEY]).save(target)
        with pytest.raises(vktl.ArgumentError, match="nothing was written"):
            reader.mifare.dump(keys=[NEW_KEY]).save(tmp_path / "none.bin")
        close_sector_2(reader)
        worse = reader.mifare.dump()
    assert worse.unread_sectors == [2]
    assert worse.save(target) == str(target) + ".new"
    assert target.read_bytes() == good.image and not (tmp_path / "card.bin.unread").exists()
    assert (tmp_path / "card.bin.new.unread").exists() and not (tmp_path / "none.bin").exists()
    assert worse.save(target, force=True) == str(target)
    assert target.read_bytes() == worse.image


def test_a_card_swapped_during_the_dump_stops_it(tmp_path):
    import socket
    control = str(tmp_path / "control")
    with vktl.sim.Simulator(["--cards", "mifare1k", "--control", control]) as sim:
        with vktl.Reader.open(sim.path) as reader:
            for line in ("after 40 remove mifare1k", "after 40 insert mifare4k"):
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(control)
                    s.sendall(line.encode() + b"\n")
                    assert s.makefile().readline() == "ok\n"
            with pytest.raises(vktl.CardError, match="the card changed during the dump"):
                reader.mifare.dump()
