"""vktl.des: host DES through the library."""
from __future__ import annotations

import pytest

import vktl

KEY = bytes.fromhex("133457799BBCDFF1")


def test_known_answer_both_ways():
    plain = bytes.fromhex("0123456789ABCDEF")
    assert vktl.des.encrypt(KEY, plain) == bytes.fromhex("85E813540F0AB405")
    assert vktl.des.decrypt(KEY, bytes.fromhex("85E813540F0AB405")) == plain


def test_short_data_is_zero_padded():
    assert vktl.des.encrypt(KEY, b"\x01\x23") == vktl.des.encrypt(KEY, b"\x01\x23" + bytes(6))
    assert vktl.des.encrypt(KEY, b"") == b""


def test_data_beyond_one_call_is_whole():
    # More than the 65535 bytes one library call takes; ECB, so every block
    # must come out as it does alone, and only the last one is padded.
    data = bytes(i * 7 % 251 for i in range(70001))
    out = vktl.des.encrypt(KEY, data)
    assert len(out) == 70008
    for at in (0, 65520, 65528, 65536, 70000):
        assert out[at:at + 8] == vktl.des.encrypt(KEY, data[at:at + 8]), at
    assert vktl.des.decrypt(KEY, out)[:len(data)] == data


@pytest.mark.parametrize("key, data", [(bytes(7), b""), ("133457799BBCDFF1", b""), (KEY, "text")])
def test_bad_key_or_data_is_refused(key, data):
    with pytest.raises(vktl.ArgumentError):
        vktl.des.encrypt(key, data)
