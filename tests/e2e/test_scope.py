"""The oscilloscope: run, stop, single and forced acquisitions with their completion wait, and the
trigger and timebase settings, checked frame by frame in the simulator's request log."""

import time

import pytest

from harness import (CONFLICT, INVALID, NO_ERROR, OP_HOLD, OP_SET_TIMEBASE, OP_SET_TRIGGER,
                     OP_TRIGGER_ACTION, OP_VIEW, UNAVAILABLE, VIEW_FRAME, frame, opcodes,
                     wait_until)


def block(sweep, source, slope, position, level):
    """The 8-byte trigger block: position comes before the level."""
    return bytes([sweep, source, slope, position]) + level.to_bytes(4, "little", signed=True)


@pytest.fixture
def scope(sim, client):
    """The meter on its oscilloscope, with a known trigger, and an empty request log."""
    for key, value in [("mode", "scope"), ("sweep", 1), ("source", 0), ("slope", 0), ("level", 500), ("position", 50)]:
        sim.set(key, value)
    sim.clear_log()
    return sim


def settings(sim, **values):
    for key, value in values.items():
        sim.set(key.replace("_", "-"), value)
    sim.clear_log()


@pytest.mark.parametrize("command, state, frames", [
    ("RUN", dict(sweep=1), [frame(OP_HOLD, [0])]),
    ("RUN", dict(sweep=2, source=1, slope=1, level=-500, position=30),
     [frame(OP_SET_TRIGGER, bytes.fromhex("0001011e0cfeffff")), frame(OP_HOLD, [0])]),
    ("STOP", dict(sweep=2), [frame(OP_HOLD, [1])]),
    ("SING", dict(sweep=2), [frame(OP_TRIGGER_ACTION, [0])]),
    ("SINGLE", dict(sweep=0, source=1, slope=1, level=-1500, position=10),
     [frame(OP_SET_TRIGGER, block(2, 1, 1, 10, -1500)), frame(OP_TRIGGER_ACTION, [0])]),
    ("sing", dict(sweep=1), [frame(OP_SET_TRIGGER, block(2, 0, 0, 50, 500)), frame(OP_TRIGGER_ACTION, [0])]),
    ("TFOR", dict(), [frame(OP_TRIGGER_ACTION, [1])]),
    ("TFORCE 1", dict(), [frame(OP_TRIGGER_ACTION, [1])]),
])
def test_acquisition_frames(scope, client, command, state, frames):
    settings(scope, **state)
    client.send(command)
    assert client.query("SYST:ERR?") == NO_ERROR
    assert scope.log_hex() == [VIEW_FRAME] + frames


def test_run_stop_reach_the_meter(scope, client):
    settings(scope, sweep=2)
    client.send("RUN")
    client.send("STOP")
    assert client.query("SYST:ERR?") == NO_ERROR
    assert (scope.get("sweep"), scope.get("held")) == ("0", "1")  # the sweep stays AUTO
    assert client.query("TRIG:STAT?") == "STOP"
    client.send("RUN")
    assert (client.query("TRIG:STAT?"), scope.get("held")) == ("TD", "0")


@pytest.mark.parametrize("command", ["RUN", "STOP", "SING", "TFORCE", "TRIG:POS 10", "TRIG:SWE?", "TIM:SCAL?"])
def test_scope_commands_in_multimeter_mode(sim, client, command):
    sim.clear_log()
    if command.endswith("?"):
        assert client.query(command) == "NAN"
    else:
        client.send(command)
    assert client.query("SYST:ERR?") == CONFLICT
    assert sim.log_hex() == [VIEW_FRAME]


def test_single_completes_and_opc_answers(scope, client):
    client.send("SING")
    assert client.query("SYST:ERR?") == NO_ERROR
    scope.clear_log()
    assert client.query("*OPC?") == "1"
    assert scope.get("state") == "5"
    assert set(opcodes(scope.log_hex())) == {OP_VIEW}  # the wait only looks at views
    scope.clear_log()
    assert client.query("*OPC?") == "1"  # nothing armed any more
    assert scope.log_hex() == []


