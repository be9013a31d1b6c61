"""reader.mifare: MIFARE Classic 1K and 4K cards.

A card session: activate() the card, authenticate() the sector of a block
with a key, then read, write and value operations on its blocks; halt() at
the end. dump() and restore() work on the whole card with a list of keys,
in the raw image format of `vktl mf dump` (1024 or 4096 bytes, block 0
first, each trailer holding every key the dump knew for its sector, zeros
for the others), with the same files beside the image: IMAGE.unread, the
blocks the dump could not read (one block number a line, '#' comments),
which restore leaves alone, and IMAGE.keys, the keys it knew ("SECTOR
A:HEX" a line, a key file of its own), without which restore never writes
a trailer key. Dump.save() keeps a better image or another card's (the new
one goes to IMAGE.new), as `vktl mf dump` does.

Blocks are numbered 0..63 (1K) or 0..255 (4K). Sectors 0..31 hold 4 blocks,
sectors 32..39 of a 4K card 16 blocks each.
"""
from __future__ import annotations

import contextlib
import ctypes
import dataclasses
import os
import tempfile
from typing import Callable, Iterable, Sequence, Tuple, Union

from . import _args
from ._layout import BLOCK_SIZE, LARGE_FROM, LARGE_SECTOR_BLOCKS, MAX_BLOCKS, SMALL_SECTOR_BLOCKS, SMALL_SECTORS
from ._access_words import DATA_RIGHTS, TRAILER_RIGHTS
from .enums import KeyType, RequestMode
from .errors import ArgumentError, CardError, CardKindError
from .reader import Family

__all__ = [
    "BLOCK_SIZE", "Card", "Dump", "KEY_SIZE", "Mifare", "TRANSPORT_ACCESS", "TRANSPORT_KEY", "TRANSPORT_USER_BYTE",
    "Trailer", "blocks_in", "decode_access", "encode_access", "first_block", "is_trailer", "key_record_of",
    "locks_sector", "read_key_file", "refuse_unless_classic", "sector_of", "trailer_block", "trailer_bytes",
    "unread_list_of",
]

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
    """KeyType.A or KeyType.B (key modes 0 and 4); the reader's other key
    modes are for the raw calls."""
    return _args.one_of(key_type, KeyType, "key type")


# ---- geometry ---------------------------------------------------------------

def sector_of(block: int) -> int:
    """The sector holding `block`."""
    if block < LARGE_FROM:
        return block // SMALL_SECTOR_BLOCKS
    return SMALL_SECTORS + (block - LARGE_FROM) // LARGE_SECTOR_BLOCKS


def first_block(sector: int) -> int:
    if sector < SMALL_SECTORS:
        return sector * SMALL_SECTOR_BLOCKS
    return LARGE_FROM + (sector - SMALL_SECTORS) * LARGE_SECTOR_BLOCKS


def blocks_in(sector: int) -> int:
    return SMALL_SECTOR_BLOCKS if sector < SMALL_SECTORS else LARGE_SECTOR_BLOCKS


def trailer_block(sector: int) -> int:
    """The trailer (last block) of `sector`."""
    return first_block(sector) + blocks_in(sector) - 1


def is_trailer(block: int) -> bool:
    return block == trailer_block(sector_of(block))


# ---- access bits -------------------------------------------------------------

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
        return [DATA_RIGHTS[c] for c in self.access[:3]] + [TRAILER_RIGHTS[self.access[3]]]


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
        return MAX_BLOCKS if self.is_4k else 64


