"""The Reader: one opened reader port and its families of commands."""
from __future__ import annotations

import contextlib
import os
import threading
import weakref
from typing import TYPE_CHECKING, Any, Iterable, Iterator

from . import _args, field, raw
from ._library import LOCK, is_windows
from .enums import CheckMode
from .errors import ArgumentError, CardError, Code, Hint, ReaderError, check, explain, hint_for

if TYPE_CHECKING:
    from .device import Device
    from .iso14443 import Iso14443
    from .iso15693 import Iso15693
    from .mifare import Mifare

__all__ = ["BAUD_RATES", "Family", "Reader", "library_version", "set_host_check_mode"]

# Rates Open_Device accepts; it would quietly take any other as 9600.
BAUD_RATES = (1200, 9600, 14400, 19200, 28800, 38400, 57600, 115200)


class Family:
    """Base of reader.mifare, reader.iso14443, ...: calls with the reader's handle."""

    def __init__(self, reader: Reader) -> None:
        # Weak, so that a reader dropped without close() is freed, and
        # closed, at once rather than at the next garbage collection.
        self._reader_ref = weakref.ref(reader)

    @property
    def _reader(self) -> Reader:
        reader = self._reader_ref()
        if reader is None:
            raise ReaderError(Code.NULL_HANDLE, "", "the reader this belongs to is gone")
        return reader

    @property
    def _lock(self) -> threading.RLock:
        """The reader's lock: hold it across the calls of one operation."""
        return self._reader._lock

    def _call(self, name: str, *args: Any) -> int:
        """Calls export `name` with the handle first; raises on a nonzero
        result, a reader's or card's status with vktl's words and hint."""
        reader = self._reader
        with self._lock:
            code = getattr(raw, name)(reader.handle, *args)
        if 0 < code <= 255:
            hint = hint_for(name, args)
            shown = "" if hint in (Hint.NONE, Hint.VICINITY) else hint.value
            raise CardError(code, name, explain(code, hint, reader.simulated), shown)
        return check(code, name)

    def _try(self, name: str, *args: Any) -> int:
        """As _call, returning the code instead of raising."""
        with self._lock:
            return int(getattr(raw, name)(self._reader.handle, *args))

    @staticmethod
    def _received() -> int:
        """Data length of this thread's last good reply: call it on the thread,
        and under the lock, of the reply's call."""
        return int(raw.rf_get_datalen())


def set_host_check_mode(mode: CheckMode | int) -> None:
    """Sets the check code the library speaks without telling any reader: for
    opening a reader that already speaks it. Process-wide, like the library's
    check mode itself."""
    value = _args.one_of(mode, CheckMode, "check mode", "set_host_check")
    with LOCK:
        check(raw.set_host_check(value), "set_host_check")


@contextlib.contextmanager
def _speaking(mode: CheckMode | None) -> Iterator[None]:
    """Holds the process-wide check mode at `mode` (when given) for an open."""
    if mode is None:
        yield
        return
    with LOCK:
        set_host_check_mode(mode)
        yield


