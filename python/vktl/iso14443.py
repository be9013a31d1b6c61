"""reader.iso14443: CPU cards (ISO 14443-4 type A and B) and the SAM and contact slots.

Each card dialogue is a session object; use it as a context manager so the
card is released at the end:

    with reader.iso14443.activate() as card:        # type A, T=CL
        r = card.transmit(bytes.fromhex("00A4040007A0000000031010"))
        r.data, r.sw                                 # response data, status word

activate_b() does the same with a type B card, sam(slot) and contact() with
the cards in the reader's slots (T=1).
"""
from __future__ import annotations

import ctypes
import dataclasses

from . import _args
from .errors import Code, ReaderError, value_words, CardError, CardKindError
from .reader import Family, Reader

__all__ = ["Iso14443", "Response", "Session", "Slot", "TypeA", "TypeB"]


@dataclasses.dataclass(frozen=True, repr=False)
class Response:
    """A response APDU: the data and the two-byte status word (0x9000 success)."""

    data: bytes
    sw: int

    def __repr__(self) -> str:
        return f"Response(data={self.data.hex().upper()}, sw={self.sw:04X})"

    @property
    def sw1(self) -> int:
        return self.sw >> 8

    @property
    def sw2(self) -> int:
        return self.sw & 0xFF

    @property
    def ok(self) -> bool:
        return self.sw == 0x9000

    @property
    def words(self) -> str:
        """The status word in words, from the library ("" when it has none)."""
        return value_words("CARD_ISO7816", self.sw)

    @classmethod
    def parse(cls, response: bytes) -> Response:
        if len(response) < 2:
            raise ReaderError(Code.TIMEOUT, "transmit", f"the card's answer holds no status word ({response.hex()})")
        return cls(response[:-2], int.from_bytes(response[-2:], "big"))


def _behind_header(reply: ctypes.Array[ctypes.c_ubyte], received: int, header: int) -> bytes:
    """The card's bytes behind a header whose last byte counts them, kept
    within what the reply held."""
    if received < header:
        return b""
    n = min(reply[header - 1], received - header)
    return bytes(reply[header:header + n])



class Session:
    """One dialogue with a card: .answer holds its answer to activation (ATS,
    ATQB or ATR); transmit() sends command APDUs; close() ends it."""

    max_apdu = 0

    def __init__(self, reader: Reader) -> None:
        self._holder = reader  # the reader stays open while its session lives
        self._family = Family(reader)
        self._block = 0
        self.answer = b""
        self.closed = False

    def transmit(self, apdu: bytes) -> Response:
        """Sends one command APDU (4 bytes and more) and returns the response."""
        apdu = _args.data(apdu, "APDU", low=4, high=self.max_apdu)
        if self.closed:
            raise ReaderError(Code.NULL_HANDLE, "transmit", "the card session is closed")
        with self._family._lock:
            return Response.parse(self._transfer(apdu))

    def _transfer(self, apdu: bytes) -> bytes:
        raise NotImplementedError

    def close(self) -> None:
        if not self.closed:
            self.closed = True
            self._end()

    def _end(self) -> None:
        pass

    def __enter__(self) -> Session:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class TypeA(Session):
    """A type A CPU card through the reader's T=CL commands."""

    max_apdu = 247  # behind the 4-byte header, in a request of at most 251 bytes

    def __init__(self, reader: Reader) -> None:
        super().__init__(reader)
        buf = _args.buffer(256)
        with self._family._lock:
            try:
                self._family._call("rf_pro_rst", buf)
            except CardError as e:
                # A card of another kind in the field is named, as vktl does.
                from .field import poll, Family as Kind, takes_apdus

                cards = [(c.sak or 0, c.kind) for c in poll(reader, [Kind.TYPE_A])]
                if cards and not any(takes_apdus(sak) for sak, _ in cards):
                    sak, kind = cards[0]
                    advice = "use reader.mifare for it" if sak & 0x08 else "reader.scan() shows what is in the field"
                    raise CardKindError(sak, "rf_pro_rst",
                                        f"the card (SAK 0x{sak:02X}, {kind}) does not take APDUs; {advice}",
                                        e.code) from e
                raise
            self.answer = bytes(buf[:self._family._received()])

    def _transfer(self, apdu: bytes) -> bytes:
        request = bytes((0, 0, 0, len(apdu))) + apdu
        reply = _args.buffer(256)
        self._family._call("rf_pro_trn", _args.buffer(len(request), request), reply)
        return _behind_header(reply, self._family._received(), 4)

    def _end(self) -> None:
        self._family._try("rf_pro_halt")


