"""Python interface to vktl32, the driver library of VKTL contactless card readers.

    import vktl

    with vktl.Reader.open("/dev/ttyUSB0") as reader:   # or vktl.Reader.find()
        print(reader.device.status())
        card = reader.mifare.activate()
        reader.mifare.authenticate(4, vktl.mifare.TRANSPORT_KEY, vktl.KeyType.A)
        print(reader.mifare.read_block(4).hex())

Levels: vktl.raw has every export of the library with its exact ctypes
prototype; the Reader and its families (device, mifare, iso14443, iso15693)
take and give bytes and raise exceptions (ReaderError and its subclasses)
carrying the library's code and words; reader.scan(), reader.watch() and
reader.wait_for_card() look at the whole field (vktl.field). vktl.des is host
DES; vktl.sim starts a simulated reader. Threads may share readers: each
Reader keeps an operation of several calls whole with its own lock, and
readers are driven side by side. The library is loaded on first use (see
vktl._library.candidates).
"""
from __future__ import annotations

from . import des, device, field, iso14443, iso15693, mifare, raw, sim
from ._library import LibraryNotFound
from .enums import CheckMode, KeyType, RequestMode
from .errors import ArgumentError, CardError, CardKindError, Code, LinkTimeout, ReaderError
from .reader import Reader, library_version, set_host_check_mode

__version__ = "1.0.0.1"

__all__ = [
    "ArgumentError", "CardError", "CardKindError", "CheckMode", "Code", "KeyType", "LibraryNotFound", "LinkTimeout",
    "Reader", "ReaderError", "RequestMode", "des", "device", "iso14443", "iso15693", "library_version",
    "field", "mifare", "raw", "set_host_check_mode", "sim",
]