class Reader:
    """An opened reader. Use it as a context manager so the port is closed:

        with vktl.Reader.open("/dev/ttyUSB0") as reader:
            print(reader.device.status())

    Its families of commands are the properties below; the field as a
    whole: reader.scan(), reader.wait_for_card(), reader.watch().
    """

    def __init__(self, handle: int, path: str | None = None) -> None:
        from .device import Device
        from .iso14443 import Iso14443
        from .iso15693 import Iso15693
        from .mifare import Mifare

        self._handle = int(handle)
        self._simulated: bool | None = None
        self.path = path
        # The library runs one call at a time per handle; this lock keeps an
        # operation of several calls (a request and its reply length, a
        # whole-card dump) whole. Other readers are not held up by it.
        self._lock = threading.RLock()
        self._device = Device(self)
        self._mifare = Mifare(self)
        self._iso14443 = Iso14443(self)
        self._iso15693 = Iso15693(self)

    # Properties rather than attributes so that help(Reader) lists them.
    @property
    def device(self) -> Device:
        """The reader itself: status, EEPROM, buzzer, display, clock, port (vktl.device)."""
        return self._device

    @property
    def mifare(self) -> Mifare:
        """MIFARE Classic cards: blocks, values, keys, whole-card dump and restore (vktl.mifare)."""
        return self._mifare

    @property
    def iso14443(self) -> Iso14443:
        """CPU cards of type A and B, and the SAM and contact slots (vktl.iso14443)."""
        return self._iso14443

    @property
    def iso15693(self) -> Iso15693:
        """ISO 15693 vicinity tags (vktl.iso15693)."""
        return self._iso15693

    @classmethod
    def open(cls, path: str | os.PathLike[str], baud: int = 115200, check_mode: CheckMode | None = None) -> Reader:
        """Opens the reader on the serial device `path` (a /dev/tty* node or a
        pty, or a network serial server: rfc2217://HOST:PORT, tcp://HOST:PORT)
        at `baud`, probes it and checks its identity. `check_mode`: the check
        code the reader already speaks, when it is not XOR (it is set
        process-wide). Linux only; on Windows use Reader.find()."""
        _args.one_of(baud, BAUD_RATES, "baud", "Open_Device")
        if is_windows():
            raise ReaderError(Code.OPEN, "Open_Device", "naming a port is for Linux; use Reader.find() on Windows")
        name = os.fsencode(path)
        with _speaking(check_mode):
            handle = raw.Open_Device(name, baud)
        return cls._opened(handle, "Open_Device", os.fsdecode(name))

    @classmethod
    def find(cls, check_mode: CheckMode | None = None) -> Reader:
        """Finds the reader's USB serial bridge, opens it and checks its identity."""
        with _speaking(check_mode):
            handle = raw.Open_USB()
        return cls._opened(handle, "Open_USB", None)

    @classmethod
    def _opened(cls, handle: int, operation: str, path: str | None) -> Reader:
        if handle > 0:
            return cls(handle, path)
        if handle == 0:
            # 0 is no error code: the library's code for a device that is not ours.
            raise ReaderError(Code.IDENTITY, operation, "the device is not a reader of this family")
        check(handle, operation)
        raise AssertionError("unreachable")

    @property
    def handle(self) -> int:
        """The library's handle (0 once closed: calls then fail with NULL_HANDLE)."""
        return self._handle

    @property
    def closed(self) -> bool:
        return self._handle == 0

    def close(self) -> None:
        """Closes the port. Closing a closed reader does nothing."""
        with self._lock:
            if self._handle:
                handle, self._handle = self._handle, 0
                check(raw.Close_USB(handle), "Close_USB")

    def __enter__(self) -> Reader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # A reader dropped without close() must not keep the port held.
        try:
            if getattr(self, "_handle", 0):
                self.close()
        except Exception:
            pass

    # ---- the field ------------------------------------------------------------

    def scan(self, families: Iterable[field.Family] | None = None) -> list[field.Card]:
        """Every card and tag in the field now, of every family (as vktl scan)."""
        return field.poll(self, families)

    def wait_for_card(self, timeout: float | None = None, families: Iterable[field.Family] | None = None,
                      interval: float = field.POLL_INTERVAL) -> field.Card | None:
        """Polls until a card answers and returns it (one already in the
        field at once); None when none came within `timeout` seconds (None:
        wait without end). families: only cards of these."""
        return field.wait_for_card(self, timeout, families, interval)

    def watch(self, families: Iterable[field.Family] | None = None, interval: float = field.POLL_INTERVAL,
              timeout: float | None = None) -> Iterator[field.Event]:
        """A generator of field.Event for each card that arrives or leaves,
        polling every `interval` seconds, until the loop stops or `timeout`
        seconds have passed:

            for event in reader.watch():
                print("arrived" if event.arrived else "left", event.card.kind, event.card.uid.hex())
        """
        return field.watch(self, families, interval, timeout)

    @property
    def simulated(self) -> bool:
        """Whether this is vktl's simulated reader (its status text says so)."""
        if self._simulated is None:
            from ._args import buffer

            buf = buffer(256)
            with self._lock:
                ok = not self.closed and raw.rf_get_status(self._handle, buf) == 0
            self._simulated = ok and b"(sim)" in bytes(buf).split(b"\0", 1)[0]
        return self._simulated

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"handle {self._handle}"
        return f"<vktl.Reader {self.path or 'USB'} {state}>"


def library_version() -> str:
    """The library's version text (lib_ver)."""
    from ._args import buffer

    buf = buffer(19)
    raw.lib_ver(buf)
    return bytes(buf).split(b"\0", 1)[0].decode("ascii", "replace")