class TypeB(Session):
    """A type B card: WUPB, ATTRIB, then I-blocks through the frame exchange."""

    max_apdu = 246  # behind the header and the I-block's PCB
    _FIELD_OFF = 10  # ms of field reset at the end, so no type B card stays selected

    def __init__(self, reader: Reader, afi: int = 0) -> None:
        super().__init__(reader)
        afi = _args.byte(afi, "AFI")
        f = self._family
        buf = _args.buffer(256)
        with self._family._lock:
            f._call("rf_select_protocal", 1)  # the reader's values: 1 type B, 0 type A
            try:
                f._call("rf_requestb", 1, afi, 0, buf)  # WUPB
                received = f._received()
                if received < 5:
                    raise ReaderError(Code.TIMEOUT, "rf_requestb", "the type B answer holds no PUPI")
                self.answer = bytes(buf[:received])
                self.pupi = int.from_bytes(self.answer[1:5], "little")
                f._call("rf_attrib", self.pupi, 0, 0x00, 0x08, 0x01)  # CID 0, 256-byte frames, ISO 14443-4
            except ReaderError:
                f._try("rf_select_protocal", 0)
                raise

    def _transfer(self, apdu: bytes) -> bytes:
        block = bytes((0x02 | self._block,)) + apdu  # I-block, no CID
        reply = _args.buffer(256)
        f = self._family
        f._call("rf_apdu_trn", 0, 0, 0, len(block), _args.buffer(len(block), block), reply)
        answer = _behind_header(reply, f._received(), 4)
        if not answer or answer[0] != block[0]:
            raise ReaderError(Code.PCB, "rf_apdu_trn", "the card answered with another block")
        self._block ^= 1
        return answer[1:]

    def _end(self) -> None:
        with self._family._lock:
            self._family._try("rf_haltb", self.pupi)
            self._family._try("rf_select_protocal", 0)
            self._family._try("rf_reset", self._FIELD_OFF)


class Slot(Session):
    """The card in a SAM slot (0..3) or in the contact slot, with T=1 blocks."""

    max_apdu = 248  # behind the T=1 prologue

    def __init__(self, reader: Reader, slot: int | None) -> None:
        super().__init__(reader)
        self.slot = slot
        buf = _args.buffer(256)
        with self._family._lock:
            if slot is None:
                self._family._call("rf_cpu_rst", 0, buf)
            else:
                self._family._call("rf_sam_sel_rst", slot, 0, buf)
            self.answer = bytes(buf[:self._family._received()])

    def _transfer(self, apdu: bytes) -> bytes:
        block = bytes((0x00, self._block << 6, len(apdu))) + apdu  # NAD, PCB with N(S), LEN, INF
        reply = _args.buffer(256)
        f = self._family
        if self.slot is None:
            f._call("rf_cpu_trn", _args.buffer(len(block), block), reply)
        else:
            f._call("rf_sam_sel_trn", self.slot, _args.buffer(len(block), block), reply)
        received = f._received()
        if received < 3 or reply[1] & 0x80:
            raise ReaderError(Code.PCB, "transmit", "the card did not answer with an information block")
        self._block ^= 1
        return _behind_header(reply, received, 3)


class Iso14443(Family):
    """CPU cards. Each method activates a card and returns its Session."""

    def activate(self) -> TypeA:
        """Activates the type A CPU card in the field (its ATS in .answer)."""
        return TypeA(self._reader)

    def activate_b(self, afi: int = 0) -> TypeB:
        """Wakes and activates the type B card in the field with this AFI (0:
        every card); its ATQB in .answer, its PUPI in .pupi."""
        return TypeB(self._reader, afi)

    def sam(self, slot: int = 0) -> Slot:
        """Resets the SAM in `slot` (0..3); its ATR in .answer."""
        return Slot(self._reader, _args.number(slot, 0, 3, "slot"))

    def contact(self) -> Slot:
        """Resets the card in the contact slot; its ATR in .answer."""
        return Slot(self._reader, None)
