"""vktl.sim starts vktl-sim with options and reports a failed start."""
from __future__ import annotations

import os

import pytest

import vktl


def test_options_reach_the_simulator():
    with vktl.sim.Simulator(["--status", "VKR test bench"]) as sim:
        assert sim.running and os.path.exists(sim.path)
        with vktl.Reader.open(sim.path) as reader:
            assert reader.device.status() == "VKR test bench"
    assert not sim.running


def test_failed_start_says_why():
    with pytest.raises(vktl.sim.SimulatorError) as e:
        with vktl.sim.Simulator(["--no-such-option"]):
            pass
    assert "exited" in str(e.value) and "--no-such-option" in str(e.value)
