"""reader.iso15693: ISO 15693 vicinity tags.

UIDs are 8 bytes written most significant byte first (E0 first), the way
they are printed on tags and by `vktl inventory`; the package turns them
round for the library, which takes them the other way.

Commands on one tag take the tag to talk to as `uid=` (addressed), or
`selected=True` (the tag select() chose), or neither (whichever single tag
answers). Failures raise ReaderError subclasses; a tag's ISO 15693 error
code comes as a CardError whose status is that code.
"""
from __future__ import annotations

import ctypes
import dataclasses

from . import _args
from .errors import ArgumentError, Code, ReaderError, check
from .reader import Family

__all__ = ["BLOCK_SIZE", "Block", "Iso15693", "SystemInfo", "Tag", "UID_SIZE"]

UID_SIZE = 8
BLOCK_SIZE = 4

# Caller flags of the library's ISO 15693 exports.
_SELECT, _ADDRESS, _OPTION = 0x01, 0x02, 0x04
_NO_TAG = 1  # sixteen-slot inventory: no tag answered


@dataclasses.dataclass(frozen=True, repr=False)
class Tag:
    """A tag found by inventory(): its UID (E0 first) and DSFID."""

    uid: bytes
    dsfid: int

    def __repr__(self) -> str:
        return f"Tag(uid={self.uid.hex().upper()}, dsfid={self.dsfid})"


@dataclasses.dataclass(frozen=True)
class Block:
    """A block read with its security status: locked for good, or not."""

    data: bytes
    locked: bool


@dataclasses.dataclass(frozen=True)
class SystemInfo:
    """A tag's system information; fields the tag does not announce are None."""

    uid: bytes
    dsfid: int | None = None
    afi: int | None = None
    block_count: int | None = None
    ic_reference: int | None = None


def _uid_in(uid: bytes) -> bytes:
    uid = _args.data(uid, "uid", size=UID_SIZE)
    return uid[::-1]


def _uid_out(lsb_first: bytes) -> bytes:
    return bytes(lsb_first[::-1])


