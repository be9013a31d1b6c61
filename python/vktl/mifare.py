"""reader.mifare: MIFARE Classic 1K and 4K cards.

A card session: activate() the card, authenticate() the sector of a block
with a key, then read, write and value operations on its blocks; halt() at
the end. dump() and restore() work on the whole card with a list of keys,
in the raw image format of `vktl mf dump` (1024 or 4096 bytes, block 0
first, each trailer holding the key that opened its sector). A dump that
could not read every block lists the missing ones beside its image, in
IMAGE.unread (one block number a line, '#' comments), as `vktl mf dump`
does; restore leaves those blocks alone.

Blocks are numbered 0..63 (1K) or 0..255 (4K). Sectors 0..31 hold 4 blocks,
sectors 32..39 of a 4K card 16 blocks each.
"""
from __future__ import annotations

import contextlib
import ctypes
import dataclasses
import os
import tempfile
from typing import Iterable, Sequence, Tuple, Union

from . import _args
from ._library import LOCK
from .enums import KeyType, RequestMode
from .errors import ArgumentError, CardError, CardKindError
from .reader import Family

BLOCK_SIZE = 16
KEY_SIZE = 6
TRANSPORT_KEY = b"\xff" * KEY_SIZE
# Access conditions of blocks 0, 1, 2 and the trailer as cards leave the
# factory: data blocks free with either key, key A manages the trailer.
TRANSPORT_ACCESS = (0, 0, 0, 1)
TRANSPORT_USER_BYTE = 0x69

IMAGE_1K = 1024
IMAGE_4K = 4096

Key = Union[bytes, Tuple[KeyType, bytes]]


def _key_mode(key_type: KeyType | int) -> int:
    """KeyType.A / KeyType.B, or any of the reader's key modes 0..7."""
    return _args.number(int(key_type) if isinstance(key_type, KeyType) else key_type, 0, 7, "key type")


# ---- geometry ---------------------------------------------------------------

def sector_of(block: int) -> int:
    """The sector holding `block`."""
    return block // 4 if block < 128 else 32 + (block - 128) // 16


def first_block(sector: int) -> int:
    return sector * 4 if sector < 32 else 128 + (sector - 32) * 16


def blocks_in(sector: int) -> int:
    return 4 if sector < 32 else 16


def trailer_block(sector: int) -> int:
    """The trailer (last block) of `sector`."""
    return first_block(sector) + blocks_in(sector) - 1


def is_trailer(block: int) -> bool:
    return block == trailer_block(sector_of(block))


# ---- access bits -------------------------------------------------------------

_DATA_RIGHTS = (
    "read, write, increment, decrement with key A or B (transport)",
    "read, decrement with key A or B (value block, no recharge)",
    "read with key A or B, no write",
    "read and write with key B only",
    "read with key A or B, write with key B",
    "read with key B only",
    "read, decrement with key A or B; write, increment with key B (value block)",
    "no access",
)
_TRAILER_RIGHTS = (
    "key A writes key A and key B; access bits fixed; key B readable",
    "key A writes keys and access bits; key B readable (transport)",
    "keys and access bits fixed; key B readable",
    "key B writes keys and access bits",
    "key B writes keys; access bits fixed",
    "key B writes access bits; keys fixed",
    "keys and access bits fixed",
    "keys and access bits fixed",
)


def encode_access(conditions: Sequence[int]) -> bytes:
    """Trailer bytes 6..8 for the access conditions of blocks 0, 1, 2 and the
    trailer, each a 3-bit C1 C2 C3 value (C1 the high bit)."""
    if len(conditions) != 4:
        raise ArgumentError("give four access conditions: blocks 0, 1, 2 and the trailer")
    c = [_args.number(x, 0, 7, "access condition") for x in conditions]
    c1 = sum(((x >> 2) & 1) << i for i, x in enumerate(c))
    c2 = sum(((x >> 1) & 1) << i for i, x in enumerate(c))
    c3 = sum((x & 1) << i for i, x in enumerate(c))
    return bytes((((~c2 & 0xF) << 4) | (~c1 & 0xF), (c1 << 4) | (~c3 & 0xF), (c3 << 4) | c2))


