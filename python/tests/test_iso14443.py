"""reader.iso14443 sessions against the simulated CPU cards and SAMs."""
from __future__ import annotations

import pytest

import vktl

SELECT_PAYMENT = bytes.fromhex("00A4040007A0000000031010")
GET_CHALLENGE = bytes.fromhex("0084000008")


def test_type_a_select_and_file_not_found(reader):
    with reader.iso14443.activate() as card:
        assert card.answer.startswith(b"\x09\x78")  # ATS: length, T0
        r = card.transmit(SELECT_PAYMENT)
        assert r.ok and r.sw == 0x9000 and b"SIM PAYMENT" in r.data
        # Block numbers alternate: several APDUs in one session all get answers.
        missing = card.transmit(bytes.fromhex("00A4040005A000000099"))
        assert missing.sw == 0x6A82 and missing.data == b"" and not missing.ok
        if vktl.raw.has("vktl_status_text"):
            assert missing.words and missing.words != r.words
        assert card.transmit(SELECT_PAYMENT).ok


@pytest.mark.parametrize("open_session", [
    lambda r: r.iso14443.sam(0),
    lambda r: r.iso14443.sam(3),
    lambda r: r.iso14443.contact(),
])
def test_slots_answer_challenges(reader, open_session):
    with open_session(reader) as card:
        assert card.answer[:1] == b"\x3b"  # direct convention ATR
        first, second = card.transmit(GET_CHALLENGE), card.transmit(GET_CHALLENGE)
    assert first.sw == second.sw == 0x9000
    assert len(first.data) == 8 and first.data != second.data


def test_type_b_session(reader):
    with reader.iso14443.activate_b() as card:
        assert card.answer[0] == 0x50 and card.pupi == 0x1153424B
        assert card.transmit(SELECT_PAYMENT).sw == 0x6A82
    # The session's end released the card: a new one activates it again.
    with reader.iso14443.activate_b() as card:
        assert card.transmit(SELECT_PAYMENT).sw == 0x6A82


def test_closed_session_and_oversized_apdu_are_refused(reader):
    with reader.iso14443.activate() as card:
        with pytest.raises(vktl.ArgumentError):
            card.transmit(bytes(248))
        with pytest.raises(vktl.ArgumentError):
            card.transmit(b"\x00\xa4")
    with pytest.raises(vktl.ReaderError):
        card.transmit(SELECT_PAYMENT)
    with pytest.raises(vktl.ArgumentError):
        reader.iso14443.sam(4)


def test_type_b_of_another_family_finds_no_card(reader):
    # The simulated card's AFI is 0x10: asking for family 2 wakes nothing.
    with pytest.raises(vktl.CardError):
        reader.iso14443.activate_b(afi=0x20)
    assert reader.device.status()  # the link is still in order afterwards
