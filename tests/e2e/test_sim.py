"""The simulator itself, seen from the serial line: it must resynchronise on noise and survive any
input, since every other end-to-end test leans on it."""

import os
import random
import select
import signal
import subprocess
import time
import tty

import pytest

from harness import SIM, SimError, frame, wait_until, OP_METER

IDENTIFY = b"HV\x01\x01\x00\x00"
IDENTIFY_REPLY = b"HV\x01\x81\x14\x00Halvren HM-200 1.0.3"


@pytest.fixture
def line(sim):
    fd = os.open(sim.device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    yield fd
    os.close(fd)


def read_reply(fd, want, timeout=5.0):
    """Reads until `want` bytes arrived or the time is up."""
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < want:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        data += os.read(fd, 65536)
    return data


def _bytes_read(pid):
    with open("/proc/%d/io" % pid) as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


def _idle(pid):
    """True while the simulator sleeps in its poll with nothing scheduled (no partial request
    held): blocked in a call whose third argument, ppoll's timeout, is null."""
    with open("/proc/%d/syscall" % pid) as f:
        fields = f.read().split()
    return len(fields) > 3 and fields[3] == "0x0"


def _wait_settled(sim, read_before, sent):
    """Waits until the simulator has read `sent` bytes more than it had at `read_before` and holds
    no partial request."""
    pid = sim.proc.pid
    assert wait_until(lambda: _bytes_read(pid) >= read_before + sent and _idle(pid))


@pytest.mark.parametrize("noise", [
    b"\x00\xffH",                      # a lone H
    b"HAHV",                           # H then another byte, then H V without the marker
    b"HV\x01\x03\xff\xff",             # a head announcing far too much payload
    b"HV\x01\x03\x04\x00",             # a head whose payload never comes (given up after 200 ms)
])
def test_resynchronises_after_noise(sim, line, noise):
    before = _bytes_read(sim.proc.pid)
    sent = os.write(line, noise)
    if noise.endswith(b"\x04\x00"):
        _wait_settled(sim, before, sent)  # the stray head given up
    os.write(line, IDENTIFY)
    assert read_reply(line, len(IDENTIFY_REPLY)) == IDENTIFY_REPLY
    assert sim.log_hex()[-1] == IDENTIFY.hex()


def test_survives_random_input(sim, line):
    rng = random.Random(7)
    before = _bytes_read(sim.proc.pid)
    sent = 0
    for _ in range(64):
        chunk = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 2048)))
        if rng.random() < 0.3:
            chunk += b"HV\x01" + bytes([rng.randrange(256)]) + bytes([rng.randrange(9), 0])
        sent += os.write(line, chunk)
        read_reply(line, 1 << 20, timeout=0.01)
    _wait_settled(sim, before, sent)  # any stray head given up
    read_reply(line, 1 << 20, timeout=0.05)
    os.write(line, IDENTIFY)
    assert read_reply(line, len(IDENTIFY_REPLY)).endswith(IDENTIFY_REPLY)
    assert sim.proc.poll() is None


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM])
def test_runs_on_without_its_controller(sim, line, stop):
    sim.proc.stdin.close()
    os.write(line, IDENTIFY)
    assert read_reply(line, len(IDENTIFY_REPLY)) == IDENTIFY_REPLY
    sim.proc.send_signal(stop)
    assert sim.proc.wait(10) == 0


@pytest.mark.parametrize("command", ["bogus", "set nosuchkey 1", "set mode 7", "fault nosuch", "log xyz", ""])
def test_control_errors_answer_one_line(sim, command):
    with pytest.raises(SimError, match="-> error "):
        sim.control(command)
    assert sim.control("ping") == ""


