"""A stock PyVISA client (pyvisa-py backend) against the bridge."""

import pytest

pyvisa = pytest.importorskip("pyvisa")


@pytest.fixture
def instrument(bridge):
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % bridge.port,
                            read_termination="\n", write_termination="\n", timeout=10000)
    yield inst
    inst.close()
    rm.close()


def test_pyvisa_session(sim, instrument):
    assert instrument.query("*IDN?") == "Halvren,HM-200,,1.0.3"
    assert instrument.query("SYST:MODE?") == "DMM"
    instrument.write("SYST:MODE SCOP")
    assert instrument.query("SYST:MODE?") == "SCOP"
    assert sim.get("mode") == "scope"
    assert instrument.query("NOSUCH?") == "NAN"
    assert instrument.query("SYST:ERR?") == '-113,"Undefined header"'
    assert instrument.query("SYST:ERR?") == '0,"No error"'