def test_wait_for_a_single_that_does_not_come(scope, client):
    scope.set("single-delay", "60000")
    client.send("SING")
    t = time.monotonic()
    client.send("*WAI")
    assert client.query("SYST:ERR?") == UNAVAILABLE  # *WAI itself answers nothing
    assert 4.8 <= time.monotonic() - t <= 7.0
    # Still armed: a forced trigger completes it and the next wait sees that.
    client.send("TFOR")
    assert client.query("*OPC?") == "1"
    assert scope.get("state") == "5"
    assert client.query("SYST:ERR?") == NO_ERROR


def test_meter_leaving_the_scope_ends_the_wait(scope, client):
    scope.set("single-delay", "60000")
    client.send("SING")
    assert client.query("SYST:ERR?") == NO_ERROR
    scope.clear_log()
    client.send("*OPC?")
    # The wait has begun once it polls views.
    assert wait_until(lambda: OP_VIEW in opcodes(scope.log()))
    scope.set("mode", "dmm")
    assert client.read_line() == "NAN"
    assert client.query("SYST:ERR?") == CONFLICT  # ended by the mode, not by the deadline


@pytest.mark.parametrize("command, opcode, state", [
    ("RUN", OP_HOLD, dict()),
    ("STOP", OP_HOLD, dict()),
    ("SING", OP_SET_TRIGGER, dict(sweep=0)),
    ("SING", OP_TRIGGER_ACTION, dict(sweep=2)),
    ("TFOR", OP_TRIGGER_ACTION, dict()),
    ("TRIG:POS 10", OP_SET_TRIGGER, dict()),
    ("TIM:SCAL 1E-3", OP_SET_TIMEBASE, dict()),
])
def test_refused_settings(scope, client, command, opcode, state):
    settings(scope, **state)
    scope.fault("refuse %d" % opcode)
    client.send(command)
    assert client.query("SYST:ERR?") == CONFLICT
    assert opcodes(scope.log_hex())[-1] == opcode  # nothing after the refused setting
    scope.clear_log()
    assert client.query("*OPC?") == "1"  # a refused single is not armed
    assert scope.log_hex() == []


BASE = dict(sweep=0, source=0, slope=0, position=50, level=500)  # the scope fixture's trigger, AUTO


@pytest.mark.parametrize("command, changed", [
    ("TRIG:POS 50.5", dict(position=51)),
    ("TRIG:POS 100.4", dict(position=100)),
    ("TRIG:POS -0.4", dict(position=0)),
    ("TRIG:POS 1e1", dict(position=10)),
    ("TRIG:POS 100.5", None),
    ("TRIG:POS -0.5", None),
    ("TRIG:POS MAX", None),
    ("TRIG:EDGE:LEV 1.2345", dict(level=1235)),
    ("TRIG:EDGE:LEV -0.0005", dict(level=-1)),
    ("TRIG:EDGE:LEV -1.5", dict(level=-1500)),
    ("TRIG:EDGE:LEV 3000000", None),
    ("TRIG:EDGE:LEV 1V", None),
    ("TRIG:SWE NORMAL", dict(sweep=1)),
    ("TRIG:SWE norm", dict(sweep=1)),
    ("TRIG:SWE SINGLE", dict(sweep=2)),
    ("TRIG:SWE AUTO", dict(sweep=0)),
    ("TRIG:SWE SINGL", None),
    ("TRIG:EDGE:SLOP NEGATIVE", dict(slope=1)),
    ("TRIG:EDGE:SLOP neg", dict(slope=1)),
    ("TRIG:EDGE:SLOP POS", dict(slope=0)),
    ("TRIG:EDGE:SLOP RISE", None),
    ("TRIG:EDGE:SOUR channel2", dict(source=1)),
    ("TRIG:EDGE:SOUR 2", dict(source=1)),
    ("TRIG:EDGE:SOUR CHAN1", dict(source=0)),
    ("TRIG:EDGE:SOUR CH1", None),
    ("TRIG:EDGE:SOUR", None),
])
def test_trigger_settings(scope, client, command, changed):
    settings(scope, sweep=0)
    client.send(command)
    if changed is None:
        assert client.query("SYST:ERR?") == INVALID
        assert scope.log_hex() == [VIEW_FRAME]  # the view was read, nothing sent
        return
    assert client.query("SYST:ERR?") == NO_ERROR
    want = dict(BASE, **changed)
    assert scope.log_hex() == [VIEW_FRAME, frame(OP_SET_TRIGGER, block(**want))]
    assert {k: int(scope.get(k)) for k in want} == want