class Iso15693(Family):
    """ISO 15693 commands."""

    def _target(self, uid: bytes | None, selected: bool) -> tuple[int, ctypes.Array[ctypes.c_ubyte]]:
        """The caller flags and the 8-byte UID field for one tag."""
        if uid is not None and selected:
            raise ArgumentError("give uid= or selected=True, not both")
        if uid is not None:
            return _ADDRESS, _args.buffer(UID_SIZE, _uid_in(uid))
        return (_SELECT if selected else 0), _args.buffer(UID_SIZE)

    def inventory(self, afi: int | None = None, one_slot: bool = False) -> list[Tag]:
        """The tags in the field. afi: only tags of this application family
        (0 matches all); one_slot: ask in one time slot, for a single tag."""
        flags = _ADDRESS if one_slot else 0
        if afi is not None:
            afi = _args.byte(afi, "AFI")
            flags |= _SELECT
        out = _args.buffer(145)
        code = self._try("rf_inventory", flags, afi or 0, out)
        if code == _NO_TAG and not one_slot:
            return []
        check(code, "rf_inventory")
        records = 1 if one_slot else (out[0] - 1) // 9
        tags = []
        for i in range(records):
            at = 1 + 9 * i
            tags.append(Tag(_uid_out(bytes(out[at + 1:at + 9])), out[at]))
        return tags

    def select(self, uid: bytes) -> None:
        """Selects the tag with this UID (for selected=True later)."""
        self._call("rf_select_uid", _args.buffer(UID_SIZE, _uid_in(uid)))

    def reset_to_ready(self, uid: bytes | None = None, selected: bool = False) -> None:
        """Returns the tag to the ready state (out of selected or quiet)."""
        flags, uid_buf = self._target(uid, selected)
        self._call("rf_reset_to_ready", flags, uid_buf)

    def stay_quiet(self, uid: bytes) -> None:
        """Sends the tag with this UID to the quiet state: it stops answering
        inventories until reset_to_ready() or a field reset."""
        self._call("rf_stay_quiet", _args.buffer(UID_SIZE, _uid_in(uid)))

    def system_info(self, uid: bytes | None = None, selected: bool = False) -> SystemInfo:
        """The tag's UID, DSFID, AFI, number of blocks and IC reference."""
        flags, uid_buf = self._target(uid, selected)
        out = _args.buffer(14)
        self._call("rf_get_sysinfo", flags, uid_buf, out)
        length, present = out[0], out[1]
        values: dict[str, int] = {}
        at = 10
        for bit, name, add in ((0, "dsfid", 0), (1, "afi", 0), (2, "block_count", 1), (3, "ic_reference", 0)):
            if present & (1 << bit) and at <= length:
                values[name] = out[at] + add
                at += 1
        return SystemInfo(_uid_out(bytes(out[2:10])), **values)

    def read_blocks(self, first: int, count: int = 1, uid: bytes | None = None,
                    selected: bool = False) -> list[bytes]:
        """`count` 4-byte blocks from block `first` (a tag with fewer blocks
        gives fewer)."""
        return [b.data for b in self._read(first, count, uid, selected, security=False)]

    def read_blocks_security(self, first: int, count: int = 1, uid: bytes | None = None,
                             selected: bool = False) -> list[Block]:
        """As read_blocks, each block with its lock status."""
        return self._read(first, count, uid, selected, security=True)

    def _read(self, first: int, count: int, uid: bytes | None, selected: bool, security: bool) -> list[Block]:
        per = BLOCK_SIZE + (1 if security else 0)
        first = _args.byte(first, "first block")
        # The answer and the reader's two status bytes fit one reply.
        count = _args.number(count, 1, 253 // per, "count")
        flags, uid_buf = self._target(uid, selected)
        out = _args.buffer(max(256, 1 + per * count))
        self._call("rf_read_mulblock", flags | (_OPTION if security else 0), first, count, uid_buf, out)
        blocks = []
        for i in range(min(out[0] // per, count)):
            at = 1 + i * per
            if security:
                blocks.append(Block(bytes(out[at + 1:at + 1 + BLOCK_SIZE]), bool(out[at] & 0x01)))
            else:
                blocks.append(Block(bytes(out[at:at + BLOCK_SIZE]), False))
        return blocks

    def write_blocks(self, first: int, data: bytes, uid: bytes | None = None, selected: bool = False,
                     verify: bool = False) -> None:
        """Writes `data` (4 bytes a block, 1 to 60 blocks) from block `first`.
        verify: write block by block, reading each back (ReaderError READBACK
        when a block holds other data afterwards; a locked block raises the
        tag's CardError 0x12)."""
        first = _args.byte(first, "first block")
        data = _args.data(data, "data", low=BLOCK_SIZE, high=60 * BLOCK_SIZE)
        if len(data) % BLOCK_SIZE:
            raise ArgumentError(f"data must be whole 4-byte blocks, not {len(data)} bytes")
        count = len(data) // BLOCK_SIZE
        if first + count > 256:
            raise ArgumentError(f"blocks {first} to {first + count - 1} run past block 255")
        flags, uid_buf = self._target(uid, selected)
        with self._lock:
            if not verify:
                self._call("rf_write_mulblock", flags, first, count, uid_buf, _args.buffer(len(data), data))
                return
            # Written and read back here rather than by rf_write_single_block,
            # which passes over the write's own answer: a locked block then
            # raises the tag's refusal (0x12), not READBACK.
            for i in range(count):
                block = data[i * BLOCK_SIZE:(i + 1) * BLOCK_SIZE]
                self._call("rf_write_mulblock", flags, first + i, 1, uid_buf, _args.buffer(BLOCK_SIZE, block))
                back = _args.buffer(256)
                self._call("rf_read_mulblock", flags, first + i, 1, uid_buf, back)
                if back[0] < BLOCK_SIZE or bytes(back[1:1 + BLOCK_SIZE]) != block:
                    raise ReaderError(Code.READBACK, "rf_read_mulblock",
                                      f"block {first + i} read back differs from what was written")

    def lock_block(self, block: int, uid: bytes | None = None, selected: bool = False) -> None:
        """Locks `block` for good: it can never be written again."""
        flags, uid_buf = self._target(uid, selected)
        self._call("rf_lock_block", flags, _args.byte(block, "block"), uid_buf)

    def write_afi(self, afi: int, uid: bytes | None = None, selected: bool = False) -> None:
        """Writes the tag's application family identifier (0..255)."""
        flags, uid_buf = self._target(uid, selected)
        self._call("rf_write_AFI", flags, _args.byte(afi, "AFI"), uid_buf)

    def lock_afi(self, uid: bytes | None = None, selected: bool = False) -> None:
        """Locks the AFI for good."""
        flags, uid_buf = self._target(uid, selected)
        self._call("rf_lock_AFI", flags, uid_buf)

    def write_dsfid(self, dsfid: int, uid: bytes | None = None, selected: bool = False) -> None:
        """Writes the tag's data storage format identifier (0..255)."""
        flags, uid_buf = self._target(uid, selected)
        self._call("rf_write_DSFID", flags, _args.byte(dsfid, "DSFID"), uid_buf)

    def lock_dsfid(self, uid: bytes | None = None, selected: bool = False) -> None:
        """Locks the DSFID for good."""
        flags, uid_buf = self._target(uid, selected)
        self._call("rf_lock_DSFID", flags, uid_buf)

    # The library's EAS requests are never addressed: a UID selects the tag
    # first and the request goes to the selected one. With neither uid nor
    # selected the request is unaddressed and every tag in the field obeys it.
    def _eas_flags(self, uid: bytes | None, selected: bool) -> int:
        if uid is not None and selected:
            raise ArgumentError("give uid= or selected=True, not both")
        if uid is not None:
            self.select(uid)
            return _SELECT
        return _SELECT if selected else 0

    def set_eas(self, uid: bytes | None = None, selected: bool = False) -> None:
        """Sets the EAS (article surveillance) bit of the tag `uid` (without
        it: of every tag in the field)."""
        with self._lock:
            self._call("rf_set_EAS", self._eas_flags(uid, selected))

    def clear_eas(self, uid: bytes | None = None, selected: bool = False) -> None:
        """Clears the EAS bit."""
        with self._lock:
            self._call("rf_clear_EAS", self._eas_flags(uid, selected))

    def lock_eas(self, uid: bytes | None = None, selected: bool = False) -> None:
        """Locks the EAS bit for good."""
        with self._lock:
            self._call("rf_lock_EAS", self._eas_flags(uid, selected))

    def eas_alarm(self, uid: bytes | None = None, selected: bool = False) -> bytes | None:
        """The 32-byte EAS alarm answer of the tag (any tag without uid),
        None when no tag sounds an alarm: none answered (the reader's status
        1, as for an empty inventory)."""
        out = _args.buffer(32)
        with self._lock:
            flags = self._eas_flags(uid, selected)
            if self._try("rf_alarm_EAS", flags, out) == _NO_TAG:
                return None
            self._call("rf_alarm_EAS", flags, out)
        return bytes(out)
