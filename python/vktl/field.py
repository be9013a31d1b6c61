"""What is in the reader's field, of every family, and what came and went.

    for event in reader.watch():            # until interrupted
        print(event.arrived, event.card.kind, event.card.uid.hex().upper())
    card = reader.wait_for_card(timeout=10)  # None when none came

One poll asks each family in turn, as `vktl scan` does, and leaves every card
halted or deselected. UIDs are in the order `vktl` prints them: type A as the
card sends it, ISO 15693, I-CODE1 and SRIX4K most significant byte first (E0...).
"""
from __future__ import annotations

import ctypes
import dataclasses
import enum
import time
from typing import TYPE_CHECKING, Callable, Iterable, Iterator

from . import _args, raw
from .errors import Code, ReaderError, error_for

if TYPE_CHECKING:
    from .reader import Reader

__all__ = ["POLL_INTERVAL", "Card", "Event", "Family", "is_mifare_classic", "poll", "takes_apdus", "type_a_kind",
           "wait_for_card", "watch", "why_no_apdus"]

POLL_INTERVAL = 0.25  # seconds from the start of one poll to the next, as vktl watch


class Family(enum.Enum):
    """The card families a poll asks; the values are vktl's names for them."""

    TYPE_A = "type-a"
    TYPE_B = "type-b"
    ISO15693 = "iso15693"
    ICODE1 = "icode1"
    SRIX4K = "srix4k"
    AT88RF020 = "at88rf020"
    AT080 = "at080"


@dataclasses.dataclass(frozen=True)
class Card:
    """One card or tag in the field. atqa is most significant byte first (00 04)."""

    family: Family
    uid: bytes
    kind: str
    atqa: bytes | None = None
    sak: int | None = None
    ats: bytes | None = None
    atqb: bytes | None = None
    dsfid: int | None = None
    chip_id: int | None = None

    @property
    def key(self) -> tuple[Family, bytes]:
        """Family and UID: what tells two cards apart."""
        return self.family, self.uid

    def __repr__(self) -> str:
        extra = "".join(f", {name}={value.hex().upper() if isinstance(value, bytes) else value!r}"
                        for name in ("atqa", "sak", "ats", "atqb", "dsfid", "chip_id")
                        if (value := getattr(self, name)) is not None)
        return f"Card({self.family.value}, {self.kind!r}, uid={self.uid.hex().upper()}{extra})"


@dataclasses.dataclass(frozen=True)
class Event:
    arrived: bool  # False: the card left the field
    card: Card


def is_mifare_classic(sak: int) -> bool:
    """A SAK that says the card speaks MIFARE Classic."""
    return bool(sak & 0x08)


def takes_apdus(sak: int) -> bool:
    """A SAK that says the card speaks ISO 14443-4 (takes APDUs)."""
    return bool(sak & 0x20)


_SAK_KINDS = {0x08: "MIFARE Classic 1K", 0x18: "MIFARE Classic 4K", 0x09: "MIFARE Mini", 0x88: "MIFARE Classic 1K",
              0x10: "MIFARE Plus 2K", 0x11: "MIFARE Plus 4K", 0x28: "MIFARE Classic 1K, ISO 14443-4",
              0x38: "MIFARE Classic 4K, ISO 14443-4"}
_MAKERS = {0x02: "STMicroelectronics", 0x04: "NXP ICODE", 0x07: "Texas Instruments Tag-it", 0x16: "EM Microelectronic"}


def type_a_kind(sak: int, atqa: bytes = b"", uid_size: int = 4) -> str:
    """The kind of a type A card by its SAK (and ATQA), in vktl's words."""
    if sak in _SAK_KINDS:
        return _SAK_KINDS[sak]
    if sak == 0 and uid_size == 7 and atqa == b"\x00\x44":
        return "MIFARE Ultralight or NTAG"
    return "ISO 14443-4 type A" if takes_apdus(sak) else "ISO 14443-3 type A"


_LINK = (Code.SEND, Code.TIMEOUT, Code.NULL_HANDLE, Code.CLOSE)
_WAKE_ALL, _IDLE_ONLY, _CASCADE, _RATS = 1, 0, 0x88, 0x80
_MAX_CARDS = 16


