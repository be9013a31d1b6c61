"""reader.device: the reader itself (status, EEPROM, buzzer, display, clock, port)."""
from __future__ import annotations

import ctypes
import datetime

from . import _args, raw
from ._library import LOCK
from .enums import CheckMode
from .errors import ArgumentError, Code, ReaderError
from .reader import Family

__all__ = ["EEPROM_USER_SIZE", "Device"]

EEPROM_USER_SIZE = 300  # user area: addresses 0..299


def _bcd(value: int) -> int:
    return (value // 10) << 4 | value % 10


def _from_bcd(b: int) -> int:
    if b >> 4 > 9 or b & 0x0F > 9:
        raise ValueError(f"clock byte {b:02X} is not two decimal digits")
    return (b >> 4) * 10 + (b & 0x0F)


class Device(Family):
    """The reader's own functions. Every call raises a ReaderError subclass on failure."""

    def status(self) -> str:
        """The reader's status text (up to 255 characters; the maker tag first,
        bytes above 0x7F kept as Latin-1 characters)."""
        buf = _args.buffer(256)
        with self._lock:
            self._call("rf_get_status", buf)
            n = self._received()
        return bytes(buf[:n]).split(b"\0", 1)[0].decode("latin-1")

    def command(self, code: int, data: _args.BytesLike = b"") -> bytes:
        """Sends one reader command, code 0..255 with up to 252 bytes of data
        (251 in check mode CRC-16), and returns the reply's data, which the
        library does not look at (vktl_command, Linux only). The reader's
        refusal raises CardError with its status."""
        code = _args.byte(code, "command code")
        request = _args.data(data, "data", high=252)
        if not raw.has("vktl_command"):
            raise ReaderError(Code.ARG, "vktl_command", "raw reader commands are in the Linux library only")
        reply = _args.buffer(256)
        received = ctypes.c_uint32(0)
        self._call("vktl_command", code, _args.buffer(len(request), request), len(request), reply, len(reply),
                   ctypes.byref(received))
        return bytes(reply[: min(received.value, len(reply))])

    def serial_number(self) -> bytes:
        """The reader's 16-byte serial number (from its EEPROM)."""
        buf = _args.buffer(16)
        self._call("rf_srd_snr", 16, buf)
        return bytes(buf)

    def read_eeprom(self, address: int, length: int) -> bytes:
        """`length` bytes of the user EEPROM from `address` (address + length <= 300)."""
        address = _args.number(address, 0, EEPROM_USER_SIZE - 1, "address")
        length = _args.number(length, 1, EEPROM_USER_SIZE - address, "length")
        buf = _args.buffer(length)
        self._call("rf_srd_eeprom", address, length, buf)
        return bytes(buf[:length])

    def write_eeprom(self, address: int, data: bytes) -> None:
        """Writes `data` into the user EEPROM at `address` (address + len(data) <= 300)."""
        address = _args.number(address, 0, EEPROM_USER_SIZE - 1, "address")
        data = _args.data(data, "data", low=1, high=EEPROM_USER_SIZE - address)
        self._call("rf_swr_eeprom", address, len(data), _args.buffer(len(data), data))

    def beep(self, duration: int = 100) -> None:
        """Sounds the buzzer; `duration` 0..65535 (vktl-sim: milliseconds)."""
        self._call("rf_beep", _args.number(duration, 0, 0xFFFF, "duration"))

    def display(self, number: int, point: int = 0) -> None:
        """Shows `number` (0..9999) on the LED display, with a decimal point at
        digit `point`: 0 none, 1 units, 2 tens, 3 hundreds, 4 thousands."""
        self._call("rf_disp", _args.number(point, 0, 4, "point"), _args.number(number, 0, 9999, "number"))

    def display_digits(self, digits: bytes) -> bytes:
        """Shows raw digit bytes (bits 3..0 the digit or 0x0F blank, bit 7 the
        point): 8 bytes, leftmost first, on a digit-format display; on a BCD
        ("VKTL") reader the first 4 count. Returns the bytes as the library
        left them (a BCD reader reduces them to their digits)."""
        digits = _args.data(digits, "digits", low=1, high=8)
        buf = _args.buffer(8, digits)  # the library may look at 4 bytes whatever the count
        self._call("rf_disp8", len(digits), buf)
        return bytes(buf[: len(digits)])

    def set_brightness(self, value: int) -> None:
        """Stores the display brightness (0..255, reader EEPROM byte 393)."""
        self._call("rf_setbright", _args.byte(value, "brightness"))

    def set_display_mode(self, value: int) -> None:
        """Stores the display mode (0..255, reader EEPROM byte 392)."""
        self._call("rf_disp_mode", _args.byte(value, "display mode"))

    def clock_bytes(self) -> bytes:
        """The clock's bytes as the reader sends them (7 BCD bytes: year,
        month, day, hour, minute, second, weekday 1..7 on readers of this family)."""
        buf = _args.buffer(256)
        with self._lock:
            self._call("rf_gettime", buf)
            n = self._received()
        return bytes(buf[:n])

    def clock(self) -> datetime.datetime:
        """The reader's clock as a (naive) datetime. ValueError when the reader's
        bytes name no date."""
        b = self.clock_bytes()
        if len(b) < 7:
            raise ValueError(f"the reader sent {len(b)} of the 7 clock bytes")
        year, month, day, hour, minute, second = (_from_bcd(x) for x in b[:6])
        return datetime.datetime(2000 + year, month, day, hour, minute, second)

    def set_clock(self, when: datetime.datetime | None = None) -> None:
        """Sets the reader's clock to `when` (default: this computer's local
        time), years 2000..2099."""
        if when is not None and not isinstance(when, datetime.datetime):
            raise ArgumentError(f"when must be a datetime.datetime or None, not {type(when).__name__}")
        when = when or datetime.datetime.now()
        if not 2000 <= when.year <= 2099:
            raise ArgumentError(f"the reader's clock holds the years 2000 to 2099, not {when.year}")
        fields = (when.year % 100, when.month, when.day, when.hour, when.minute, when.second, when.isoweekday())
        self._call("rf_settime", _args.buffer(7, bytes(_bcd(f) for f in fields)))

    def read_port(self) -> bytes:
        """The reader's I/O port as it answers (normally one byte)."""
        buf = _args.buffer(256)
        with self._lock:
            self._call("rf_getport", buf)
            n = self._received()
        return bytes(buf[:n])

    def write_port(self, value: int) -> None:
        """Writes one byte (0..255) to the reader's I/O port."""
        self._call("rf_setport", _args.byte(value, "port value"))

    def set_check_mode(self, mode: CheckMode) -> None:
        """Switches the reader and the library to another check code. The
        library's mode is process-wide: every reader opened after this must
        speak it too (Reader.open(..., check_mode=...))."""
        with LOCK:  # no other thread sets the mode or opens a reader meanwhile
            self._call("rf_comm_check", _args.one_of(mode, CheckMode, "check mode"))

    def reset_field(self, value: int = 10) -> None:
        """Resets the reader's radio side; `value` (0..65535) is the reader's
        (for example how long the field stays off); a field reset ends every card and tag session."""
        self._call("rf_reset", _args.number(value, 0, 0xFFFF, "value"))

    def reader_des(self, block: bytes) -> bytes:
        """Has the reader run its own DES operation (its key, its direction) on
        one 8-byte block; returns its 8-byte answer."""
        block = _args.data(block, "block", size=8)
        out = _args.buffer(8)
        self._call("des_op", 0, _args.buffer(8, block), out)
        return bytes(out)