@dataclasses.dataclass
class Dump:
    """A whole-card image (1024 or 4096 bytes, the format of `vktl mf dump`).

    unread_blocks: every block not read (zeros in the image), those of
    unread_sectors (sectors no key opened) included. known_keys: per sector,
    (key A, key B) as far as the dump knew them, None for a key it did not
    know (zeros in the image; restore never writes it); known_keys itself is
    None for an image without a key record. opened_with: per sector, the
    KeyType that opened it, or None. The image holds keys: keep it as you
    would keep the keys.
    """

    uid: bytes
    image: bytes = dataclasses.field(repr=False)
    unread_sectors: list[int] = dataclasses.field(default_factory=list)
    unread_blocks: list[int] = dataclasses.field(default_factory=list)
    known_keys: list[tuple[bytes | None, bytes | None]] | None = dataclasses.field(default=None, repr=False)
    opened_with: list[KeyType | None] = dataclasses.field(default_factory=list)

    @property
    def complete(self) -> bool:
        return not self.unread_blocks

    def block(self, n: int) -> bytes:
        return self.image[n * BLOCK_SIZE:(n + 1) * BLOCK_SIZE]

    def save(self, path: str | os.PathLike[str], force: bool = False) -> str:
        """Writes the raw image to `path` (mode 0600, whole or not at all),
        the list of unread blocks to `path`.unread and the known keys to
        `path`.keys, as `vktl mf dump -o` does; returns where it went.

        An image already at `path` that holds more read blocks, or another
        card's image, is kept unless force is True: the dump then goes to
        `path`.new. A dump that read no block is not written at all
        (ArgumentError)."""
        path = os.fspath(path)
        blocks = len(self.image) // BLOCK_SIZE
        read = blocks - len(set(self.unread_blocks))
        if read == 0:
            raise ArgumentError(f"the dump read no block; {path} was left as it was" if os.path.lexists(path)
                                else "the dump read no block; nothing was written")
        before = _image_on_disk(path)
        if before is not None and not force:
            old_read, old_uid = before
            if (old_uid is not None and old_uid != self.uid) or read < old_read:
                path += ".new"
        listing = (f"# blocks the dump of card {self.uid.hex().upper()} could not read; "
                   "vktl mf restore leaves them alone\n" + "".join(f"{b}\n" for b in self.unread_blocks))
        # The list first: should the image not follow, the old image stays
        # and the list only makes a restore write less; an old key record
        # goes before the image changes.
        if self.complete:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(unread_list_of(path))
        else:
            _write_whole(unread_list_of(path), listing.encode(), secret=False)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(key_record_of(path))
        _write_whole(path, self.image)
        _write_whole(key_record_of(path), self._key_record().encode())
        return path

    def _key_record(self) -> str:
        text = (f"# keys of card {self.uid.hex().upper()} that the dump knew; a trailer key not listed is "
                "unknown and mf restore does not write it\n"
                "# SECTOR KEY; the key that opened the sector comes first; a key file for mf restore --keys\n")
        for sector, (a, b) in enumerate(self.known_keys or []):
            lines = [f"{sector} A:{a.hex().upper()}\n" if a else "", f"{sector} B:{b.hex().upper()}\n" if b else ""]
            opened = self.opened_with[sector] if sector < len(self.opened_with) else None
            if opened is not None and _key_mode(opened) & 4:
                lines.reverse()
            text += "".join(lines)
        return text

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> Dump:
        """Reads an image written by save() or `vktl mf dump`, with its list
        of unread blocks and its key record when they are there. uid: the
        image's first 4 bytes."""
        path = os.fspath(path)
        with open(path, "rb") as f:
            image = f.read(IMAGE_4K + 1)
        if len(image) not in (IMAGE_1K, IMAGE_4K):
            raise ArgumentError(f"a dump holds 1024 (1K) or 4096 (4K) bytes, {path} has {len(image)}")
        blocks = len(image) // BLOCK_SIZE
        unread: list[int] = []
        try:
            with open(unread_list_of(path), encoding="ascii", errors="replace") as f:
                lines = f.read(65536).splitlines()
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
        known: list[tuple[bytes | None, bytes | None]] | None = None
        if os.path.exists(key_record_of(path)):
            count = sector_of(blocks - 1) + 1
            pairs: list[list[bytes | None]] = [[None, None] for _ in range(count)]
            for sector, kind, key in read_key_file(key_record_of(path)):
                if sector is not None and sector < count:
                    pairs[sector][1 if _key_mode(kind) & 4 else 0] = key
            known = [(a, b) for a, b in pairs]
        return cls(image[:4], image, whole, unread, known)