def decode_access(access: bytes) -> tuple[int, int, int, int] | None:
    """The four access conditions from trailer bytes 6..8, or None when the
    bytes are malformed (the inverted copies disagree: the card then refuses
    the whole sector for good)."""
    b6, b7, b8 = _args.data(access, "access bytes", size=3)
    c1, c2, c3 = b7 >> 4, b8 & 0xF, b8 >> 4
    if (b6 & 0xF) != (~c1 & 0xF) or (b6 >> 4) != (~c2 & 0xF) or (b7 & 0xF) != (~c3 & 0xF):
        return None
    return tuple(((c1 >> i) & 1) << 2 | ((c2 >> i) & 1) << 1 | ((c3 >> i) & 1) for i in range(4))  # type: ignore


def locks_sector(trailer_condition: int) -> bool:
    """Whether under this trailer condition no key can change the access bits again."""
    return trailer_condition not in (1, 3, 5)


@dataclasses.dataclass(frozen=True)
class Trailer:
    """A sector trailer. Key A never reads back; key_b is None where the
    access conditions hide it. access is None for malformed access bytes."""

    access: tuple[int, int, int, int] | None
    user_byte: int
    key_b: bytes | None = dataclasses.field(default=None, repr=False)

    @classmethod
    def from_block(cls, block: bytes) -> Trailer:
        block = _args.data(block, "trailer", size=BLOCK_SIZE)
        access = decode_access(block[6:9])
        readable = access is not None and access[3] <= 2
        return cls(access, block[9], block[10:16] if readable else None)

    def describe(self) -> list[str]:
        """The access conditions in words: blocks 0, 1, 2, then the trailer."""
        if self.access is None:
            return ["access bits malformed: the sector is locked"]
        return [_DATA_RIGHTS[c] for c in self.access[:3]] + [_TRAILER_RIGHTS[self.access[3]]]


def trailer_bytes(key_a: bytes, key_b: bytes, access: Sequence[int] = TRANSPORT_ACCESS,
                  user_byte: int = TRANSPORT_USER_BYTE) -> bytes:
    """The 16 bytes of a trailer: key A, access bits, user byte, key B."""
    key_a = _args.data(key_a, "key A", size=KEY_SIZE)
    key_b = _args.data(key_b, "key B", size=KEY_SIZE)
    return key_a + encode_access(access) + bytes((_args.byte(user_byte, "user byte"),)) + key_b


# ---- cards and images ---------------------------------------------------------

def refuse_unless_classic(card: Card) -> None:
    """Raises CardError, in vktl's words, when the card selected is no MIFARE Classic card."""
    from .field import is_mifare_classic, takes_apdus, type_a_kind

    if is_mifare_classic(card.sak):
        return
    other = ("an ISO 14443-4 type A card; talk to it with reader.iso14443" if takes_apdus(card.sak)
             else f"a type A card of another kind ({type_a_kind(card.sak)}); reader.scan() names it")
    raise CardKindError(card.sak, "rf_select",
                        f"the card (SAK 0x{card.sak:02X}) is not a MIFARE Classic card: it is {other}")


@dataclasses.dataclass(frozen=True, repr=False)
class Card:
    """An activated card: uid (4 bytes, as the card sends them; a card with
    a 7-byte UID gives its first cascade level, 88 and three UID bytes), atqa
    (2 bytes), the select answer (its first byte the SAK)."""

    uid: bytes
    atqa: bytes
    select_answer: bytes

    def __repr__(self) -> str:
        return f"Card(uid={self.uid.hex().upper()}, atqa={self.atqa.hex().upper()}, sak={self.sak:02X})"

    @property
    def sak(self) -> int:
        return self.select_answer[0] if self.select_answer else 0

    @property
    def serial(self) -> int:
        """The uid as the library's 32-bit serial number (byte 0 lowest)."""
        return int.from_bytes(self.uid, "little")

    @property
    def is_4k(self) -> bool:
        return (self.sak & 0x18) == 0x18

    @property
    def block_count(self) -> int:
        return 256 if self.is_4k else 64