def test_baud_paces_what_arrives_as_well_as_what_leaves(make_sim):
    # At 600 baud a byte takes 16.7 ms: the 6-byte request has arrived only after 100 ms, and
    # the 26-byte reply takes another 433 ms. Lower bounds only: the pacing is the simulator's.
    sim = make_sim(baud=600)
    fd = os.open(sim.device, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        sent = time.monotonic()
        os.write(fd, IDENTIFY)
        first = read_reply(fd, 1)
        first_at = time.monotonic()
        rest = read_reply(fd, len(IDENTIFY_REPLY) - 1)
        done_at = time.monotonic()
    finally:
        os.close(fd)
    assert first + rest == IDENTIFY_REPLY
    assert first_at - sent >= 6 / 60 * 0.95
    assert done_at - sent >= (6 + len(IDENTIFY_REPLY)) / 60 * 0.95


@pytest.mark.parametrize("shown, most", [("both", 502), ("1", 1005), ("2", 1005)])
def test_a_view_stays_within_the_reply_limit(make_sim, shown, most):
    sim = make_sim(mode="scope")
    sim.set("flags-channels", shown)
    sim.set("preview.samples", most)
    assert len(sim.view()) <= 1024
    with pytest.raises(SimError):
        sim.set("preview.samples", most + 1)
    assert sim.get("preview.samples") == str(most)
    if shown != "both":
        # The other way round: showing both would make the same samples too long a view.
        with pytest.raises(SimError):
            sim.set("flags-channels", "both")
        assert sim.get("flags-channels") == shown
        assert len(sim.view()) == 19 + most


METER = b"HV\x01\x02\x00\x00"
SET_FUNCTION_0 = b"HV\x01\x08\x01\x00\x00"


def _meter_record(fd):
    os.write(fd, METER)
    reply = read_reply(fd, 6 + 7)
    assert reply[:6] == b"HV\x01\x82\x07\x00", reply
    return reply[6:]


@pytest.mark.parametrize("key, value, offset, want", [
    ("dmm.value", "2.5", 0, b"\x00\x00\x20\x40"),  # 2.5 as f32 LE
    ("dmm.status", "2", 5, b"\x02"),                 # overload
], ids=["value", "status"])
def test_overrides_hold_while_a_function_change_settles(make_sim, key, value, offset, want):
    sim = make_sim(settle=3600000)  # settling for the whole test
    fd = os.open(sim.device, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        os.write(fd, SET_FUNCTION_0)  # the same function still starts a settling
        assert read_reply(fd, 7) == b"HV\x01\x88\x01\x00\x00"
        sim.set(key, value)
        record = _meter_record(fd)
        assert record[offset:offset + len(want)] == want, record.hex()
    finally:
        os.close(fd)
    assert sim.log_hex()[-1] == frame(OP_METER)


# The trigger keys take the bridge's words (any case) or the code the view holds (offset 10 sweep,
# 11 source, 12 slope): any sweep or slope code, which the bridge reads as one of its words, but
# only the source codes of the meter's two channels.
VIEW_OFFSET = {"sweep": 10, "source": 11, "slope": 12}
SWEEP = "AUTO 0, NORM 1, SING 2, or a code up to 255"
SOURCE_ = "CHAN1 0, CHAN2 1"
SLOPE = "POS 0, NEG 1, or a code up to 255"


@pytest.mark.parametrize("key, value, code", [
    ("sweep", "AUTO", 0), ("sweep", "norm", 1), ("sweep", "NORMAL", 1), ("sweep", "Sing", 2),
    ("sweep", "SINGLE", 2), ("sweep", "0", 0), ("sweep", "2", 2), ("sweep", "7", 7),
    ("sweep", "255", 255),
    ("source", "CHAN1", 0), ("source", "chan2", 1), ("source", "CHANNEL2", 1), ("source", "0", 0),
    ("source", "1", 1),
    ("slope", "POS", 0), ("slope", "negative", 1), ("slope", "NEG", 1), ("slope", "1", 1),
    ("slope", "5", 5),
])
def test_trigger_keys_take_words_and_codes(make_sim, key, value, code):
    sim = make_sim(mode="scope")
    sim.set(key, "1" if code == 0 else "0")  # a change to see
    sim.set(key, value)
    assert sim.get(key) == str(code)
    assert sim.view()[VIEW_OFFSET[key]] == code


@pytest.mark.parametrize("key, value, accepted", [
    ("sweep", "256", SWEEP), ("sweep", "-1", SWEEP), ("sweep", "SINGL", SWEEP),
    ("sweep", "AUTOMATIC", SWEEP),
    ("source", "2", SOURCE_), ("source", "255", SOURCE_), ("source", "CHAN3", SOURCE_),
    ("source", "CH1", SOURCE_), ("source", "", SOURCE_),
    ("slope", "256", SLOPE), ("slope", "RISING", SLOPE), ("slope", "", SLOPE),
])
def test_trigger_keys_refuse_what_the_meter_cannot_hold(make_sim, key, value, accepted):
    sim = make_sim(mode="scope")
    before = sim.get(key)
    with pytest.raises(SimError) as e:
        sim.set(key, value)
    assert str(e.value) == "set %s %s -> error bad %s %s (%s)" % (key, value, key, value, accepted)
    assert sim.get(key) == before


def test_trigger_words_reach_the_bridge_as_set(make_sim, make_bridge):
    sim = make_sim(mode="scope")
    for key, value in [("sweep", "NORM"), ("source", "CHAN2"), ("slope", "NEG")]:
        sim.set(key, value)
    c = make_bridge(sim).connect()
    try:
        assert [c.query(q) for q in ["TRIG:SWE?", "TRIG:EDGE:SOUR?", "TRIG:EDGE:SLOP?"]] == [
            "NORM", "CHAN2", "NEG"]
    finally:
        c.close()


@pytest.mark.parametrize("args, status, first", [
    (["-help"], 0, "Usage: halvren-sim [options]"),
    (["--mode=bad"], 2, 'halvren-sim: invalid value "bad" for -mode'),
    (["-seed", "18446744073709551616"], 2,
     'halvren-sim: invalid value "18446744073709551616" for -seed'),
    (["-settle"], 2, "halvren-sim: option -settle needs a value"),
    (["-x=1"], 2, "halvren-sim: unknown option -x"),
    (["x"], 2, "halvren-sim: unexpected argument x"),
])
def test_help_and_option_errors_show_the_usage_with_the_defaults(args, status, first):
    p = subprocess.run([SIM] + args, capture_output=True, text=True, timeout=10)
    assert p.returncode == status
    lines = p.stderr.splitlines()
    assert lines[0] == first
    usage = lines[1 if status else 0:]
    assert usage[0] == "Usage: halvren-sim [options]"
    # The defaults shown are the simulator's own: the identify reply above, settling, the mode.
    assert "  -model TEXT        model (default HM-200)" in usage
    assert "  -mode dmm|scope|gen  initial mode (default dmm)" in usage
    assert "  -settle MS         DMM function change settling (default 150)" in usage