def unread_list_of(path: str) -> str:
    """Where the list of a dump's unread blocks lies: beside its image."""
    return path + ".unread"


def key_record_of(path: str) -> str:
    """Where the keys a dump knew lie: beside its image, a key file of lines
    "SECTOR A:HEX" / "SECTOR B:HEX"."""
    return path + ".keys"


def read_key_file(path: str | os.PathLike[str]) -> list[tuple[int | None, KeyType, bytes]]:
    """The keys of a key file as `vktl --keys` reads it: one a line, A:HEX,
    B:HEX or HEX (key A, then key B), optionally after a sector number that
    ties the key to that sector; '#' starts a comment. (sector or None, key
    type, key) in file order."""
    path = os.fspath(path)
    with open(path, encoding="ascii", errors="replace") as f:
        text = f.read(1 << 20)
    out: list[tuple[int | None, KeyType, bytes]] = []
    for n, line in enumerate(text.splitlines(), 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        where = f"key on line {n} of {path}"
        sector = None
        if len(words) > 2 or (len(words) == 2 and not (words[0].isdigit() and int(words[0]) <= 39)):
            raise ArgumentError(f"{where}: one key per line, with a sector number before it or not")
        if len(words) == 2:
            sector = int(words[0])
        word = words[-1]
        kinds = [KeyType.A, KeyType.B]
        if len(word) > 2 and word[1] == ":" and word[0].upper() in "AB":
            kinds = [KeyType.A if word[0].upper() == "A" else KeyType.B]
            word = word[2:]
        try:
            key = bytes.fromhex(word)
        except ValueError:
            key = b""
        if len(key) != KEY_SIZE or len(word) != 2 * KEY_SIZE:
            raise ArgumentError(f"{where}: not 12 hex digits")
        out += [(sector, kind, key) for kind in kinds]
    if not out:
        raise ArgumentError(f"{path} holds no keys (one key per line: A:HEX, B:HEX or HEX)")
    return out


def _image_on_disk(path: str) -> tuple[int, bytes | None] | None:
    """(read blocks, uid or None) of a dump image already at path."""
    try:
        if not os.path.isfile(path) or os.path.getsize(path) not in (IMAGE_1K, IMAGE_4K):
            return None
        loaded = Dump.load(path)
    except (OSError, ArgumentError):
        return None
    blocks = len(loaded.image) // BLOCK_SIZE
    uid: bytes | None = loaded.uid
    if 0 in loaded.unread_blocks or loaded.image[:16] == bytes(16):
        uid = None
    return blocks - len(set(loaded.unread_blocks)), uid


def _write_whole(path: str, data: bytes, secret: bool = True) -> None:
    """Writes `data` to `path` through a temporary file in the same folder,
    so the file is never left half-written; a secret one is readable by its
    owner only."""
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(path)), prefix=".vktl-dump-")
    try:
        if not secret:
            mask = os.umask(0)
            os.umask(mask)
            os.fchmod(fd, 0o666 & ~mask)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


_Choice = Tuple[KeyType, bytes, Union[int, None]]


def _key_choices(keys: Iterable[Key] | None) -> list[_Choice]:
    """(key type, key, sector or None) in the order to try: a bare key is
    tried as key A, then as key B."""
    if keys is None:
        return [(KeyType.A, TRANSPORT_KEY, None), (KeyType.B, TRANSPORT_KEY, None)]
    out: list[_Choice] = []
    for k in keys:
        if isinstance(k, tuple):
            kind, key = k
            _key_mode(kind)
            out.append((kind, _args.data(key, "key", size=KEY_SIZE), None))
        else:
            key = _args.data(k, "key", size=KEY_SIZE)
            out += [(KeyType.A, key, None), (KeyType.B, key, None)]
    if not out:
        raise ArgumentError("give at least one key")
    return out


def _is_b(kind: KeyType | int) -> bool:
    return bool(_key_mode(kind) & 4)  # key modes 4..7 take key B


