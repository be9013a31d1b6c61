"""The whole field: scan, wait_for_card and watch as vktl scan / --wait / watch
see it; CardError in vktl's words; an installed package finding the library
and vktl-sim."""
from __future__ import annotations

import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

import vktl
from conftest import build_tool
from vktl.field import Family

LOCKED_TAG = bytes.fromhex("E0040108117C5A31")  # block 0 locked
OTHER_TAG = bytes.fromhex("E004020A9B10665C")


def vktl_json(device: str, *args: str) -> dict:
    r = subprocess.run([build_tool("vktl"), "--json", "--device", device, *args], capture_output=True, text=True)
    return json.loads(r.stdout)


def control(path: str, line: str) -> str:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        for _ in range(100):
            try:
                s.connect(path)
                break
            except OSError:
                time.sleep(0.02)
        s.sendall(line.encode() + b"\n")
        return s.makefile().readline().strip()


def test_scan_sees_what_vktl_scan_sees(sim, reader):
    cards = reader.scan()
    assert {c.family for c in cards} == set(Family)
    reader.close()
    listed = vktl_json(sim.path, "scan")["cards"]
    assert [(c.family.value, c.kind, c.uid.hex().upper()) for c in cards] == \
        [(c["family"], c["kind"], c["uid"]) for c in listed]
    mifare = next(c for c in cards if c.family is Family.TYPE_A)
    assert (mifare.atqa, mifare.sak) == (b"\x00\x04", 0x08)


def test_two_type_a_cards_are_two_with_their_own_atqa():
    with vktl.sim.Simulator(["--cards", "mifare1k,mifare4k"]) as sim, vktl.Reader.open(sim.path) as reader:
        cards = reader.scan([Family.TYPE_A])
    assert [(c.uid.hex().upper(), c.atqa.hex(), c.sak, c.kind) for c in cards] == [
        ("C41B7E02", "0002", 0x18, "MIFARE Classic 4K"), ("5A3C9E21", "0004", 0x08, "MIFARE Classic 1K")]


def test_wait_for_card_and_watch_follow_the_field(tmp_path):
    sock = str(tmp_path / "control")
    with vktl.sim.Simulator(["--cards", "none", "--control", sock]) as sim, vktl.Reader.open(sim.path) as reader:
        started = time.monotonic()
        assert reader.wait_for_card(timeout=0.3) is None
        assert time.monotonic() - started < 2
        later = threading.Timer(0.4, control, (sock, "insert srix4k"))
        later.start()
        card = reader.wait_for_card(timeout=30, families=[Family.SRIX4K])
        later.join()
        assert card is not None and card.kind == "SRIX4K" and card.uid.hex().upper() == "D0021C6B270E913C"

        events = reader.watch(interval=0.05)
        first = next(events)
        assert first.arrived and first.card.family is Family.SRIX4K
        assert control(sock, "remove srix4k") == "ok"
        assert control(sock, "insert mifare1k") == "ok"
        seen = [next(events), next(events)]
        events.close()
        assert sorted((e.arrived, e.card.family.value) for e in seen) == [(False, "srix4k"), (True, "type-a")]


def words_after_step(message: str) -> str:
    return message.split(": ", 1)[1]


def test_card_errors_carry_vktl_words_and_hints(sim, reader):
    reader.mifare.activate()
    with pytest.raises(vktl.CardError) as wrong_key:
        reader.mifare.authenticate(4, b"\x01" * 6)
    with pytest.raises(vktl.CardError) as locked:
        reader.iso15693.write_blocks(0, b"wxyz", uid=LOCKED_TAG)
    assert wrong_key.value.hint == "wrong key, key type or sector?"
    assert locked.value.status == 0x12
    reader.close()
    cli_key = vktl_json(sim.path, "mf", "read", "4", "--key", "A:010101010101")["error"]["message"]
    cli_lock = vktl_json(sim.path, "v", "write", LOCKED_TAG.hex(), "0", "77787978")["error"]["message"]
    assert wrong_key.value.words == words_after_step(cli_key)
    assert locked.value.words == words_after_step(cli_lock)


def test_a_card_of_the_wrong_kind_is_named():
    with vktl.sim.Simulator(["--cards", "tcl-a"]) as sim, vktl.Reader.open(sim.path) as reader:
        with pytest.raises(vktl.CardKindError) as cpu:
            reader.mifare.dump()
    assert cpu.value.sak == 0x20 and "is not a MIFARE Classic card" in str(cpu.value)
    with vktl.sim.Simulator(["--cards", "mifare1k"]) as sim, vktl.Reader.open(sim.path) as reader:
        with pytest.raises(vktl.CardKindError) as classic:
            reader.iso14443.activate()
    assert "the card (SAK 0x08, MIFARE Classic 1K) does not take APDUs" in str(classic.value)


def test_eas_is_addressed_by_uid(reader):
    iso = reader.iso15693
    for uid in (LOCKED_TAG, OTHER_TAG):
        iso.clear_eas(uid=uid)
    iso.set_eas(uid=LOCKED_TAG)
    assert len(iso.eas_alarm(uid=LOCKED_TAG)) == 32
    assert iso.eas_alarm(uid=OTHER_TAG) is None


# ---- an installed package -------------------------------------------------------------

def installed_copy(tmp_path) -> dict:
    """The package alone in a folder of its own, as pip leaves it, and an
    environment that names no build."""
    site = tmp_path / "site"
    shutil.copytree(vktl.__path__[0], site / "vktl", ignore=shutil.ignore_patterns("__pycache__"))
    env = {k: v for k, v in os.environ.items() if k not in ("VKTL_LIBRARY", "VKTL_SIM", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(site)
    return env


def run(env: dict, code: str, cwd) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=cwd)


def test_installed_package_finds_vktl_sim_on_path_and_says_what_it_tried(tmp_path):
    env = installed_copy(tmp_path)
    sim_dir = os.path.dirname(build_tool("vktl-sim"))
    r = run(dict(env, PATH=sim_dir + os.pathsep + "/usr/bin:/bin"), "import vktl; print(vktl.sim.find_executable())",
            tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == os.path.join(sim_dir, "vktl-sim")
    r = run(dict(env, PATH="/usr/bin:/bin"), "import vktl; vktl.sim.find_executable()", tmp_path)
    assert "SimulatorError" in r.stderr and "Tried: vktl-sim on PATH" in r.stderr


def test_installed_package_loads_the_library_by_its_soname(tmp_path):
    vktl.raw.load()
    lib_dir = os.path.dirname(os.path.realpath(vktl.raw.loaded_from()))
    env = installed_copy(tmp_path)
    probe = "import vktl; print(vktl.library_version(), vktl.raw.loaded_from())"
    r = run(dict(env, LD_LIBRARY_PATH=lib_dir), probe, tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[-1] == "libvktl32.so.1"
    bare = run(env, "import vktl._library as l; print(l.in_checkout(), l.candidates())", tmp_path)
    assert bare.stdout.startswith("False") and "/build/" not in bare.stdout


def test_the_name_find_library_gives_is_tried(monkeypatch):
    import ctypes.util

    from vktl import _library

    monkeypatch.setattr(ctypes.util, "find_library", lambda name: "/opt/x/lib/libvktl32.so.1" if name == "vktl32" else None)
    tried = _library.candidates()
    assert tried.index("/opt/x/lib/libvktl32.so.1") == tried.index(_library.SONAME) + 1
