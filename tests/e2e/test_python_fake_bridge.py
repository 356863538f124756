"""The halvren package against a fake bridge in this process (a TCP server answering scripted
replies): replies outside the protocol, a bridge that closes or resets mid-command, and telling
refused, busy and silent apart."""

import socket
import threading
import time

import pytest

from fakebridge import IDN, block, queue

halvren = pytest.importorskip("halvren")

PRE = b"0,0,4,1,0.001,-0.002,0,0.5,0,128"
WAVE = {"WAV:PRE?": PRE + b"\n", "WAV:SEQ?": b"3\n", "WAV:DATA?": block(bytes(4)),
        "TRIG:STAT?": b"TD\n"}


def frame(text):
    return {"WAV:FRAM?": block(text), "TRIG:STAT?": b"TD\n"}


# Replies outside the protocol: each fails as one HalvrenError, never a raw exception.
MALFORMED = [
    ("identity", lambda m: m.identity(), {"*IDN?": IDN}, None),  # well-formed: the control
    ("error entry with junk", lambda m: m.errors(), {"SYST:ERR?": b'-222,"Invalid parameter"junk\n'}, None),
    ("error entry not one", lambda m: m.query("READ?"), {"READ?": b"NAN\n", "SYST:ERR?": b"NAN garbage\n"}, None),
    ("unknown mode word", lambda m: m.mode, {"SYST:MODE?": b"SCOPE\n"}, None),
    ("level not a number", lambda m: m.trigger_level, {"TRIG:EDGE:LEV?": b"high\n"}, None),
    ("level infinite", lambda m: m.trigger_level, {"TRIG:EDGE:LEV?": b"inf\n"}, None),
    ("position not whole", lambda m: m.trigger_position, {"TRIG:POS?": b"50.5\n"}, None),
    ("unknown trigger state", lambda m: m.trigger_state, {"TRIG:STAT?": b"ARMED\n"}, None),
    ("unknown slope", lambda m: m.trigger_slope, {"TRIG:EDGE:SLOP?": b"RISE\n"}, None),
    ("reading not a number", lambda m: m.measure("voltage-dc"), {"MEAS:VOLT:DC?": b"1.2 V\n"}, None),
    ("result time out of range", lambda m: m.result(),
     {"SYST:DMM:RES?": b"0,1.5,0,NAN,0,0,-1,0,0,1,99999999999999999\n"}, None),
    ("result of 9 fields", lambda m: m.result(), {"SYST:DMM:RES?": b"0,1.5,0,NAN,0,0,-1,0,0\n"}, None),
    ("identity of 3 fields", lambda m: m.identity(), {}, "*IDN? again"),
    ("sequence not a number", lambda m: m.snapshot(), {"WAV:SEQ?": b"seven\n"}, None),
    ("preamble of 9 fields", lambda m: m.waveform(), {**WAVE, "WAV:PRE?": PRE.rsplit(b",", 1)[0] + b"\n"}, None),
    ("NaN x increment", lambda m: m.waveform(), {**WAVE, "WAV:PRE?": PRE.replace(b"0.001", b"nan") + b"\n"}, None),
    ("data shorter than announced", lambda m: m.waveform(), {**WAVE, "WAV:DATA?": block(bytes(3))}, None),
    ("block without its line feed", lambda m: m.waveform(), {**WAVE, "WAV:DATA?": block(bytes(4))[:-1] + b"X"}, None),
    ("block without a length", lambda m: m.waveform(), {**WAVE, "WAV:DATA?": b"#0\n"}, None),
    ("block of a huge length", lambda m: m.waveform(), {**WAVE, "WAV:DATA?": b"#9999999999\n"}, None),
    ("neither block nor NAN", lambda m: m.waveform(), {**WAVE, "WAV:DATA?": b"DATA\n"}, None),
    ("frame of 0 channels", lambda m: m.frame(), frame(b"3,0\n"), None),
    ("frame of 0 points", lambda m: m.frame(), frame(b"3,1\nCHAN1,0,0,0,1,0.001,0,0,0.5,0,128\n"), None),
    ("frame with NaN x increment", lambda m: m.frame(), frame(b"3,1\nCHAN1," + PRE.replace(b"0.001", b"NAN") + b"\n" + bytes(4)), None),
    ("reply not text", lambda m: m.mode, {"SYST:MODE?": b"\xff\xfe\n"}, None),
]