@dataclasses.dataclass
class Dump:
    """A whole-card image (1024 or 4096 bytes, the format of `vktl mf dump`).

    unread_blocks: every block not read (zeros in the image), those of
    unread_sectors (sectors no key opened) included. The image holds the keys
    that opened each sector: keep it as you would keep the keys.
    """

    uid: bytes
    image: bytes = dataclasses.field(repr=False)
    unread_sectors: list[int] = dataclasses.field(default_factory=list)
    unread_blocks: list[int] = dataclasses.field(default_factory=list)

    @property
    def complete(self) -> bool:
        return not self.unread_blocks

    def block(self, n: int) -> bytes:
        return self.image[n * BLOCK_SIZE:(n + 1) * BLOCK_SIZE]

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the raw image to `path` (mode 0600, whole or not at all),
        and the list of unread blocks to `path`.unread; a complete dump
        removes a list an earlier dump left there."""
        path = os.fspath(path)
        if self.complete:
            _write_whole(path, self.image)
            with contextlib.suppress(FileNotFoundError):
                os.unlink(unread_list_of(path))
            return
        # The list first: should the image not follow, the old image stays
        # and the list only makes a restore write less.
        listing = (f"# blocks the dump of card {self.uid.hex().upper()} could not read; "
                   "vktl mf restore leaves them alone\n" + "".join(f"{b}\n" for b in self.unread_blocks))
        _write_whole(unread_list_of(path), listing.encode())
        _write_whole(path, self.image)

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> Dump:
        """Reads an image written by save() or `vktl mf dump`, with its list
        of unread blocks when there is one. uid: the image's first 4 bytes."""
        path = os.fspath(path)
        with open(path, "rb") as f:
            image = f.read(IMAGE_4K + 1)
        if len(image) not in (IMAGE_1K, IMAGE_4K):
            raise ArgumentError(f"a dump holds 1024 (1K) or 4096 (4K) bytes, {path} has {len(image)}")
        blocks = len(image) // BLOCK_SIZE
        unread: list[int] = []
        try:
            with open(unread_list_of(path), encoding="ascii", errors="replace") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            lines = []
        for n, line in enumerate(lines, 1):
            word = line.split("#", 1)[0].strip()
            if not word:
                continue
            if not word.isdigit() or int(word) >= blocks:
                raise ArgumentError(f"{unread_list_of(path)}, line {n}: not a block number 0 to {blocks - 1}")
            unread.append(int(word))
        sectors = sorted({sector_of(b) for b in unread})
        whole = [x for x in sectors if all(b in unread for b in range(first_block(x), first_block(x) + blocks_in(x)))]
        return cls(image[:4], image, whole, unread)


def unread_list_of(path: str) -> str:
    """Where the list of a dump's unread blocks lies: beside its image."""
    return path + ".unread"


def _write_whole(path: str, data: bytes) -> None:
    """Writes `data` to `path` through a temporary file in the same folder,
    so the file is never left half-written; it is readable by its owner only."""
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(path)), prefix=".vktl-dump-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def _key_choices(keys: Iterable[Key] | None) -> list[tuple[KeyType, bytes]]:
    """(key type, key) pairs in the order to try: a bare key is tried as key A, then as key B."""
    if keys is None:
        return [(KeyType.A, TRANSPORT_KEY), (KeyType.B, TRANSPORT_KEY)]
    out: list[tuple[KeyType, bytes]] = []
    for k in keys:
        if isinstance(k, tuple):
            kind, key = k
            _key_mode(kind)
            out.append((kind, _args.data(key, "key", size=KEY_SIZE)))
        else:
            key = _args.data(k, "key", size=KEY_SIZE)
            out += [(KeyType.A, key), (KeyType.B, key)]
    if not out:
        raise ArgumentError("give at least one key")
    return out


class _Session:
    """Authentication state across the blocks of a whole-card operation."""

    def __init__(self, mifare: Mifare, keys: Iterable[Key] | None) -> None:
        self.mifare = mifare
        self.choices = _key_choices(keys)
        self.card: Card | None = None
        self.group = -1  # the group of four blocks last authenticated
        self.used: tuple[KeyType, bytes] | None = None
        self.last_error: CardError | None = None

    def activate(self) -> Card:
        self.card = self.mifare.activate(RequestMode.ALL)  # wakes the card after a failed try
        self.group = -1
        refuse_unless_classic(self.card)
        return self.card

    def lost(self) -> None:
        """After a refused command the card may have left its transaction."""
        self.card, self.group = None, -1

    def authenticate(self, block: int) -> tuple[KeyType, bytes] | None:
        """Opens `block` with the first key that works; None when none did."""
        if self.group == block // 4:
            return self.used
        for kind, key in self.choices:
            if self.card is None:
                self.activate()
            try:
                self.mifare.authenticate(block, key, kind)
            except CardError as e:
                self.last_error = e
                self.lost()
                continue
            self.group, self.used = block // 4, (kind, key)
            return self.used
        return None


