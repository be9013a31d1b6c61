"""Single DES (ECB) on the host, through the library's rf_encrypt / rf_decrypt.

No reader is involved. Data that is not a multiple of 8 bytes is padded with
zero bytes before it is enciphered, so the result is always a whole number
of 8-byte blocks; decryption strips nothing.
"""
from __future__ import annotations

from . import _args, raw

__all__ = ["BLOCK_SIZE", "decrypt", "encrypt"]

BLOCK_SIZE = 8
# One library call takes at most 65535 bytes; pieces of whole blocks keep the
# padding for the very end, so any length gives the result of one call.
_PIECE = 65528


def _run(name: str, key: bytes, data: bytes) -> bytes:
    key = _args.data(key, "key", size=8)
    data = _args.data(data, "data")
    key_buf = _args.buffer(8, key)
    out = bytearray()
    for at in range(0, len(data), _PIECE):
        piece = data[at:at + _PIECE]
        size = -(-len(piece) // BLOCK_SIZE) * BLOCK_SIZE
        src, dst = _args.buffer(len(piece), piece), _args.buffer(size)
        getattr(raw, name)(key_buf, src, len(piece), dst)  # always 0
        out += bytes(dst[:size])
    return bytes(out)


def encrypt(key: bytes, data: bytes) -> bytes:
    """`data` enciphered with the 8-byte `key` (parity bits ignored), zero-padded to 8 bytes."""
    return _run("rf_encrypt", key, data)


def decrypt(key: bytes, data: bytes) -> bytes:
    """`data` deciphered with the 8-byte `key`; a short last block is padded with zeros first."""
    return _run("rf_decrypt", key, data)
