"""Waveforms end to end: screen previews and full captures byte for byte against what the simulator
generated, windows and decimation, preambles that turn bytes into volts and seconds, multi-channel
frames, the snapshot rules and full captures that go wrong."""

import math

import pytest

from harness import (CONFLICT, INVALID, NO_ERROR, OP_CAPTURE_INFO, OP_CAPTURE_READ, OP_VIEW,
                     TRANSPORT, UNAVAILABLE, Preamble, opcodes, parse_frame, record_codes,
                     select_points, view_codes)

pyvisa = pytest.importorskip("pyvisa")

SAMPLES = 65536  # the simulator's full capture, per channel


@pytest.fixture
def scope(sim, client):
    sim.set("mode", "scope")
    return sim


@pytest.fixture
def held(scope, client):
    """A stopped oscilloscope: RAW mode transfers the full capture."""
    client.send("STOP")
    assert client.query("SYST:ERR?") == NO_ERROR
    return scope


def window(total, start=1, stop=0, points=0):
    """(first, stride, count) of a window over total samples."""
    first = start - 1
    end = min(stop, total) if stop >= 1 else total
    if end <= first:
        return 0, 0, 0
    stride = -(-(end - first) // points) if points >= 1 else 1
    return first, stride, -(-(end - first) // stride)


@pytest.mark.parametrize("args, want", [
    ((65536, 1, 0, 400), (0, 164, 400)),    # 65536 / 400 = 163.84: stride 164, 400 points
    ((65536, 5, 1000, 7), (4, 143, 7)),     # 996 samples / 7 = 142.3: stride 143, 7 points
    ((65536, 1000, 1000, 0), (999, 1, 1)),  # one sample
    ((100, 1, 0, 0), (0, 1, 100)),          # everything
    ((10, 11, 0, 0), (0, 0, 0)),            # starts past the end
])
def test_window_oracle_by_hand(args, want):
    assert window(*args) == want


@pytest.mark.parametrize("codes, window_, peak, want", [
    ([5, 1, 9, 3, 7, 2, 8], (1, 3, 2), True, [1, 9, 2, 8]),      # min/max of 1,9,3 and 7,2,8
    ([5, 1, 9, 3, 7, 2, 8], (1, 3, 2), False, [1, 7]),           # every third from the second
    ([0, 1, 2, 3, 4], (0, 2, 3), True, [0, 1, 2, 3, 4, 4]),      # the last pair has one sample
])
def test_point_selection_oracle_by_hand(codes, window_, peak, want):
    assert select_points(codes, *window_, peak) == bytes(want)


def configure(io, start=1, stop=0, points=0, peak=False, mode="RAW", source=1):
    """Sets the waveform settings through a harness client or a PyVISA instrument."""
    send = getattr(io, "send", None) or io.write
    send("WAV:STAR %d;STOP %d;POIN %d;:WAV:MODE %s;SOUR CHAN%d;POIN:MODE %s"
         % (start, stop, points, mode, source, "PEAK" if peak else "STR"))
    assert io.query("SYST:ERR?") == NO_ERROR


@pytest.mark.parametrize("setup, mode", [
    ({}, "RAW"),                             # running: the preview
    ({"held": 1}, "NORM"),                   # held, but NORM asks for the screen
    ({"state": 5}, "NORM"),
    ({"flags-channels": 2}, "RAW"),          # one channel shown: CHAN2's block
])
@pytest.mark.parametrize("source", [1, 2])
def test_preview_bytes_are_the_screen(scope, client, setup, mode, source):
    for key, value in setup.items():
        scope.set(key, value)
    configure(client, mode=mode, source=source)
    codes = view_codes(scope.view())[source - 1]
    scope.clear_log()
    if not codes:
        assert client.query("WAV:DATA?") == "NAN"
        assert client.query("SYST:ERR?") == UNAVAILABLE
        return
    assert client.query_block("WAV:DATA?") == codes
    assert opcodes(scope.log_hex()) == [OP_VIEW]
    assert len(codes) == 300


def test_preview_preamble(scope, client):
    # 1 ms per division, 300 samples per channel, triggered at 50 %, 1 V per division.
    assert client.query("WAV:PRE?") == "0,0,300,1,3.34448160535e-05,-0.005,0,0.0314960629921,0,128"
    configure(client, start=101, stop=200)
    pre = Preamble(client.query("WAV:PRE?"))
    assert pre.points == 100
    assert math.isclose(pre.x_origin, 100 * 0.01 / 299 - 0.005, rel_tol=1e-11)


@pytest.mark.parametrize("samples, start, stop, points, peak", [
    (SAMPLES, 1, 0, 0, False),          # every sample
    (SAMPLES, 101, 200, 0, False),
    (SAMPLES, 1, 0, 400, False),        # stride 164
    (SAMPLES, 1, 0, 400, True),         # min and max of each 164
    (SAMPLES, 5, 1000, 7, True),        # the last point runs past stop, up to its stride
    (SAMPLES, 1000, 1000, 0, True),     # one sample; PEAK at stride 1 sends single bytes
    (1000, 900, 5000, 0, False),        # stop cut to the capture
    (1000, 1, 1, 0, False),             # stop 1 is the first sample alone, not "no limit"
])
def test_full_capture_through_pyvisa(sim, instrument, samples, start, stop, points, peak):
    sim.set("mode", "scope")
    sim.set("capture.samples", samples)
    instrument.write("STOP")
    configure(instrument, start, stop, points, peak)
    record = sim.capture()
    codes = record_codes(record)[0]
    assert len(codes) == samples
    first, stride, count = window(samples, start, stop, points)
    sim.clear_log()
    data = instrument.query_binary_values("WAV:DATA?", datatype="B", container=bytes)
    assert data == select_points(codes, first, stride, count, peak and stride > 1)
    log = sim.log_hex()
    assert opcodes(log[:2]) == [OP_VIEW, OP_CAPTURE_INFO]
    assert set(opcodes(log[2:])) == {OP_CAPTURE_READ}
    assert instrument.query("SYST:ERR?") == NO_ERROR


@pytest.mark.parametrize("start, stop", [(1001, 0), (10, 5), (1001, 2000)])
def test_empty_window(held, client, start, stop):
    held.set("capture.samples", 1000)
    configure(client, start, stop)
    for query in ["WAV:PRE?", "WAV:DATA?", "WAV:FRAM?", "WAV:VIEW?"]:
        assert client.query(query) == "NAN", query
        assert client.query("SYST:ERR?") == UNAVAILABLE
    _, channels = parse_frame(client.query_block("WAV:ENV? 10"))  # the envelope ignores the window
    assert [p.points for _, p, _ in channels] == [10, 10]


@pytest.mark.parametrize("zero, points", [(0, 0), (-3.5, 1000)])
def test_full_capture_preamble(held, client, zero, points):
    held.set("capture.zero", zero)
    held.set("position", 30)
    held.set("timebase", 200_000)
    record = held.capture()
    num, den = int.from_bytes(record[40:44], "little"), int.from_bytes(record[44:48], "little")
    interval = den / num
    trigger = int.from_bytes(record[132:136], "little")
    configure(client, start=11, points=points)
    first, stride, count = window(SAMPLES, 11, 0, points)
    pre = Preamble(client.query("WAV:PRE?"))
    assert (pre.format, pre.type, pre.points, pre.count, pre.x_reference, pre.y_reference) == (0, 0, count, 1, 0, 128)
    assert math.isclose(pre.x_increment, stride * interval, rel_tol=1e-11)
    assert math.isclose(pre.x_origin, (first - trigger) * interval, rel_tol=1e-11)
    assert math.isclose(pre.y_increment, 1.0 / 25, rel_tol=1e-11)  # 1 V per division, 25 codes
    assert pre.y_origin == zero
    # The preamble describes the bytes that follow it: same acquisition, same window.
    assert client.query_block("WAV:DATA?") == select_points(record_codes(record)[0], first, stride, count, False)


def rising_crossings(times, volts, level, hysteresis=0.2):
    """Times where the signal rises through level, noise on the slope ignored."""
    out, low = [], False
    for t, v in zip(times, volts):
        if v < level - hysteresis:
            low = True
        elif low and v >= level:
            out.append(t)
            low = False
    return out


def check_signals(channels, level):
    """CHAN1 a 1 kHz sine of 1.5 V triggered rising through level at t = 0, CHAN2 a 500 Hz square
    of plus and minus 1 V, all in volts and seconds computed from the preambles."""
    (name1, pre1, data1), (name2, pre2, data2) = channels
    assert (name1, name2) == ("CHAN1", "CHAN2")
    assert (pre1.x_increment, pre1.x_origin) == (pre2.x_increment, pre2.x_origin)
    t = pre1.seconds(len(data1))
    v1, v2 = pre1.volts(data1), pre2.volts(data2)
    assert math.isclose((max(v1) - min(v1)) / 2, 1.5, rel_tol=0.05)
    ups = rising_crossings(t, v1, 0.0)
    assert len(ups) >= 6
    assert math.isclose((ups[-1] - ups[0]) / (len(ups) - 1), 1e-3, rel_tol=0.03)
    # The trigger point: CHAN1 at the trigger level, rising.
    near = min(range(len(t)), key=lambda k: abs(t[k]))
    span = max(1, round(5e-5 / pre1.x_increment))
    assert abs(v1[near] - level) < 0.3
    assert v1[near + span] > level > v1[near - span]
    assert all(abs(abs(v) - 1.0) < 0.1 for v in v2)  # sampled, a square has no values between
    # The square rises with the sine's zero crossing, about 54 us before the 0.5 V trigger.
    def at(when):
        return v2[min(range(len(t)), key=lambda k: abs(t[k] - when))]
    assert at(-2e-4) < 0 < at(2e-4)
    ups2 = rising_crossings(t, v2, 0.0)
    assert len(ups2) >= 3
    assert math.isclose((ups2[-1] - ups2[0]) / (len(ups2) - 1), 2e-3, rel_tol=0.03)


@pytest.mark.parametrize("stopped", [True, False])
def test_frame_gives_both_channels_in_volts_and_seconds(scope, client, stopped):
    scope.set("level", 500)
    if stopped:
        client.send("STOP")
        assert client.query("SYST:ERR?") == NO_ERROR
    sequence = int(scope.get("capture.sequence")) if stopped else 1
    payload = client.query_block("WAV:FRAM?")
    seq, channels = parse_frame(payload)
    assert seq == sequence
    assert [len(data) for _, _, data in channels] == [SAMPLES if stopped else 300] * 2
    check_signals(channels, 0.5)
    assert client.query("SYST:ERR?") == NO_ERROR


def test_frames_match_the_capture(held, client):
    record = held.capture()
    ch1, ch2 = record_codes(record)
    configure(client, start=1001, stop=2000, points=100)
    for query, envelope in [("WAV:FRAM?", False), ("WAV:VIEW? 100", False), ("WAV:ENV? 100", True)]:
        first, stride, count = window(SAMPLES, points=100) if envelope else window(SAMPLES, 1001, 2000, 100)
        peak = query != "WAV:FRAM?"
        seq, channels = parse_frame(client.query_block(query))
        assert seq == int.from_bytes(record[28:32], "little")
        assert [(n, p.type, p.points) for n, p, _ in channels] == [("CHAN1", int(peak), count), ("CHAN2", int(peak), count)]
        assert [d for _, _, d in channels] == [select_points(c, first, stride, count, peak) for c in (ch1, ch2)]


def test_one_channel_capture(held, client):
    held.set("capture.channels", 2)
    record = held.capture()
    assert record_codes(record)[0] == b""
    payload = client.query_block("WAV:FRAM?")
    assert payload.startswith(b"%d,1\nCHAN2," % int.from_bytes(record[28:32], "little"))
    _, channels = parse_frame(payload)
    assert [(n, d) for n, _, d in channels] == [("CHAN2", record_codes(record)[1])]
    # CHAN1 is absent: the data query fails and the snapshot stays for the other channel.
    assert client.query("WAV:DATA?") == "NAN"
    assert client.query("SYST:ERR?") == UNAVAILABLE
    held.clear_log()
    client.send("WAV:SOUR CHAN2")
    assert client.query_block("WAV:DATA?") == record_codes(record)[1]
    assert held.log_hex() == []


def test_snapshot_rules(scope, client):
    assert client.query("WAV:SEQ?") == "NAN"
    assert client.query("SYST:ERR?") == UNAVAILABLE
    client.send("WAV:SNAP")
    assert client.query("WAV:SEQ?") == "1"
    scope.clear_log()
    pre = client.query("WAV:PRE?")
    codes = client.query_block("WAV:DATA?")  # the kept capture: no request at all
    assert scope.log_hex() == []
    assert len(codes) == Preamble(pre).points
    assert client.query("WAV:SEQ?") == "NAN"  # gone with the data
    assert client.query("SYST:ERR?") == UNAVAILABLE
    client.query("WAV:PRE?")  # takes preview 2 and keeps it
    assert client.query("WAV:SEQ?") == "2"
    client.query_block("WAV:FRAM?")
    assert client.query("WAV:SEQ?") == "NAN"
    client.send("*CLS")
    client.send("WAV:SNAP")
    assert client.query("WAV:SEQ?") == "3"
    scope.set("mode", "dmm")
    client.send("WAV:SNAP")  # fails, and leaves no snapshot behind
    assert client.query("SYST:ERR?") == CONFLICT
    assert client.query("WAV:SEQ?") == "NAN"


@pytest.mark.parametrize("command, keeps", [
    ("WAV:SOUR CHAN2", True),
    ("WAV:POIN 10", True),
    ("WAV:STAR 5", True),
    ("WAV:POIN:MODE PEAK", True),
    ("TRIG:POS BAD", True),       # refused before anything changes
    ("WAV:ENV? 0", True),
    ("TRIG:POS 40", False),
    ("TIM:SCAL 1E-3", False),
    ("RUN", False),
    ("SING", False),
    ("WAV:MODE RAW", False),
    ("WAV:VIEW?", False),
    ("SYST:MODE DMM", False),
])
def test_what_discards_the_snapshot(scope, client, command, keeps):
    client.send("WAV:SNAP")
    assert client.query("WAV:SEQ?") == "1"
    if command.startswith("WAV:VIEW?"):
        client.query_block(command)
    elif command.endswith("?") or "? " in command:
        assert client.query(command) == "NAN"
    else:
        client.send(command)
    client.send("*CLS")
    if command == "SYST:MODE DMM":
        client.send("SYST:MODE SCOP")
    assert client.query("WAV:SEQ?") == ("1" if keeps else "NAN")


@pytest.mark.parametrize("fault, reply", [
    ("capture-crc once", TRANSPORT),
    ("capture-size 200 once", TRANSPORT),        # cut: the header's length no longer fits
    ("capture-size 160 once", TRANSPORT),        # not even a header and one byte
    ("capture-offset 2038 once", TRANSPORT),
    ("capture-notready-after-data once", TRANSPORT),
    (None, NO_ERROR),                            # not ready twelve times, then the data
])
def test_full_capture_faults(held, client, fault, reply):
    record = held.capture()
    if fault:
        held.fault(fault)
    else:
        held.set("capture.notready", 12)
    held.clear_log()
    if reply == NO_ERROR:
        assert client.query_block("WAV:DATA?") == record_codes(record)[0]
        reads = [f for f in held.log_hex() if opcodes([f]) == [OP_CAPTURE_READ]]
        assert reads[:13] == [reads[0]] * 13 and reads[13] != reads[0]
    else:
        assert client.query("WAV:DATA?") == "NAN"
    assert client.query("SYST:ERR?") == reply
    # A bad record is the meter's fault, not the link's: the next transfer works.
    held.fault("none")
    assert client.query_block("WAV:DATA?") == record_codes(record)[0]
    assert client.query("SYST:ERR?") == NO_ERROR


@pytest.mark.parametrize("command", ["WAV:ENV? 0", "WAV:ENV? 65537", "WAV:VIEW? 1.5", "WAV:ENV? X"])
def test_frame_with_a_bad_point_count_takes_no_capture(scope, client, command):
    scope.clear_log()
    assert client.query(command) == "NAN"
    assert client.query("SYST:ERR?") == INVALID
    assert scope.log_hex() == []