class _Asker:
    """Calls for one poll; a failure of the reader itself ends the poll."""

    def __init__(self, handle: int) -> None:
        self.handle = handle

    def ok(self, name: str, *args: object) -> bool:
        code = getattr(raw, name)(self.handle, *args)
        if code in _LINK:
            raise error_for(code, name)
        return bool(code == 0)


def _received() -> int:
    return max(int(raw.rf_get_datalen()), 0)


def _poll_type_a(a: _Asker, known: dict[tuple[Family, bytes], Card], out: list[Card]) -> None:
    tag = _args.buffer(2)
    if not a.ok("rf_request", _WAKE_ALL, tag):
        return
    found: list[tuple[bytes, bytes | None, bytes, int, bytes]] = []  # level 1, level 2, uid, sak, ATQA of those left
    rest = bytes(tag)
    while len(found) < _MAX_CARDS:
        s1, answer = _args.buffer(4), _args.buffer(256)
        if not a.ok("rf_anticoll", 0, s1):
            break
        level1 = bytes(s1)
        if level1[0] == _CASCADE:
            s2 = _args.buffer(4)
            if not (a.ok("rf_select_2", s1, answer) and a.ok("rf_anticoll_level", 2, s2) and
                    a.ok("rf_select_2", s2, answer)):
                break
            level2: bytes | None = bytes(s2)
            uid = level1[1:] + bytes(s2)
        else:
            if not a.ok("rf_select", int.from_bytes(level1, "little"), answer):
                break
            level2, uid = None, level1
        a.ok("rf_halt")
        if any(f[2] == uid for f in found):
            break
        found.append((level1, level2, uid, answer[0], rest))
        if not a.ok("rf_request", _IDLE_ONLY, tag):
            break
        rest = bytes(tag)

    def select(level1: bytes, level2: bytes | None) -> bool:
        answer = _args.buffer(256)
        if level2 is None:
            return a.ok("rf_select", int.from_bytes(level1, "little"), answer)
        return (a.ok("rf_select_2", _args.buffer(4, level1), answer) and
                a.ok("rf_select_2", _args.buffer(4, level2), answer))

    for i, (level1, level2, uid, sak, atqa) in enumerate(found):
        seen = known.get((Family.TYPE_A, uid))
        if seen is not None and seen.sak == sak:
            out.append(seen)
            continue
        if i + 1 < len(found):
            # Their answers overlapped: with the others halted this one answers alone.
            if not a.ok("rf_request", _WAKE_ALL, tag):
                return
            for j, other in enumerate(found):
                if j != i:
                    select(other[0], other[1])
                    a.ok("rf_halt")
                    a.ok("rf_request", _IDLE_ONLY, tag)
            atqa = bytes(tag)
            if select(level1, level2):
                a.ok("rf_halt")
        ats = None
        if takes_apdus(sak):
            buf = _args.buffer(256)
            if a.ok("rf_request", _WAKE_ALL, tag) and select(level1, level2) and a.ok("rf_desfile_ats", _RATS, buf):
                ats = bytes(buf[:min(_received(), 256)])
                a.ok("rf_pro_halt")
        shown = atqa[::-1]  # sent low byte first
        out.append(Card(Family.TYPE_A, uid, type_a_kind(sak, shown, len(uid)), shown, sak, ats))


def _poll_type_b(a: _Asker, out: list[Card]) -> None:
    for n in range(_MAX_CARDS):
        atqb = _args.buffer(256)
        if not a.ok("rf_requestb", 1 if n == 0 else 0, 0, 0, atqb):
            return
        size = _received()
        if size < 12 or atqb[0] != 0x50:
            return
        card = Card(Family.TYPE_B, bytes(atqb[1:5]),
                    "ISO 14443-4 type B" if atqb[10] & 1 else "ISO 14443-3 type B", atqb=bytes(atqb[:size]))
        if any(c.key == card.key for c in out):
            return
        out.append(card)
        if not a.ok("rf_haltb", int.from_bytes(card.uid, "little")):
            return


