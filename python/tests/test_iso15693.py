"""reader.iso15693 against the three simulated ISO 15693 tags."""
from __future__ import annotations

import pytest

import vktl

UIDS = [bytes.fromhex(u) for u in ("E0040108117C5A31", "E00401092E9123A4", "E004020A9B10665C")]


def test_inventory_lists_the_tags_most_significant_byte_first(reader):
    tags = reader.iso15693.inventory()
    assert [t.uid for t in tags] == UIDS
    assert [t.dsfid for t in tags] == [0, 1, 2]


def test_inventory_by_afi_and_quiet_tags(reader):
    iso = reader.iso15693
    iso.write_afi(0xC5, uid=UIDS[1])
    assert [t.uid for t in iso.inventory(afi=0xC5)] == [UIDS[1]]
    iso.stay_quiet(UIDS[0])
    assert [t.uid for t in iso.inventory()] == UIDS[1:]
    iso.reset_to_ready(uid=UIDS[0])
    assert len(iso.inventory()) == 3


def test_blocks_addressed_and_selected(reader):
    iso = reader.iso15693
    iso.write_blocks(2, b"ABCDEFGH", uid=UIDS[2])
    assert iso.read_blocks(2, 2, uid=UIDS[2]) == [b"ABCD", b"EFGH"]
    assert iso.read_blocks(2, 1, uid=UIDS[0]) != [b"ABCD"]  # another tag
    iso.select(UIDS[0])
    iso.write_blocks(4, b"wxyz", selected=True, verify=True)
    assert iso.read_blocks(4, 1, uid=UIDS[0]) == [b"wxyz"]
    # Block 0 of this tag is locked: the tag's own refusal says so (0x12), not a read-back that differs.
    with pytest.raises(vktl.CardError) as e:
        iso.write_blocks(0, b"wxyz", selected=True, verify=True)
    assert e.value.status == 0x12
    assert "the block is locked" in str(e.value)
    assert iso.read_blocks(0, 1, selected=True) == [b"BOOK"]


def test_locked_block_refuses_writes_with_the_tags_error_code(reader):
    iso = reader.iso15693
    iso.lock_block(3, uid=UIDS[1])
    assert [b.locked for b in iso.read_blocks_security(2, 2, uid=UIDS[1])] == [False, True]
    with pytest.raises(vktl.CardError) as e:
        iso.write_blocks(3, b"1234", uid=UIDS[1])
    assert e.value.status == 0x12  # ISO 15693: block locked


def test_system_information_follows_writes(reader):
    iso = reader.iso15693
    iso.write_dsfid(0x5A, uid=UIDS[0])
    iso.write_afi(0x21, uid=UIDS[0])
    info = iso.system_info(uid=UIDS[0])
    assert info.uid == UIDS[0] and info.dsfid == 0x5A and info.afi == 0x21
    assert info.block_count == 28 and info.ic_reference is not None
    iso.lock_afi(uid=UIDS[0])
    with pytest.raises(vktl.CardError):
        iso.write_afi(0x22, uid=UIDS[0])


def test_eas_alarm_only_while_set(reader):
    iso = reader.iso15693
    iso.select(UIDS[2])
    iso.set_eas(selected=True)
    assert len(iso.eas_alarm(selected=True)) == 32
    iso.clear_eas(selected=True)
    assert iso.eas_alarm(selected=True) is None  # no tag sounds an alarm: no error, as vktl v eas alarm


@pytest.mark.parametrize("call", [
    lambda iso: iso.read_blocks(0, 1, uid=UIDS[0], selected=True),
    lambda iso: iso.write_blocks(0, b"abc", uid=UIDS[0]),
    lambda iso: iso.read_blocks(0, 64, uid=UIDS[0]),
    lambda iso: iso.inventory(afi=256),
])
def test_bad_arguments(reader, call):
    with pytest.raises(vktl.ArgumentError):
        call(reader.iso15693)
