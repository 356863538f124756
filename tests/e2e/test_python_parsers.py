"""The halvren package's parsers without a bridge: preambles, frames, result lines, error queue
entries and addresses, each with well-formed inputs and a table of malformed ones that must fail
as one-line HalvrenErrors (never a raw exception)."""

import dataclasses
import math
import pickle

import pytest


np = pytest.importorskip("numpy")
halvren = pytest.importorskip("halvren")
from halvren import dmm, errors, waveforms  # noqa: E402

PRE = "0,0,4,1,0.001,-0.002,0,0.5,0,128"


def frame(*channels, sequence=7, extra=b""):
    """A frame payload of (name, preamble, data) channels."""
    head = b"%d,%d\n" % (sequence, len(channels))
    head += b"".join(b"%s,%s\n" % (n.encode(), p.encode()) for n, p, _ in channels)
    return head + b"".join(d for _, _, d in channels) + extra


def test_preamble_and_frame_decode_into_volts_and_seconds():
    pre = waveforms.Preamble.parse(PRE + "\n")
    assert (pre.points, pre.size, pre.peak, pre.triggered) == (4, 4, False, True)
    f = waveforms.Frame.parse(frame(("CHAN1", PRE, bytes([128, 130, 126, 255])),
                                    ("CHAN2", "0,1,2" + PRE[5:], bytes([0, 255, 1, 2]))))
    c1, c2 = f.channels["CHAN1"], f.channels["CHAN2"]
    assert list(f.channels) == ["CHAN1", "CHAN2"] and f.sequence == 7 == c1.sequence
    assert c1.volts.tolist() == [0.0, 1.0, -1.0, 63.5]
    assert c1.time == pytest.approx([-0.002, -0.001, 0.0, 0.001])
    assert c2.volts.shape == (2, 2) and c2.codes.tolist() == [[0, 255], [1, 2]]
    # a trigger at the left edge: x origin +0, so only the trigger state can tell
    edge = waveforms.Preamble.parse(PRE.replace("-0.002", "0"))
    assert not edge.triggered and waveforms.Preamble.parse(PRE.replace("-0.002", "0")).x_origin == 0


@pytest.mark.parametrize("text", [
    PRE.rsplit(",", 1)[0],                       # 9 fields
    PRE + ",1",                                  # 11 fields
    PRE.replace("0,0,4", "0,0,x"),               # not a number
    PRE.replace("0,0,4", "0,0,0"),               # no points
    PRE.replace("0,0,4", "0,0,-4"),              # negative count
    PRE.replace("0,0,4", "0,0,99999999999"),     # huge count
    PRE.replace("0,0,4", "0,2,4"),               # unknown type
    PRE.replace("0.001", "NAN"),                 # NaN x increment
    PRE.replace("0.001", "0"),                   # zero x increment
    PRE.replace("-0.002", "inf"),                # infinite origin
    PRE.replace("0.5", "NAN"),                   # NaN y increment
    "NAN",
    "",
])
def test_malformed_preambles(text):
    with pytest.raises(errors.BadReply, match="^WAV:PRE\\?: "):
        waveforms.Preamble.parse(text, "WAV:PRE?")


@pytest.mark.parametrize("payload", [
    b"",
    b"7,0\n",                                                      # no channels
    b"7,3\n" + b"CHAN1,%s\n" % PRE.encode() * 3 + bytes(12),       # three channels
    b"-1,1\nCHAN1,%s\n" % PRE.encode() + bytes(4),                 # negative sequence
    b"7\nCHAN1,%s\n" % PRE.encode() + bytes(4),                    # header of one field
    b"7,1\nCHAN3,%s\n" % PRE.encode() + bytes(4),                  # unknown channel
    frame(("CHAN1", PRE, bytes(4)), ("CHAN1", PRE, bytes(4))),     # a channel twice
    frame(("CHAN1", PRE, bytes(3))),                               # a byte missing
    frame(("CHAN1", PRE, bytes(4)), extra=b"\0"),                  # a byte extra
    frame(("CHAN1", PRE.replace("0,0,4", "0,0,0"), b"")),          # no points
    frame(("CHAN1", PRE.replace("0.001", "nan"), bytes(4))),       # NaN x increment
    b"7,1\nCHAN1," + b"\xff" * 8 + b"\n",                          # not text
    b"7,1\nCHAN1",                                                 # header cut short
])
def test_malformed_frames(payload):
    with pytest.raises(errors.BadReply, match="^WAV:FRAM\\?: "):
        waveforms.Frame.parse(payload, "WAV:FRAM?")