def _poll_vicinity(a: _Asker, out: list[Card]) -> None:
    found = _args.buffer(145)
    if a.ok("rf_inventory", 0, 0, found):
        for i in range(min(max(found[0] - 1, 0) // 9, 16)):
            at = 1 + 9 * i
            uid = bytes(found[at + 1:at + 9])[::-1]  # sent E0 last
            maker = _MAKERS.get(uid[1])
            out.append(Card(Family.ISO15693, uid, f"ISO 15693 ({maker})" if maker else "ISO 15693", dsfid=found[at]))
    serials = _args.buffer(256)
    if a.ok("rf_icode_anticoll", 0, 1, serials):
        size = min(_received(), 256)
        for at in range(0, size - 7, 8):
            out.append(Card(Family.ICODE1, bytes(serials[at:at + 8])[::-1], "I-CODE1"))


def _poll_tags(a: _Asker, families: set[Family], out: list[Card]) -> None:
    if Family.SRIX4K in families:
        chip, uid = _args.buffer(1), _args.buffer(8)
        if a.ok("srix4k_poll", chip) and a.ok("srix4k_select", chip[0]) and a.ok("srix4k_getuid", uid):
            out.append(Card(Family.SRIX4K, bytes(uid)[::-1], "SRIX4K", chip_id=chip[0]))
    if Family.AT88RF020 in families:
        page = _args.buffer(8)
        if a.ok("at88rf020_read", 0, 0, page):
            out.append(Card(Family.AT88RF020, bytes(page[:4]), "AT88RF020"))
    if Family.AT080 in families:
        serial = ctypes.c_uint32(0)
        if a.ok("at080_request", ctypes.byref(serial)):
            out.append(Card(Family.AT080, serial.value.to_bytes(4, "big"), "at080"))
            a.ok("at080_halt")


def poll(reader: Reader, families: Iterable[Family] | None = None, known: Iterable[Card] = ()) -> list[Card]:
    """Everything in the field now, of the families asked (default: all).
    Cards in `known` keep their details (ATQA, ATS), which are not asked again.
    A reader that fails raises its ReaderError."""
    asked = set(Family) if families is None else {Family(f) for f in families}
    by_key = {c.key: c for c in known}
    out: list[Card] = []
    with reader._lock:
        a = _Asker(reader.handle)
        if Family.TYPE_A in asked:
            _poll_type_a(a, by_key, out)
        if Family.TYPE_B in asked and a.ok("rf_select_protocal", 1):
            _poll_type_b(a, out)
            a.ok("rf_select_protocal", 0)
        if asked & {Family.ISO15693, Family.ICODE1}:
            vicinity: list[Card] = []
            _poll_vicinity(a, vicinity)
            out += [c for c in vicinity if c.family in asked]
        _poll_tags(a, asked, out)
    return out


def watch(reader: Reader, families: Iterable[Family] | None = None, interval: float = POLL_INTERVAL,
          timeout: float | None = None, sleep: Callable[[float], None] = time.sleep) -> Iterator[Event]:
    """Arrivals and removals, removals of a poll first, until the caller stops
    iterating or `timeout` seconds have passed."""
    families = None if families is None else list(families)
    if interval <= 0:
        raise ValueError("interval must be more than 0 seconds")
    deadline = None if timeout is None else time.monotonic() + timeout
    present: list[Card] = []
    while True:
        began = time.monotonic()
        now = poll(reader, families, present)
        keys_now = {c.key for c in now}
        keys_before = {c.key for c in present}
        for c in present:
            if c.key not in keys_now:
                yield Event(False, c)
        for c in now:
            if c.key not in keys_before:
                yield Event(True, c)
        present = now
        wake = began + interval
        if deadline is not None:
            if time.monotonic() >= deadline:
                return
            wake = min(wake, deadline)
        left = wake - time.monotonic()
        if left > 0:
            sleep(left)


def wait_for_card(reader: Reader, timeout: float | None = None, families: Iterable[Family] | None = None,
                  interval: float = POLL_INTERVAL) -> Card | None:
    """The first card that answers (one already in the field at once), or None
    when none came within `timeout` seconds (None: wait without end)."""
    for event in watch(reader, families, interval, timeout):
        if event.arrived:
            return event.card
    return None


def why_no_apdus(reader: Reader) -> str:
    """The words for a type A card in the field that is no CPU card, as vktl
    gives them; "" when there is none such."""
    try:
        cards = poll(reader, [Family.TYPE_A])
    except ReaderError:
        return ""
    if not cards or any(takes_apdus(c.sak or 0) for c in cards):
        return ""
    c = cards[0]
    advice = "use reader.mifare for it" if is_mifare_classic(c.sak or 0) else "vktl scan shows what is in the field"
    return f"the card (SAK 0x{c.sak:02X}, {c.kind}) does not take APDUs; {advice}"