def test_trigger_setting_keeps_a_single_sweep(scope, client):
    settings(scope, sweep=2, source=1, slope=3, level=-20, position=70)
    client.send("TRIG:POS 10")
    assert client.query("SYST:ERR?") == NO_ERROR
    assert scope.log_hex() == [VIEW_FRAME, frame(OP_SET_TRIGGER, block(2, 1, 3, 10, -20))]


@pytest.mark.parametrize("mode, parameter, nanoseconds", [
    ("scope", "1E-3", 1_000_000),
    ("scope", "2.5E-9", 3),
    ("scope", "5E-10", 1),
    ("scope", "4.294967295", 4294967295),
    ("dmm", "1E-3", 1_000_000),  # sent in any mode; only the meter may refuse it
    ("scope", "4E-10", None),
    ("scope", "4.3", None),
    ("scope", "1MS", None),
    ("scope", "MAX", None),
    ("scope", "", None),
])
def test_timebase_setting(sim, client, mode, parameter, nanoseconds):
    sim.set("mode", mode)
    sim.clear_log()
    client.send(("TIM:SCAL " + parameter).strip())
    if nanoseconds is None:
        assert client.query("SYST:ERR?") == INVALID
        assert sim.log_hex() == []
        return
    assert client.query("SYST:ERR?") == NO_ERROR
    payload = nanoseconds.to_bytes(4, "little") + bytes(4)
    assert sim.log_hex() == [frame(OP_SET_TIMEBASE, payload)]
    assert sim.get("timebase") == str(nanoseconds)
    if parameter == "1E-3":
        assert payload.hex() == "40420f0000000000"


@pytest.mark.parametrize("state, query, reply", [
    (dict(position=30), "TRIG:POS?", "30"),
    (dict(sweep=0), "TRIG:SWE?", "AUTO"),
    (dict(sweep=1), "TRIG:SWE?", "NORM"),
    (dict(sweep=2), "TRIG:SWE?", "SING"),
    (dict(sweep=7), "TRIG:SWE?", "SING"),
    (dict(), "TRIG:MODE?", "EDGE"),
    (dict(slope=0), "TRIG:EDGE:SLOP?", "POS"),
    (dict(slope=5), "TRIG:EDGE:SLOP?", "NEG"),
    (dict(source=1), "TRIG:EDGE:SOUR?", "CHAN2"),
    (dict(source=0), "TRIG:EDGE:SOUR?", "CHAN1"),
    (dict(level=-500), "TRIG:EDGE:LEV?", "-0.5"),
    (dict(level=1235), "TRIG:EDGE:LEV?", "1.235"),
    (dict(timebase=1_000_000), "TIM:SCAL?", "0.001"),
    (dict(timebase=20), "TIM:SCAL?", "2e-08"),
    (dict(state=0), "TRIG:STAT?", "WAIT"),
    (dict(state=1), "TRIG:STAT?", "AUTO"),
    (dict(state=2), "TRIG:STAT?", "TD"),
    (dict(state=3), "TRIG:STAT?", "STOP"),
    (dict(state=4), "TRIG:STAT?", "STOP"),
    (dict(state=5), "TRIG:STAT?", "STOP"),
    (dict(state=9), "TRIG:STAT?", "TD"),
    (dict(held=1, state=2), "TRIG:STAT?", "STOP"),
])
def test_trigger_queries(scope, client, state, query, reply):
    settings(scope, **state)
    assert client.query(query) == reply
    assert scope.log_hex() == [VIEW_FRAME]