class _Session:
    """Authentication state across the blocks of a whole-card operation.
    Every activation after the first must find the same card."""

    def __init__(self, mifare: Mifare, choices: list[_Choice], doing: str) -> None:
        self.mifare = mifare
        self.choices = choices
        self.doing = doing
        self.card: Card | None = None
        self.first: Card | None = None
        self.sector = -1  # the sector open
        self.used = -1  # the choice that opened it
        self.last_error: CardError | None = None

    def activate(self) -> Card:
        card = self.mifare.activate(RequestMode.ALL)  # wakes the card after a failed try
        if self.first is not None and card.uid != self.first.uid:
            raise CardError(4, "rf_anticoll", f"the card changed during the {self.doing} (card "
                            f"{self.first.uid.hex().upper()} at the start, now {card.uid.hex().upper()})")
        refuse_unless_classic(card)
        self.first = self.first or card
        self.card, self.sector = card, -1
        return card

    def lost(self) -> None:
        """After a refused command the card may have left its transaction."""
        self.card, self.sector = None, -1

    def applies(self, i: int, sector: int) -> bool:
        return self.choices[i][2] is None or self.choices[i][2] == sector

    def try_choice(self, block: int, i: int) -> bool:
        if self.sector == sector_of(block) and self.used == i:
            return True
        if self.card is None:
            self.activate()
        kind, key, _ = self.choices[i]
        try:
            self.mifare.authenticate(block, key, kind)
        except CardError as e:
            self.last_error = e
            self.lost()
            return False
        self.sector, self.used = sector_of(block), i
        return True

    def authenticate(self, block: int) -> int | None:
        """The choice that opens `block`'s sector (the open one first); None when none does."""
        if self.sector == sector_of(block):
            return self.used
        for i in range(len(self.choices)):
            if self.applies(i, sector_of(block)) and self.try_choice(block, i):
                return i
        return None

    def with_any_key(self, block: int, op: Callable[[], object]) -> tuple[bool, CardError | None, object]:
        """Runs op with the key that has the sector open, and after a refusal
        with each other key that opens it. (opened, last refusal, result)."""
        tried: set[int] = set()
        opened, last = False, None
        while True:
            i = self.used if self.sector == sector_of(block) and self.used not in tried else None
            if i is None:
                for j in range(len(self.choices)):
                    if j in tried or not self.applies(j, sector_of(block)):
                        continue
                    tried.add(j)
                    if self.try_choice(block, j):
                        i = j
                        break
            if i is None:
                return opened, last, None
            tried.add(i)
            opened = True
            try:
                return True, None, op()
            except CardError as e:
                last = e
                self.lost()

    def current_key(self, block: int, key_b: bool) -> bytes | None:
        """The card's key of one type for `block`'s sector: a choice of that
        type that opens it, or key B read where the access bits make it data."""
        sector = sector_of(block)
        for i, (kind, key, _) in enumerate(self.choices):
            if _is_b(kind) == key_b and self.applies(i, sector) and self.try_choice(block, i):
                return key
        if not key_b:
            return None
        for i, (kind, _, _) in enumerate(self.choices):
            if _is_b(kind) or not self.applies(i, sector) or not self.try_choice(block, i):
                continue
            try:
                t = self.mifare.read_block(trailer_block(sector))
            except CardError:
                self.lost()
                continue
            access = decode_access(t[6:9])
            return t[10:16] if access is not None and access[3] <= 2 else None
        return None


# ---- the family ----------------------------------------------------------------