def reference(pre_text, data):
    """volts and seconds worked out from the text and the bytes alone, field by field."""
    f = pre_text.split(",")
    points, inc, origin = int(f[2]), float(f[4]), float(f[5])
    codes = np.array(list(data), dtype=np.float64)
    volts = (codes - (float(f[8]) + int(f[9]))) * float(f[7])
    time = np.array([origin + k * inc for k in range(points)])
    return volts.reshape(points, 2) if f[1] == "1" else volts, time


# Edge records: one point, a peak channel beside a stride one, the extreme codes, the same
# preamble text on both channels (each parsed once, yet each channel its own arrays), a trigger
# at the left edge (x origin +0), a sample interval and origin that are not exact in binary.
EDGES = [
    [("CHAN1", "0,0,1,1,0.001,-0.0005,0,0.5,0,128", bytes([255]))],
    [("CHAN1", PRE, bytes([0, 255, 128, 1])), ("CHAN2", "0,1,3" + PRE[5:], bytes([0, 255, 7, 9, 128, 128]))],
    [("CHAN1", PRE, bytes([1, 2, 3, 4])), ("CHAN2", PRE, bytes([1, 2, 3, 4]))],
    [("CHAN2", "0,0,5,1,3.34448160535e-05,0,0,0.0314960629921,-3,125", bytes(range(250, 255)))],
    [("CHAN1", "0,0,300,1,3.34448160535e-05,-0.005,0,0.0314960629921,0,128", bytes(range(256)) + bytes(44))],
]


@pytest.mark.parametrize("channels", EDGES)
def test_decoded_arrays_are_those_of_the_fields_and_bytes(channels):
    payload = frame(*channels)
    for _ in range(2):  # the second time from preambles parsed already
        f = waveforms.Frame.parse(payload, "WAV:FRAM?")
        assert list(f.channels) == [n for n, _, _ in channels]
        for name, text, data in channels:
            w = f.channels[name]
            pre = waveforms.Preamble.parse(text)
            alone = waveforms.Waveform.decode(name, pre, data, 7)
            volts, time = reference(text, data)
            assert w.preamble == pre and w.sequence == 7 and w.channel == name
            for got in (w, alone):
                assert got.volts.dtype == got.time.dtype == np.float64
                assert np.array_equal(got.volts, volts) and np.array_equal(got.time, time)
                assert got.codes.tolist() == np.frombuffer(data, np.uint8).reshape(volts.shape).tolist()
            assert w.time is w.time and w.volts is w.volts  # worked out once, then kept
            w.volts[...] = -1.0  # the caller's own arrays, as they always were
            w.time[...] = -1.0
    again = waveforms.Frame.parse(payload, "WAV:FRAM?")
    for name, text, data in channels:
        assert np.array_equal(again.channels[name].volts, reference(text, data)[0])
        assert np.array_equal(again.channels[name].time, reference(text, data)[1])


def test_arrays_read_later_hold_the_reply_as_it_was_parsed():
    text, data = "0,1,2" + PRE[5:], bytes([0, 255, 7, 9])
    volts, time = reference(text, data)
    for view in (False, True):
        reply, alone = bytearray(frame(("CHAN1", text, data))), bytearray(data)
        f = waveforms.Frame.parse(memoryview(reply) if view else reply, "WAV:FRAM?")
        w = waveforms.Waveform.decode("CHAN1", waveforms.Preamble.parse(text),
                                      memoryview(alone) if view else alone)
        reply[-4:] = alone[:] = bytes(4)  # the caller's buffers, used again before the arrays are read
        for got in (f.channels["CHAN1"], w):
            assert got.codes.tolist() == [[0, 255], [7, 9]]
            assert np.array_equal(got.volts, volts) and np.array_equal(got.time, time)