@pytest.mark.parametrize("name, call, replies, note", MALFORMED, ids=[c[0] for c in MALFORMED])
def test_replies_outside_the_protocol_fail_in_one_line(fake, name, call, replies, note):
    if note == "*IDN? again":
        answers = [IDN, b"Halvren,HM-200,1.0.3\n"]
        replies = {"*IDN?": lambda conn: answers.pop(0) if answers else b"x\n"}
    bridge = fake(replies)
    with halvren.Meter(bridge.address, timeout=5) as m:
        if name == "identity":
            assert m.identity().model == "HM-200"
            return
        with pytest.raises(halvren.BadReply) as e:
            call(m)
        assert "\n" not in str(e.value) and len(str(e.value)) < 300


def test_a_bridge_that_closes_mid_command_is_lost_at_once_with_its_address(fake):
    # with a 20 s timeout, only the end of the connection can end these calls in time
    bridge = fake({"READ?": b"CLOSE", "WAV:DATA?": lambda conn: conn.sendall(b"#3100" + bytes(50)) or b"CLOSE",
                   "WAV:PRE?": PRE.replace(b",4,", b",100,") + b"\n", "WAV:SEQ?": b"1\n",
                   "TRIG:STAT?": b"TD\n"})
    m = halvren.Meter(bridge.address, timeout=20)
    with pytest.raises(halvren.ConnectionLost, match=r"^lost the connection to %s: .*READ\?" % bridge.address):
        m.query("READ?")
    assert m.closed
    with pytest.raises(halvren.ConnectionLost, match="the connection is closed"):
        m.identity()
    m = halvren.Meter(bridge.address, timeout=20)
    with pytest.raises(halvren.ConnectionLost, match="50 bytes into the reply to WAV:DATA?"):
        m.waveform()


def test_refused_busy_and_silent_are_told_apart(fake):
    closed = socket.create_server(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    with pytest.raises(halvren.NotRunning, match=r"no bridge at 127\.0\.0\.1:%d: connection refused" % port):
        halvren.Meter("127.0.0.1:%d" % port)
    with pytest.raises(halvren.Busy, match="is busy"):
        halvren.Meter(fake(admit=lambda n: False).address)
    silent = fake(admit=lambda n: "silent")
    with pytest.raises(halvren.NoAnswer, match=r"^no answer from %s to \*IDN\? within 1 s$" % silent.address) as e:
        halvren.Meter(silent.address, timeout=1)
    assert not isinstance(e.value, halvren.Busy)


def test_a_hand_over_longer_than_a_second_is_waited_out(fake):
    # the bridge closes new connections until the previous session has ended (up to about 1 s)
    opened = time.monotonic()
    bridge = fake(admit=lambda n: time.monotonic() - opened > 1.2)
    with halvren.Meter(bridge.address) as m:
        assert m.identity().maker == "Halvren"
    assert len(bridge.received) == 2


def test_a_pending_reply_gives_up_on_cancel_with_a_reset(fake):
    bridge = fake({"*OPC?": None})  # never answered
    cancel = threading.Event()
    m = halvren.Meter(bridge.address, timeout=20, cancel=cancel)
    bridge.got.clear()
    threading.Thread(target=lambda: bridge.got.wait(5) and cancel.set(), daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        m.query("*OPC?")
    assert bridge.received[-1] == "*OPC?" and m.closed
    assert bridge.reset_seen.wait(5)  # abandoned: the bridge sees a reset, not an end of input


def test_a_normal_close_is_no_reset(fake):
    bridge = fake()
    with halvren.Meter(bridge.address) as m:
        m.identity()
    bridge.stop()
    assert not bridge.reset_seen.is_set()


def test_strict_setters_and_queries_see_only_their_own_errors(fake):
    bridge = fake({"SYST:ERR?": queue('-222,"Invalid parameter"', '-221,"Settings conflict or control unavailable"'),
                   "WAV:PRE?": b"NAN\n"})
    m = halvren.Meter(bridge.address)
    with pytest.raises(halvren.ScpiError) as e:
        m.query("WAV:PRE?")
    assert (e.value.code, e.value.command, [x.code for x in e.value.others]) == (-221, "WAV:PRE?", [-222])
    assert "-221" in str(e.value) and "also queued: -222" in str(e.value)


def test_an_error_dropped_by_a_full_queue_is_not_pinned_on_another(fake):
    bridge = fake({"SYST:ERR?": queue(*['-222,"Invalid parameter"'] * 16), "READ?": b"NAN\n"})
    m = halvren.Meter(bridge.address)
    with pytest.raises(halvren.HalvrenError, match="READ\\? failed with the bridge's error queue full") as e:
        m.query("READ?")
    assert not isinstance(e.value, halvren.ScpiError) and str(e.value).count("-222") == 16