class Mifare(Family):
    """MIFARE Classic commands. Failures raise ReaderError subclasses: a
    missing card or a wrong key raise CardError with the reader's status."""

    def request(self, mode: RequestMode = RequestMode.ALL) -> bytes:
        """Requests cards in the field; returns the card's 2-byte type (ATQA)."""
        buf = _args.buffer(2)
        self._call("rf_request", _args.one_of(mode, RequestMode, "request mode"), buf)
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
        with self._lock:
            self._call("rf_select", int.from_bytes(uid, "little"), buf)
            return bytes(buf[:self._received()])

    def activate(self, mode: RequestMode = RequestMode.ALL) -> Card:
        """Request, anticollision and select: the card ready for authentication."""
        with self._lock:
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
            self._call("rf_authentication", kind, block // SMALL_SECTOR_BLOCKS)
            return
        key = _args.data(key, "key", size=KEY_SIZE)
        self._call("rf_authentication_key", kind, block // SMALL_SECTOR_BLOCKS, _args.buffer(6, key))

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

    def increment(self, block: int, amount: int, force: bool = False) -> None:
        """Adds `amount` to the value block and stores it back. A sum past
        0xFFFFFFFF would wrap around: refused (ArgumentError, nothing
        changed) unless force is True."""
        block = _args.byte(block, "block")
        amount = _args.number(amount, 0, 0xFFFFFFFF, "amount")
        with self._lock:
            if not force and (value := self.read_value(block)) > 0xFFFFFFFF - amount:
                raise ArgumentError(f"adding {amount} to the value {value} would wrap it past 4294967295; "
                                    "nothing was changed (pass force=True to do it)", "rf_increment")
            self._call("rf_increment", block, amount)

    def decrement(self, block: int, amount: int) -> None:
        """Subtracts `amount` from the value block and stores it back
        (ReaderError UNDERFLOW when the value is smaller: the library never
        lets a difference wrap)."""
        self._call("rf_decrement", _args.byte(block, "block"), _args.number(amount, 0, 0xFFFFFFFF, "amount"))

    def restore_value(self, block: int) -> None:
        """Loads value block `block` into the card's transfer buffer (the
        card's restore command); transfer() stores it."""
        self._call("rf_restore", _args.byte(block, "block"))

    def transfer(self, block: int) -> None:
        """Stores the card's transfer buffer into `block` of the open sector."""
        self._call("rf_transfer", _args.byte(block, "block"))

    def copy_value(self, source: int, target: int) -> None:
        """Copies value block `source` to `target` of the same sector (a
        purse to its backup block): restore_value, then transfer."""
        source, target = _args.byte(source, "source block"), _args.byte(target, "target block")
        if sector_of(source) != sector_of(target):
            raise ArgumentError(f"the card copies a value only within one sector (block {source} is in sector "
                                f"{sector_of(source)}, block {target} in sector {sector_of(target)})")
        with self._lock:
            self.restore_value(source)
            self.transfer(target)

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
        """Reads the whole card in the field, as `vktl mf dump` does. keys:
        what to try, in order: (KeyType, key) pairs, or bare 6-byte keys
        tried as key A then key B; default the transport key. Sectors no key
        opens are left as zeros and listed in the result. Keys never read
        back: each trailer gets every key known to open its sector (the other
        key is tried from `keys`), zeros for the rest, and known_keys says
        which. A card that changes during the dump raises CardError."""
        with self._lock:
            s = _Session(self, _key_choices(keys), "dump")
            card = s.activate()
            image = bytearray(card.block_count * BLOCK_SIZE)
            sectors = sector_of(card.block_count - 1) + 1
            unread_sectors: list[int] = []
            unread_blocks: list[int] = []
            known: list[list[bytes | None]] = [[None, None] for _ in range(sectors)]
            opened_with: list[KeyType | None] = [None] * sectors
            for sector in range(sectors):
                first, trailer = first_block(sector), trailer_block(sector)
                opener = s.authenticate(trailer)
                if opener is None:
                    unread_sectors.append(sector)
                    unread_blocks += range(first, trailer + 1)
                    continue
                kind, key, _ = s.choices[opener]
                opened_with[sector] = kind
                known[sector][1 if _is_b(kind) else 0] = key
                read: set[int] = set()

                def read_one(b: int) -> None:
                    opened, _, data = s.with_any_key(b, lambda: self.read_block(b))
                    if opened and data is not None:
                        image[b * BLOCK_SIZE:(b + 1) * BLOCK_SIZE] = bytes(data)  # type: ignore[call-overload]
                        read.add(b)

                read_one(trailer)
                t = bytes(image[trailer * BLOCK_SIZE:(trailer + 1) * BLOCK_SIZE])
                access = decode_access(t[6:9]) if trailer in read else None
                if access is not None and access[3] <= 2 and not _is_b(s.choices[s.used][0]):
                    known[sector][1] = t[10:16]  # key B is readable data
                for which in (0, 1):
                    if known[sector][which] is None:
                        known[sector][which] = s.current_key(trailer, which == 1)
                for b in range(first, trailer):
                    read_one(b)
                unread_blocks += [b for b in range(first, trailer + 1) if b not in read]
                if trailer in read:
                    a, kb = known[sector]
                    at = trailer * BLOCK_SIZE
                    image[at:at + KEY_SIZE] = a or bytes(KEY_SIZE)
                    image[at + 10:at + 16] = kb or bytes(KEY_SIZE)
            return Dump(card.uid, bytes(image), unread_sectors, sorted(unread_blocks),
                        [(a, b) for a, b in known], opened_with)

    def restore(self, image: bytes | Dump, keys: Iterable[Key] | None = None, trailers: bool = False,
                force: bool = False) -> int:
        """Writes an image back to the card in the field, as `vktl mf
        restore` does: every data block but block 0 (the maker's), and the
        trailers too when `trailers` is True (a trailer that would lock its
        sector is refused unless force is True). A Dump's unread blocks are
        left alone, and the keys of its known_keys are tried too. A trailer
        key the Dump did not know is never written: the card's own key takes
        its place where one of `keys` proves it, else that trailer is refused.
        (Raw bytes hold the keys the caller means.) keys as for dump(). Each
        block is written with whichever key opening its sector the card lets
        write it; refused blocks do not stop the others, and raise CardError
        at the end ("N blocks written; block 5 refused (...)"). Returns the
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
        choices = _key_choices(keys)
        if isinstance(image, Dump):
            known = image.known_keys
            for sector, of_sector in enumerate(known or []):
                choices += [(kind, k, sector) for kind, k in zip((KeyType.A, KeyType.B), of_sector) if k]
        else:
            known = [(data[trailer_block(x) * BLOCK_SIZE:][:6], data[trailer_block(x) * BLOCK_SIZE + 10:][:6])
                     for x in range(sector_of(blocks - 1) + 1)]
        with self._lock:
            s = _Session(self, choices, "restore")
            card = s.activate()
            if card.block_count != blocks:
                raise ArgumentError(f"the image is for a {'4K' if blocks == 256 else '1K'} card, "
                                    f"the card in the field is {'4K' if card.is_4k else '1K'}")
            written = 0
            refused: list[str] = []
            last: CardError | None = None
            for b in range(1, blocks):
                if (is_trailer(b) and not trailers) or b in skipped:
                    continue
                sector = sector_of(b)
                block = data[b * BLOCK_SIZE:(b + 1) * BLOCK_SIZE]
                if is_trailer(b):
                    key_a, key_b = known[sector] if known else (None, None)
                    key_a = key_a or s.current_key(b, False)
                    key_b = key_b or s.current_key(b, True)
                    if key_a is None or key_b is None:
                        kind = "A" if key_a is None else "B"
                        refused.append(f"block {b} refused (key {kind} of sector {sector} is not known: the dump "
                                       f"did not learn it and no key given opens the sector as key {kind})")
                        continue
                    block = key_a + block[6:10] + key_b
                opened, error, _ = s.with_any_key(b, lambda: self.write_block(b, block, force=True))
                if not opened:
                    last = s.last_error
                    refused.append(f"block {b} refused (no key given opened sector {sector})")
                elif error is not None:
                    last = error
                    refused.append(f"block {b} refused (the card refused it with every key that opened sector "
                                   f"{sector}: {error.words or error.code})")
                else:
                    written += 1
            if refused:
                raise CardError(last.code if last else 6, "restore", f"{written} blocks written; " + "; ".join(refused))
            return written
