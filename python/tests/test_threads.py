"""Threads calling at once: the package lock keeps every exchange whole."""
from __future__ import annotations

import threading

import vktl

ROUNDS = 25


def test_threads_on_two_readers_see_only_their_own_answers(sim):
    with vktl.sim.Simulator() as other, vktl.Reader.open(sim.path) as a, vktl.Reader.open(other.path) as b:
        status = a.device.status()
        tag = a.iso15693.inventory()[1].uid
        errors: list[BaseException] = []
        start = threading.Barrier(8)

        def work(n: int, reader: vktl.Reader) -> None:
            try:
                start.wait()
                for k in range(ROUNDS):
                    data = bytes([n, k]) * 5
                    reader.device.write_eeprom(10 * n, data)
                    assert reader.device.status() == status
                    assert reader.iso15693.read_blocks(0, 1, uid=tag) == [b"COAT"]
                    with reader.iso14443.sam((n // 2) % 4) as card:
                        assert card.transmit(bytes.fromhex("0084000008")).sw == 0x9000
                    assert reader.device.read_eeprom(10 * n, 10) == data
            except BaseException as e:  # reported below with the thread's number
                errors.append(e)

        threads = [threading.Thread(target=work, args=(n, a if n % 2 else b)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert not errors, errors[:3]