def test_waveforms_built_marked_or_replaced_keep_their_arrays():
    pre = waveforms.Preamble.parse(PRE)
    given = waveforms.Waveform("CHAN1", pre, np.zeros(4, np.uint8), np.arange(4.0), np.ones(4))
    assert given.volts.tolist() == [1.0] * 4 and given.time.tolist() == [0.0, 1.0, 2.0, 3.0]
    w = waveforms.Frame.parse(frame(("CHAN1", PRE.replace("-0.002", "0"), bytes([0, 2, 4, 6])))).channels["CHAN1"]
    seen = w.volts
    marked = w.marked(True)
    assert marked.preamble.triggered and not w.preamble.triggered and marked.volts is seen
    assert np.array_equal(marked.time, w.time) and marked.codes is w.codes
    replaced = dataclasses.replace(w, channel="CHAN2")
    assert replaced.volts is seen and replaced.time is w.time and replaced.channel == "CHAN2"
    back = pickle.loads(pickle.dumps(marked))
    assert back.preamble.triggered and np.array_equal(back.volts, seen)
    assert "volts=array([-64., -63., -62., -61.])" in repr(w)


def test_a_refused_preamble_is_refused_every_time_under_its_own_command():
    bad = PRE.replace("0.001", "0")
    for command in ("WAV:PRE?", "WAV:FRAM?", "WAV:PRE?"):
        with pytest.raises(errors.BadReply, match="^%s: " % command.replace("?", "\\?")):
            waveforms.Preamble.parse(bad, command)
    assert waveforms.Preamble.parse(" %s\n" % PRE).text == PRE


RESULT = "0,1.5,0,NAN,0,0,-1,1,0,3,1797600000000"


def test_result_line():
    r = dmm.MeterResult.parse(RESULT + "\n")
    assert (r.function.name, r.value, r.unit, r.valid, r.count, r.flag_bit0) == (
        "voltage-dc", 1.5, "V", True, 3, True)
    assert r.time.year == 2026
    r = dmm.MeterResult.parse("12,NAN,1,NAN,0,0,-1,0,1,4,0")
    assert (r.function.name, r.unit, r.valid, r.overload) == ("temperature", "degC", False, False)
    assert math.isnan(r.value)


@pytest.mark.parametrize("line", [
    RESULT.rsplit(",", 1)[0],                         # 10 fields
    RESULT + ",0",                                    # 12 fields
    RESULT.replace("0,1.5", "9,1.5", 1),              # unknown function code
    RESULT.replace("1.5,0", "1.5,4", 1),              # unknown status
    RESULT.replace("1.5", "abc"),                     # value not a number
    RESULT.replace("1.5", "inf"),
    RESULT.replace(",1,0,3,", ",2,0,3,"),             # a flag that is not a bit
    RESULT.replace(",3,", ",-3,"),                    # negative count
    RESULT.replace("1797600000000", "-5"),            # time before 1970
    RESULT.replace("1797600000000", "99999999999999999"),  # time past what a date holds
    RESULT.replace("1797600000000", "NAN"),
    "NAN",
])
def test_malformed_result_lines(line):
    with pytest.raises(errors.BadReply, match="^SYST:DMM:RES\\?: "):
        dmm.MeterResult.parse(line)


def test_error_queue_entries():
    e = errors.from_queue('-222,"Invalid parameter"\n')
    assert (e.code, e.message, type(e)) == (-222, "Invalid parameter", errors.ScpiError)
    for line in ['NAN', '-222', '-222,Invalid', 'x,"Invalid"', '-222,"Invalid" junk', '5,"Positive"']:
        with pytest.raises(errors.BadReply, match="^SYST:ERR\\?: "):
            errors.from_queue(line)
    caused = errors.ScpiError(-221, "Settings conflict", "WAV:PRE?", [e])
    assert str(caused) == ('WAV:PRE?: -221 "Settings conflict" '
                           '(also queued: -222 "Invalid parameter")')


