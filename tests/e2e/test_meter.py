"""The multimeter: configuring functions, plain and detailed readings, the settling of a function
change, the display hold, and meter records the bridge must refuse."""

import struct
import time

import pytest

from harness import (CONFLICT, INVALID, NO_ERROR, OP_HOLD, OP_METER, OP_SET_FUNCTION, OP_SET_MODE,
                     TRANSPORT, UNAVAILABLE, UNDEFINED, VIEW_FRAME, frame, opcodes)


def widened(x):
    """x as the meter stores it: single precision, read back as a double."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def record(value, function=0, status=0, flags=0):
    """A raw meter record as hex, for the simulator's meter.raw."""
    return (struct.pack("<f", value) + bytes([function, status, flags])).hex()


def timed_query(client, line):
    t = time.monotonic()
    reply = client.query(line)
    return reply, time.monotonic() - t


FUNCTIONS = [  # (configure header, code, the simulator's nominal reading)
    ("CONF:VOLT:DC", 0, 1.234),
    ("CONF:VOLT:AC", 1, 230.1),
    ("CONF:RES", 2, 4700.0),
    ("CONF:CONT", 3, 0.8),
    ("CONF:DIOD", 4, 0.612),
    ("CONF:CAP", 5, 1.0e-6),
    ("CONF:CURR:DC", 6, 0.0123),
    ("CONF:CURR:AC", 7, 0.456),
    ("CONF:TEMP", 8, 296.15),
]


@pytest.mark.parametrize("conf, code, nominal", FUNCTIONS)
def test_configure_and_measure_each_function(sim, client, conf, code, nominal):
    sim.clear_log()
    client.send(conf + " 100")  # the parameter is ignored
    assert client.query("SYST:ERR?") == NO_ERROR
    assert sim.log_hex() == [VIEW_FRAME, frame(OP_SET_FUNCTION, [code])]
    assert sim.get("dmm.function") == str(code)

    # MEAS: configures the same function, then waits out the simulator's settling.
    sim.set("mode", "scope")
    sim.clear_log()
    reply = client.query("MEAS:" + conf[5:] + "?")
    assert float(reply) == widened(nominal)
    log = sim.log_hex()
    assert log[:3] == [VIEW_FRAME, frame(OP_SET_MODE, [0]), frame(OP_SET_FUNCTION, [code])]
    assert set(opcodes(log[3:])) == {OP_METER}
    assert client.query("SYST:ERR?") == NO_ERROR


@pytest.mark.parametrize("command, code", [
    ("DMM:CONF:TEMP", 8),
    ("dmm:conf:res", 2),
    ("DMM:MEAS:RES?", 2),
    ("meas:curr:ac?", 7),
])
def test_dmm_prefix_and_any_case(sim, client, command, code):
    sim.clear_log()
    if command.endswith("?"):
        assert float(client.query(command)) == widened(FUNCTIONS[code][2])
    else:
        client.send(command)
    assert client.query("SYST:ERR?") == NO_ERROR
    assert sim.log_hex()[:2] == [VIEW_FRAME, frame(OP_SET_FUNCTION, [code])]


@pytest.mark.parametrize("command", [
    "MEAS:FREQ?", "MEAS:?", "MEAS:VOLT:DC", "MEAS:VOLT:DC??", "DMM:FETC?", "CONF:VOLT:DC?", "CONF:VOLT",
])
def test_undefined_meter_headers_send_nothing(sim, client, command):
    sim.clear_log()
    if command.endswith("?"):
        assert client.query(command) == "NAN"
    else:
        client.send(command)
    assert client.query("SYST:ERR?") == UNDEFINED
    assert sim.log_hex() == []


@pytest.mark.parametrize("value", ["0.1", "-42.5", "1234567", "3.3e-07"])
@pytest.mark.parametrize("header", ["READ?", "FETC?", "FETCH?", "DMM:READ?"])
def test_reading_is_the_widened_value(sim, client, header, value):
    sim.set("dmm.value", value)
    sim.clear_log()
    reply = client.query(header)
    assert float(reply) == float(sim.get("dmm.value"))
    assert sim.log_hex() == [frame(OP_METER)]  # no mode check, no configure: one record
    if value == "0.1":
        assert reply == "0.10000000149011612"
    if value == "1234567":
        assert reply == "1.234567e+06"


