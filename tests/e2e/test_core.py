"""Commands answered by the bridge core: identification, the error queue, NAN, the meter mode and
a failing serial link."""

import pytest

from harness import CONFLICT, INVALID, NO_ERROR, TRANSPORT, UNDEFINED

VIEW = "485601030000"


def test_identification(make_sim, make_bridge, clients):
    sim = make_sim(model="M1", firmware="V1.0")
    c = clients(make_bridge(sim))
    sim.clear_log()
    assert c.query("*IDN?") == "Halvren,M1,,V1.0"
    assert c.query("SYST:CAP?") == "MODEL=M1,FW=V1.0,CHAN=2,DATA=WAVE;VIEW;ENV"
    assert sim.log_hex() == []  # answered without asking the meter


def test_error_queue_keeps_the_oldest_sixteen(client):
    assert client.query("SYST:ERR?") == NO_ERROR
    expected = []
    for i in range(17):
        if i % 2:
            client.send("SYST:MODE BAD")  # a setting: no reply
            expected.append(INVALID)
        else:
            assert client.query("NOSUCH%d?" % i) == "NAN"
            expected.append(UNDEFINED)
    assert [client.query("SYST:ERROR?" if i % 2 else "SYST:ERR?") for i in range(17)] == expected[:16] + [NO_ERROR]
    client.send("FOO")
    client.send("*CLS")
    assert client.query("SYST:ERR?") == NO_ERROR


@pytest.mark.parametrize("command, reply, queued", [
    ("FOO?", "NAN", UNDEFINED),
    ("*OPC", None, UNDEFINED),
    ("SYST:ERR", None, UNDEFINED),
    ("CHAN1:DISP?", "NAN", CONFLICT),
    ("SYST:PAR ON", None, CONFLICT),
    ("SYST:MODE", None, INVALID),
])
def test_failed_commands(client, command, reply, queued):
    if reply is not None:
        assert client.query(command) == reply
    else:
        client.send(command)
    # Replies come in command order, so a stray reply would show up here.
    assert client.query("SYST:ERR?") == queued
    assert client.query("SYST:ERR?") == NO_ERROR


@pytest.mark.parametrize("start, command, frames, after, queued", [
    ("dmm", "SYST:MODE SCOP", [VIEW, "48560105010001"], "scope", NO_ERROR),
    ("scope", "SYST:MODE SCOPE", [VIEW], "scope", NO_ERROR),
    ("scope", "syst:mode dmm", [VIEW, "48560105010000"], "dmm", NO_ERROR),
    ("dmm", "SYST:MODE GENERATOR", [VIEW, "48560105010002"], "gen", NO_ERROR),
    ("gen", "SYST:MODE GEN", [VIEW], "gen", NO_ERROR),
    ("dmm", "SYST:MODE BAD", [], "dmm", INVALID),
])
def test_mode_selection_frames(sim, client, start, command, frames, after, queued):
    sim.set("mode", start)
    sim.clear_log()
    client.send(command)
    assert client.query("SYST:ERR?") == queued
    assert sim.log_hex() == frames
    assert sim.get("mode") == after


def test_refused_mode_change(sim, client):
    sim.fault("refuse 5")
    client.send("SYST:MODE SCOP")
    assert client.query("SYST:ERR?") == CONFLICT
    assert sim.get("mode") == "dmm"


@pytest.mark.parametrize("mode, name", [("dmm", "DMM"), ("scope", "SCOP"), ("gen", "GEN")])
def test_mode_query(sim, client, mode, name):
    sim.set("mode", mode)
    sim.clear_log()
    assert client.query("SYST:MODE?") == name
    assert sim.log_hex() == [VIEW]


@pytest.mark.parametrize("shown, chan1, chan2", [("both", "1", "1"), ("1", "1", "0"), ("2", "0", "1")])
def test_channel_display(sim, client, shown, chan1, chan2):
    sim.set("mode", "scope")
    sim.set("flags-channels", shown)
    assert (client.query("CHAN1:DISP?"), client.query("CHAN2:DISP?")) == (chan1, chan2)


def test_silent_meter_breaks_the_link_for_good(sim, client):
    sim.fault("silent")
    assert client.query("SYST:MODE?") == "NAN"
    assert client.query("SYST:ERR?") == TRANSPORT
    sim.fault("none")
    sim.clear_log()
    assert client.query("SYST:MODE?") == "NAN"
    assert client.query("SYST:ERR?") == TRANSPORT
    assert sim.log_hex() == []  # the broken link does not touch the port
    assert client.query("*IDN?") == "Halvren,HM-200,,1.0.3"
    assert client.query("SYST:ERR?") == NO_ERROR


@pytest.mark.parametrize("fault, reply, queued", [
    ("garbage", "DMM", NO_ERROR),
    ("wrong-opcode", "NAN", TRANSPORT),
    ("oversize", "NAN", TRANSPORT),
    ("half", "NAN", TRANSPORT),
    ("hangup", "NAN", TRANSPORT),
])
def test_view_through_a_faulty_link(sim, client, fault, reply, queued):
    sim.fault(fault)
    assert client.query("SYST:MODE?") == reply
    assert client.query("SYST:ERR?") == queued
