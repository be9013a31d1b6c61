"""Values the library passes to the reader, by name."""
from __future__ import annotations

import enum

__all__ = ["CheckMode", "KeyType", "RequestMode"]


class KeyType(enum.IntEnum):
    """Which key of a MIFARE Classic sector to use: the reader's key mode.

    Key modes 0..3 take key A, 4..7 key B (each mode with its own key memory
    in the reader); A and B here are modes 0 and 4.
    """

    A = 0
    B = 4


class CheckMode(enum.IntEnum):
    """The check code protecting every frame on the serial line."""

    XOR = 0
    CRC16 = 1
    CRC8 = 0x81


class RequestMode(enum.IntEnum):
    """Which MIFARE cards a request wakes."""

    IDLE = 0  # only cards that are not halted
    ALL = 1   # halted cards too (wake-up)