@pytest.mark.parametrize("setting, reply, queued", [
    (("dmm.status", "2"), "9.9e+37", NO_ERROR),       # overload
    (("dmm.value", "nan"), "NAN", UNAVAILABLE),
    (("dmm.value", "inf"), "NAN", UNAVAILABLE),
    (("dmm.value", "-inf"), "NAN", UNAVAILABLE),
])
def test_overload_and_values_that_are_no_number(sim, client, setting, reply, queued):
    sim.set(*setting)
    assert client.query("READ?") == reply
    assert client.query("SYST:ERR?") == queued


@pytest.mark.parametrize("fault, raw", [
    ("meter-invalid once", None),          # 6 bytes
    (None, "00000000000000" + "00"),      # 8 bytes
    (None, record(1.0, function=9)),
    (None, record(1.0, status=3)),
])
def test_invalid_record_is_an_error_but_the_link_lives_on(sim, client, fault, raw):
    if fault:
        sim.fault(fault)
    else:
        sim.set("meter.raw", raw)
    for query in ["READ?", "SYST:DMM:RES?"] if raw else ["READ?"]:
        assert client.query(query) == "NAN"
        assert client.query("SYST:ERR?") == TRANSPORT
    sim.set("meter.raw", "none")
    sim.set("dmm.value", "2.5")
    assert client.query("READ?") == "2.5"
    assert client.query("SYST:ERR?") == NO_ERROR


def result_fields(line):
    fields = line.split(",")
    assert len(fields) == 11, line
    assert fields[3:7] == ["NAN", "0", "0", "-1"]
    return fields


@pytest.mark.parametrize("function, value, status, flags, want", [
    # (record function, value, status, meterFlags) -> fields 1, 2, 3, 8, 9
    (8, 300.0, 0, 0, ["12", "26.850000000000023", "0", "0", "0"]),   # kelvin shown as Celsius
    (8, 23.0, 0, 2, ["12", "23", "0", "0", "1"]),                     # already Celsius
    (8, 23.0, 0, 3, ["12", "23", "0", "1", "1"]),
    (0, 1.5, 0, 1, ["0", "1.5", "0", "1", "0"]),
    (5, 1.0, 2, 0, ["5", "NAN", "6", "0", "0"]),                      # overload
    (2, 7.0, 1, 0, ["2", "NAN", "1", "0", "0"]),                      # no reading yet
    (0, float("nan"), 0, 0, ["0", "NAN", "1", "0", "0"]),
    (0, float("inf"), 0, 0, ["0", "NAN", "1", "0", "0"]),
])
def test_detailed_result_line(sim, client, function, value, status, flags, want):
    sim.set("meter.raw", record(value, function, status, flags))
    sim.clear_log()
    before = time.time() * 1000
    fields = result_fields(client.query("SYST:DMM:RES?"))
    after = time.time() * 1000
    assert [fields[i] for i in (0, 1, 2, 7, 8)] == want
    assert fields[9] == "1"
    assert before - 1000 <= int(fields[10]) <= after + 1000
    assert sim.log_hex() == [frame(OP_METER)]
    if (function, value) == (8, 300.0):
        assert client.query("READ?") == "300"  # a plain reading is sent as the meter gives it


def test_result_counts_every_line_and_polls_once(sim, client):
    sim.set("dmm.status", "1")  # never a reading: READ? would poll for its whole deadline
    sim.clear_log()
    counts = []
    for _ in range(3):
        counts.append(result_fields(client.query("SYST:DMM:RES?"))[9])
    assert counts == ["1", "2", "3"]
    assert sim.log_hex() == [frame(OP_METER)] * 3
    assert client.query("SYST:ERR?") == NO_ERROR