@pytest.mark.parametrize("address, resource", [
    ("127.0.0.1:5025", "TCPIP::127.0.0.1::5025::SOCKET"),
    ("localhost:1", "TCPIP::localhost::1::SOCKET"),
    ("TCPIP0::10.0.0.2::5025::SOCKET", "TCPIP0::10.0.0.2::5025::SOCKET"),
])
def test_resource_names(address, resource):
    assert halvren.resource_name(address) == resource


@pytest.mark.parametrize("address, message", [
    ("[::1]:5025", "IPv6 address '\\[::1\\]:5025': pyvisa-py connects over IPv4 only"),
    ("::1:5025", "IPv6 address"),
    ("127.0.0.1", "expected HOST:PORT"),
    ("127.0.0.1:", "expected HOST:PORT"),
    (":5025", "expected HOST:PORT"),
    ("127.0.0.1:65536", "expected HOST:PORT"),
    ("127.0.0.1:http", "expected HOST:PORT"),
    ("ASRL/dev/ttyUSB0::INSTR", "is not a TCP socket"),
    ("TCPIP::127.0.0.1::inst0::INSTR", "is not a TCP socket"),
    ("TCPIP::127.0.0.1::5025::SOCK", "bad resource"),
])
def test_addresses_refused_up_front(address, message):
    with pytest.raises(errors.HalvrenError, match=message):
        halvren.resource_name(address)


@pytest.mark.parametrize("timeout", [0, -1, float("nan"), float("inf"), "20", True, 1e10, 10 ** 400])
def test_timeouts_refused_up_front(timeout):
    # 1e10 s is past what the platform's waits take (OverflowError in a socket time-out)
    with pytest.raises(ValueError, match="bad timeout .*: a finite number of seconds above 0, at most 9223372036$") as e:
        halvren.Meter("127.0.0.1:1", timeout=timeout)
    assert isinstance(e.value, halvren.HalvrenError)


def test_the_longest_timeout_the_platform_takes_is_taken():
    with pytest.raises(halvren.NotRunning):  # past the check: nothing listens on port 1
        halvren.Meter("127.0.0.1:1", timeout=9223372036)


@pytest.mark.parametrize("line, text", [
    (b"12,22.999993896484398,0,NAN,0,0,-1,0,0,1,0", "23.0"),  # 296.15 K as float32, less 273.15
    (b"12,22.123456954956055,0,NAN,0,0,-1,0,1,1,0", "22.123457"),  # flag bit 1: the meter gives degC
    (b"12,-273.15,0,NAN,0,0,-1,0,0,1,0", "-273.15"),
    (b"12,26.950006103515648,0,NAN,0,0,-1,0,0,1,0", "26.95"),  # 300.1 K: in decimal, not 26.950000000000045
    (b"12,0.10000000000002274,0,NAN,0,0,-1,0,0,1,0", "0.1"),  # 273.25 K
    (b"0,1.2339999675750732,0,NAN,0,0,-1,0,0,1,0", "1.234"),
    (b"2,4700,0,NAN,0,0,-1,0,0,1,0", "4700.0"),
    (b"5,9.999999974752427e-07,0,NAN,0,0,-1,0,0,1,0", "1e-06"),
    (b"6,-0.012299999594688416,0,NAN,0,0,-1,0,0,1,0", "-0.0123"),
    (b"0,16777217,0,NAN,0,0,-1,0,0,1,0", "16777216.0"),  # not a float32: its nearest one
    (b"0,1e300,0,NAN,0,0,-1,0,0,1,0", "1e+300"),  # beyond any float32: as it came
    (b"0,NAN,1,NAN,0,0,-1,0,0,1,0", ""),
])
def test_readings_are_written_with_the_digits_the_meter_gives(line, text):
    from halvren.programs import log
    assert log.reading_text(dmm.MeterResult.parse(line.decode())) == text