# ---- the family ----------------------------------------------------------------

class Mifare(Family):
    """MIFARE Classic commands. Failures raise ReaderError subclasses: a
    missing card or a wrong key raise CardError with the reader's status."""

    def request(self, mode: RequestMode = RequestMode.ALL) -> bytes:
        """Requests cards in the field; returns the card's 2-byte type (ATQA)."""
        buf = _args.buffer(2)
        self._call("rf_request", int(RequestMode(mode)), buf)
        return bytes(buf)

    def anticollision(self) -> bytes:
        """Resolves one card in the field; returns its 4-byte serial (uid)."""
        buf = _args.buffer(4)
        self._call("rf_anticoll", 0, buf)
        return bytes(buf)

    def select(self, uid: bytes) -> bytes:
        """Selects the card with this 4-byte uid; returns its select answer (SAK first)."""
        uid = _args.data(uid, "uid", size=4)
        buf = _args.buffer(256)
        with LOCK:
            self._call("rf_select", int.from_bytes(uid, "little"), buf)
            return bytes(buf[:self._received()])

    def activate(self, mode: RequestMode = RequestMode.ALL) -> Card:
        """Request, anticollision and select: the card ready for authentication."""
        with LOCK:
            atqa = self.request(mode)
            uid = self.anticollision()
            return Card(uid, atqa, self.select(uid))

    def halt(self) -> None:
        """Halts the selected card (RequestMode.IDLE no longer wakes it)."""
        self._call("rf_halt")

    def load_key(self, sector: int, key: bytes, key_type: KeyType | int = KeyType.A) -> None:
        """Stores `key` in the reader's key memory for `sector` (0..255, the
        library's sector number: block // 4) and key_type."""
        key = _args.data(key, "key", size=KEY_SIZE)
        self._call("rf_load_key", _key_mode(key_type), _args.byte(sector, "sector"), _args.buffer(6, key))

    def authenticate(self, block: int, key: bytes | None = None, key_type: KeyType | int = KeyType.A) -> None:
        """Authenticates the sector holding `block` (0..255) with `key` (6
        bytes), or with the key stored in the reader (load_key) when key is
        None. A wrong key raises CardError; the card then has to be activated again."""
        block = _args.byte(block, "block")
        kind = _key_mode(key_type)
        if key is None:
            self._call("rf_authentication", kind, block // 4)
            return
        key = _args.data(key, "key", size=KEY_SIZE)
        self._call("rf_authentication_key", kind, block // 4, _args.buffer(6, key))

    def read_block(self, block: int) -> bytes:
        """The 16 bytes of `block` (its sector authenticated)."""
        buf = _args.buffer(BLOCK_SIZE)
        self._call("rf_read", _args.byte(block, "block"), buf)
        return bytes(buf)

    def write_block(self, block: int, data: bytes, force: bool = False) -> None:
        """Writes 16 bytes to `block`. A trailer that would lock its sector for
        good (see locks_sector) is refused unless force is True."""
        block = _args.byte(block, "block")
        data = _args.data(data, "data", size=BLOCK_SIZE)
        if is_trailer(block) and not force:
            access = decode_access(data[6:9])
            if access is None or locks_sector(access[3]):
                raise ArgumentError(f"this trailer would lock sector {sector_of(block)} for good; "
                                    "pass force=True to write it", "rf_write")
        self._call("rf_write", block, _args.buffer(BLOCK_SIZE, data))

    # Value blocks: a 32-bit value stored with its inverse and a copy.
    def read_value(self, block: int) -> int:
        """The value of value block `block` (0..0xFFFFFFFE)."""
        value = ctypes.c_uint32()
        self._call("rf_readval", _args.byte(block, "block"), ctypes.byref(value))
        return value.value

    def init_value(self, block: int, value: int) -> None:
        """Formats `block` as a value block holding `value` (0..0xFFFFFFFE)."""
        self._call("rf_initval", _args.byte(block, "block"), _args.number(value, 0, 0xFFFFFFFE, "value"))

    def increment(self, block: int, amount: int) -> None:
        """Adds `amount` to the value block and stores it back."""
        self._call("rf_increment", _args.byte(block, "block"), _args.number(amount, 0, 0xFFFFFFFF, "amount"))

    def decrement(self, block: int, amount: int) -> None:
        """Subtracts `amount` from the value block and stores it back
        (ReaderError UNDERFLOW when the value is smaller)."""
        self._call("rf_decrement", _args.byte(block, "block"), _args.number(amount, 0, 0xFFFFFFFF, "amount"))

    # Trailers.
    def read_trailer(self, sector: int) -> Trailer:
        """The trailer of `sector` (0..39; its sector authenticated)."""
        return Trailer.from_block(self.read_block(trailer_block(_args.number(sector, 0, 39, "sector"))))

    def write_trailer(self, sector: int, key_a: bytes, key_b: bytes, access: Sequence[int] = TRANSPORT_ACCESS,
                      user_byte: int = TRANSPORT_USER_BYTE, force: bool = False) -> None:
        """Writes the trailer of `sector` (0..39, authenticated): new keys,
        access conditions of blocks 0, 1, 2 and the trailer, user byte.
        Conditions that would lock the sector for good are refused unless
        force is True."""
        block = trailer_block(_args.number(sector, 0, 39, "sector"))
        self.write_block(block, trailer_bytes(key_a, key_b, access, user_byte), force=force)

    # Whole cards.
    def dump(self, keys: Iterable[Key] | None = None) -> Dump:
        """Reads the whole card in the field. keys: what to try, in order:
        (KeyType, key) pairs, or bare 6-byte keys tried as key A then key B;
        default the transport key. Sectors no key opens are left as zeros and
        listed in the result; keys never read back, so each trailer gets the
        key that opened it."""
        with LOCK:
            s = _Session(self, keys)
            card = s.activate()
            image = bytearray(card.block_count * BLOCK_SIZE)
            unread_sectors: list[int] = []
            unread_blocks: list[int] = []
            for b in range(card.block_count):
                sector = sector_of(b)
                used = None if unread_sectors and unread_sectors[-1] == sector else s.authenticate(b)
                if used is None:
                    if not unread_sectors or unread_sectors[-1] != sector:
                        unread_sectors.append(sector)
                    unread_blocks.append(b)
                    continue
                try:
                    data = self.read_block(b)
                except CardError:
                    unread_blocks.append(b)  # the key may not read this block
                    s.lost()
                    continue
                if is_trailer(b):
                    kind, key = used
                    at = 10 if _key_mode(kind) & 4 else 0  # key modes 4..7 take key B
                    data = data[:at] + key + data[at + KEY_SIZE:]
                image[b * BLOCK_SIZE:(b + 1) * BLOCK_SIZE] = data
            return Dump(card.uid, bytes(image), unread_sectors, unread_blocks)

    def restore(self, image: bytes | Dump, keys: Iterable[Key] | None = None, trailers: bool = False,
                force: bool = False) -> int:
        """Writes an image back to the card in the field: every data block but
        block 0 (the maker's), and the trailers too when `trailers` is True (a
        trailer that would lock its sector is refused unless force is True).
        A Dump's unread blocks are left alone. keys as for dump(). Returns the
        number of blocks written."""
        data = image.image if isinstance(image, Dump) else _args.data(image, "image")
        skipped = set(image.unread_blocks) if isinstance(image, Dump) else set()
        if len(data) not in (IMAGE_1K, IMAGE_4K):
            raise ArgumentError(f"a dump holds 1024 (1K) or 4096 (4K) bytes, not {len(data)}")
        blocks = len(data) // BLOCK_SIZE
        if trailers and not force:
            for b in range(blocks):
                if is_trailer(b) and b not in skipped:
                    access = decode_access(data[b * BLOCK_SIZE + 6:b * BLOCK_SIZE + 9])
                    if access is None or locks_sector(access[3]):
                        raise ArgumentError(f"the trailer of block {b} would lock its sector for good; "
                                            "pass force=True to write it")
        with LOCK:
            s = _Session(self, keys)
            card = s.activate()
            if card.block_count != blocks:
                raise ArgumentError(f"the image is for a {'4K' if blocks == 256 else '1K'} card, "
                                    f"the card in the field is {'4K' if card.is_4k else '1K'}")
            written = 0
            for b in range(1, blocks):
                if (is_trailer(b) and not trailers) or b in skipped:
                    continue
                if s.authenticate(b) is None:
                    e = s.last_error
                    raise CardError(e.code, e.operation, f"no key given opened the sector of block {b}: "
                                    f"{e.words or 'code'} ({e.code})")
                self.write_block(b, data[b * BLOCK_SIZE:(b + 1) * BLOCK_SIZE], force=True)
                written += 1
            return written