def test_reading_that_never_comes_times_out(sim, client):
    sim.set("dmm.status", "1")
    reply, took = timed_query(client, "READ?")
    assert reply == "NAN"
    assert 1.9 <= took <= 3.0
    assert client.query("SYST:ERR?") == UNAVAILABLE
    assert len(sim.log_hex()) > 10  # polled, paced, until the deadline


def test_reading_waits_for_the_new_function(sim, client):
    sim.set("settle", "300")  # old function for 300 ms, then no reading for another 300 ms
    client.send("CONF:VOLT:AC")
    assert float(client.query("READ?")) == widened(230.1)
    sim.clear_log()
    client.send("CONF:CAP")
    assert client.query("*OPC?") == "1"
    log = sim.log_hex()
    assert log[:2] == [VIEW_FRAME, frame(OP_SET_FUNCTION, [5])] and len(log) > 3
    sim.clear_log()
    assert float(client.query("READ?")) == widened(1.0e-6)
    assert sim.log_hex() == [frame(OP_METER)]  # nothing pending any more
    assert client.query("*OPC?") == "1"
    assert sim.log_hex() == [frame(OP_METER)]  # nothing pending, nothing armed: no new request


def test_function_that_never_settles(sim, client):
    sim.set("settle", "3600000")
    sim.clear_log()
    reply, took = timed_query(client, "MEAS:CAP?")
    assert reply == "NAN" and 1.9 <= took <= 3.0
    assert client.query("SYST:ERR?") == UNAVAILABLE
    # Still pending: the next reading waits for capacitance again, and so does *OPC?.
    assert client.query("READ?") == "NAN"
    assert client.query("SYST:ERR?") == UNAVAILABLE
    reply, took = timed_query(client, "*OPC?")
    assert reply == "NAN" and 4.8 <= took <= 7.0
    assert client.query("SYST:ERR?") == UNAVAILABLE
    assert set(opcodes(sim.log_hex()[2:])) == {OP_METER}


def test_refused_function_leaves_nothing_pending(sim, client):
    sim.fault("refuse %d" % OP_SET_FUNCTION)
    client.send("CONF:CAP")
    assert client.query("SYST:ERR?") == CONFLICT
    sim.fault("none")
    sim.clear_log()
    assert float(client.query("READ?")) == widened(1.234)
    assert sim.log_hex() == [frame(OP_METER)]


@pytest.mark.parametrize("start, parameter, frames, held, mode", [
    ("scope", "ON", [VIEW_FRAME, frame(OP_SET_MODE, [0]), frame(OP_HOLD, [1])], "1", "dmm"),
    ("dmm", "on", [VIEW_FRAME, frame(OP_HOLD, [1])], "1", "dmm"),
    ("dmm", "1", [VIEW_FRAME, frame(OP_HOLD, [1])], "1", "dmm"),
    ("dmm", "OFF", [VIEW_FRAME, frame(OP_HOLD, [0])], "0", "dmm"),
    ("dmm", "0", [VIEW_FRAME, frame(OP_HOLD, [0])], "0", "dmm"),
    ("scope", "MAYBE", [], "0", "scope"),
    ("scope", "", [], "0", "scope"),
])
def test_display_hold(sim, client, start, parameter, frames, held, mode):
    sim.set("mode", start)
    sim.clear_log()
    client.send(("SYST:DMM:HOLD " + parameter).strip())
    assert client.query("SYST:ERR?") == (NO_ERROR if frames else INVALID)
    assert sim.log_hex() == frames
    assert (sim.get("held"), sim.get("mode")) == (held, mode)


def test_configure_from_the_scope_disarms_a_single(sim, client):
    sim.set("mode", "scope")
    sim.set("single-delay", "60000")
    client.send("SING")
    client.send("CONF:VOLT:DC")
    assert client.query("SYST:ERR?") == NO_ERROR
    assert client.query("*OPC?") == "1"  # waits only for a DC volts record
    sim.clear_log()
    assert client.query("*OPC?") == "1"  # the mode change cleared the armed single
    assert sim.log_hex() == []
