"""Argument checks and ctypes buffers shared by the families.

ctypes narrows integers silently (block 260 would go out as block 4), so every
number is checked against the width the header gives it before a call.
"""
from __future__ import annotations

import ctypes
from typing import Iterable, Union

from .errors import ArgumentError

__all__ = ["BytesLike", "buffer", "byte", "data", "integer", "number", "one_of"]

BytesLike = Union[bytes, bytearray, memoryview]


def integer(value: object, what: str, operation: str = "") -> int:
    """`value` when it is an integer. A bool, a float (115200.0) or a string
    ("1") is refused: ctypes would take some of them and fail on others."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise ArgumentError(f"{what} must be an integer, not {type(value).__name__}", operation)
    return int(value)


def number(value: int, low: int, high: int, what: str) -> int:
    value = integer(value, what)
    if not low <= value <= high:
        raise ArgumentError(f"{what} must be {low} to {high}, not {value}")
    return value


def one_of(value: int, choices: Iterable[int], what: str, operation: str = "") -> int:
    """`value` when it is an integer among `choices` (an IntEnum's members
    count as their values)."""
    value = integer(value, what, operation)
    allowed = [int(c) for c in choices]
    if value not in allowed:
        raise ArgumentError(f"{what} must be one of {', '.join(map(str, allowed))}, not {value}", operation)
    return value


def byte(value: int, what: str) -> int:
    return number(value, 0, 0xFF, what)


def data(value: BytesLike, what: str, size: int | None = None, low: int = 0, high: int | None = None) -> bytes:
    """`value` as bytes, of exactly `size` bytes or of low..high bytes."""
    if isinstance(value, str) or not isinstance(value, (bytes, bytearray, memoryview)):
        raise ArgumentError(f"{what} must be bytes, not {type(value).__name__}")
    out = bytes(value)
    if size is not None and len(out) != size:
        raise ArgumentError(f"{what} must be {size} bytes, not {len(out)}")
    if len(out) < low or (high is not None and len(out) > high):
        span = f"{low} to {high}" if high is not None else f"at least {low}"
        raise ArgumentError(f"{what} must hold {span} bytes, not {len(out)}")
    return out


def buffer(size: int, content: bytes = b"") -> ctypes.Array[ctypes.c_ubyte]:
    """A zeroed unsigned char buffer of `size` bytes, starting with `content`."""
    buf = (ctypes.c_ubyte * max(size, 1))()
    ctypes.memmove(buf, content, len(content))
    return buf

