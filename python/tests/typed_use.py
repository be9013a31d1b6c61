"""Code as a user of the package writes it: type-checked by the python_mypy
test, never run. Each line is a use a type checker must accept."""
from __future__ import annotations

import vktl


def open_or_none(path: str) -> vktl.Reader | None:
    try:
        return vktl.Reader.open(path, check_mode=vktl.CheckMode.CRC16)
    except vktl.LinkTimeout as e:
        assert e.code == vktl.Code.TIMEOUT
        return None
    except vktl.ReaderError as e:
        if e.code in (vktl.Code.NO_DEVICE, vktl.Code.PORT_IN_USE):
            return None
        raise


def first_block(reader: vktl.Reader) -> bytes:
    card: vktl.mifare.Card = reader.mifare.activate()
    reader.mifare.authenticate(card.block_count - 1, vktl.mifare.TRANSPORT_KEY, vktl.KeyType.A)
    return reader.mifare.read_block(0)


def status(reader: vktl.Reader) -> str:
    code: int = vktl.Code.OK
    return f"{reader.device.status()} {code} {vktl.Code(-17).name}"
