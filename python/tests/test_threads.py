"""Threads calling at once: each reader keeps its operations whole, and readers run side by side."""
from __future__ import annotations

import threading
import time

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


def test_a_slow_reader_does_not_hold_up_another(sim):
    # Each reply of the slow reader is held back 1 s; the other reader's
    # call must be answered while the slow one's is still waiting.
    with vktl.sim.Simulator(["--fault", "delay=1000"]) as slow_sim, vktl.Reader.open(sim.path) as fast:
        slow = vktl.Reader.open(slow_sim.path)
        try:
            started = threading.Event()
            results: list[object] = []

            def slow_call() -> None:
                started.set()
                try:
                    results.append(slow.device.status())
                except BaseException as e:
                    results.append(e)

            worker = threading.Thread(target=slow_call)
            worker.start()
            started.wait()
            time.sleep(0.2)  # the slow call is under way, waiting for its reply
            fast.device.status()
            answered_first = worker.is_alive()
            worker.join(30)
            assert answered_first, "the other reader's call waited for the slow reader's"
            assert isinstance(results[0], str), results
        finally:
            slow.close()
