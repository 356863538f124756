"""A stock PyVISA client (pyvisa-py backend) against the bridge."""

import pytest

pyvisa = pytest.importorskip("pyvisa")


def test_pyvisa_session(sim, instrument):
    assert instrument.query("*IDN?") == "Halvren,HM-200,,1.0.3"
    assert instrument.query("SYST:MODE?") == "DMM"
    instrument.write("SYST:MODE SCOP")
    assert instrument.query("SYST:MODE?") == "SCOP"
    assert sim.get("mode") == "scope"
    assert instrument.query("NOSUCH?") == "NAN"
    assert instrument.query("SYST:ERR?") == '-113,"Undefined header"'
    assert instrument.query("SYST:ERR?") == '0,"No error"'
