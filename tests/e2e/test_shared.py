"""Several clients on one meter (-clients N): a session each, every command whole on the link,
turns in arrival order, the place of a client that vanished freed, connection N + 1 closed without
a byte, the sequence lock, and many clients hammering one bridge at once."""

import socket
import struct
import threading
import time

import pytest

import pyclient
from harness import (NO_ERROR, OP_CAPTURE_INFO, OP_CAPTURE_READ, OP_SET_TRIGGER, OP_VIEW,
                     TRANSPORT, UNDEFINED, INVALID, admitted_client, figure, wait_until)

IDN = "Halvren,HM-200,,1.0.3"
PROTECTED = '-203,"Command protected"'


def run_all(bodies, timeout=120):
    """Runs each body on a thread of its own; returns the exceptions they raised (None for none)."""
    errors = [None] * len(bodies)

    def run(i):
        try:
            bodies[i]()
        except BaseException as e:  # reported by the caller
            errors[i] = e

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(len(bodies))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
        assert not t.is_alive(), "a client is stuck (deadlock?)"
    return errors


def opcode(frame):
    return frame[3]


def commands_whole(log, capture_size):
    """Checks the simulator's request log: every full capture (info, then blocks from offset 0 to
    capture_size) runs without another request inside it, and every trigger change directly
    follows the view it was made from. Returns how many captures it saw."""
    captures = 0
    i = 0
    while i < len(log):
        op = opcode(log[i])
        if op == OP_SET_TRIGGER:
            assert i > 0 and opcode(log[i - 1]) == OP_VIEW, "trigger change at %d not after its view" % i
        if op == OP_CAPTURE_INFO:
            j = i + 1
            expected = 0
            first = None
            while j < len(log) and opcode(log[j]) == OP_CAPTURE_READ:
                offset, count = struct.unpack_from("<IH", log[j], 6)
                if offset == 0 and expected == first:
                    expected = 0  # the first block asked again: the record was not ready
                assert offset == expected, "capture block at %d: offset %d, wanted %d" % (j, offset, expected)
                expected += count
                if offset == 0:
                    first = count
                j += 1
            assert expected == capture_size, "capture from %d cut at %d by %r" % (i, expected, log[j:j + 1])
            captures += 1
            i = j
            continue
        i += 1
    return captures


def test_three_clients_interleave_each_with_its_own_session(make_sim, make_bridge):
    sim = make_sim(mode="scope")
    sim.set("held", 1)  # RAW waveform queries transfer the full capture
    capture_size = len(sim.capture())
    bridge = make_bridge(sim, "-clients", "3")
    clients = [bridge.connect() for _ in range(3)]
    assert all(c.query("*IDN?") == IDN for c in clients)
    sim.clear_log()
    rounds = 12

    def body(k, c):
        first, last = 100 * k + 1, 100 * k + 50 + k
        c.send("WAV:STAR %d;STOP %d" % (first, last))
        for r in range(rounds):
            # The same setting from everyone, so every reply is known whatever the order.
            c.send("TRIG:SWE NORM;:TRIG:EDGE:SLOP POS")
            assert c.query("TRIG:SWE?;:TRIG:EDGE:SLOP?;*IDN?") == "NORM"
            assert c.read_line() == "POS"
            assert c.read_line() == IDN
            assert c.query("WAV:STAR?;STOP?") == str(first)
            assert c.read_line() == str(last)
            data = c.query_block("WAV:DATA?")
            assert len(data) == last - first + 1
            # Errors of its own: client k queues k + 1 of them each round.
            c.send(";".join(["BOGUS%d" % k] * k + ["WAV:SOUR CHAN9"]))
        queued = ([UNDEFINED] * k + [INVALID]) * rounds
        want = queued[:16] + [NO_ERROR]  # the queue holds the oldest 16
        assert [c.query("SYST:ERR?") for _ in want] == want

    errors = run_all([lambda k=k, c=c: body(k, c) for k, c in enumerate(clients)])
    assert errors == [None] * 3, errors
    captures = commands_whole(sim.log(), capture_size)
    assert captures == 3 * rounds
    assert bridge.stderr() == ""
    # An interrupt ends the three sessions and the bridge.
    status, _, _ = bridge.interrupt()
    assert status == 0
    assert all(c.at_eof() for c in clients)


def test_connection_over_the_limit_is_closed_without_a_byte_and_a_place_freed_is_reused(make_sim, make_bridge):
    bridge = make_bridge(make_sim(), "-clients", "3")
    clients = [bridge.connect() for _ in range(3)]
    assert all(c.query("*IDN?") == IDN for c in clients)
    extra = bridge.connect()
    assert extra.at_eof()
    assert extra.buf == b""
    assert all(c.query("*IDN?") == IDN for c in clients)  # the three go on
    clients[1].close()
    again = admitted_client(bridge)
    assert again is not None, "the freed place was not given to a new client"
    assert again.query("SYST:ERR?") == NO_ERROR  # a new session: nothing of the old one
    for c in (clients[0], clients[2], again):
        c.close()


def test_a_client_that_vanishes_mid_command_frees_its_place_and_blocks_nobody(make_sim, make_bridge):
    sim = make_sim(mode="scope", baud=115200)  # a full capture takes seconds at this pace
    sim.set("held", 1)
    bridge = make_bridge(sim, "-clients", "2")
    gone = bridge.connect()
    other = bridge.connect(timeout=30)
    assert other.query("*IDN?") == IDN
    gone.send("WAV:DATA?;WAV:DATA?;WAV:DATA?")
    assert wait_until(lambda: any(opcode(f) == OP_CAPTURE_READ for f in sim.log()))
    # A reset, not a close: the bridge learns of it only through its checks.
    gone.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    gone.close()
    t = time.monotonic()
    assert other.query("TIM:SCAL?")  # waits at most for the capture under way
    took = time.monotonic() - t
    assert took < 20, "the other client waited %.1f s" % took
    third = admitted_client(bridge)
    assert third is not None, "the vanished client's place was not freed"
    assert third.query("SYST:MODE?") == "SCOP"
    figure("meter query behind a vanished client's capture", "%.2f s" % took)
    other.close()
    third.close()


def test_queries_that_need_no_meter_and_waits_do_not_hold_the_others(make_sim, make_bridge):
    sim = make_sim(mode="scope", baud=115200, single_delay=3000)
    sim.set("held", 1)
    bridge = make_bridge(sim, "-clients", "2")
    a, b = bridge.connect(timeout=30), bridge.connect()
    b.send("WAV:MODE NORM;SNAP")  # a preview kept in b's session
    assert b.query("*IDN?") == IDN
    # A paced full capture on a: b's queries that need no meter answer meanwhile.
    a.send("WAV:DATA?")
    assert wait_until(lambda: any(opcode(f) == OP_CAPTURE_READ for f in sim.log()))
    t = time.monotonic()
    assert b.query("*IDN?;SYST:ERR?;:WAV:STAR?") == IDN
    assert b.read_line() == NO_ERROR
    assert b.read_line() == "1"
    idn = time.monotonic() - t
    t = time.monotonic()
    assert len(b.query_block("WAV:DATA?")) > 0  # read from the kept preview
    kept = time.monotonic() - t
    assert kept < 1.0, "a read of the kept capture waited %.2f s behind the capture" % kept
    assert idn < 1.0, "*IDN? waited %.2f s behind the capture" % idn
    assert len(a.read_block()) > 0
    # A single acquisition waited for on a: its polls leave room for b's meter queries.
    a.send("SYST:MODE SCOP;STOP;SING;*OPC?")
    time.sleep(0.3)
    t = time.monotonic()
    assert b.query("TIM:SCAL?")
    between = time.monotonic() - t
    assert a.read_line() == "1"
    waited = time.monotonic() - t
    assert between < 1.5, "a meter query waited %.2f s behind a waiting *OPC?" % between
    assert waited > between
    figure("*IDN? during a paced full capture", "%.1f ms" % (idn * 1000))
    figure("meter query during another client's *OPC? wait", "%.0f ms" % (between * 1000))
    a.close()
    b.close()


def test_an_interrupt_ends_every_session_also_one_waiting_for_the_link(make_sim, make_bridge):
    sim = make_sim(mode="scope", baud=115200)  # the capture alone would take about 12 s
    sim.set("held", 1)
    bridge = make_bridge(sim, "-clients", "3")
    a, b, idle = bridge.connect(), bridge.connect(), bridge.connect()
    assert idle.query("*IDN?") == IDN
    a.send("WAV:DATA?")
    assert wait_until(lambda: any(opcode(f) == OP_CAPTURE_READ for f in sim.log()))
    b.send("TIM:SCAL?")  # waits for a's capture
    time.sleep(0.2)
    t = time.monotonic()
    status, _, err = bridge.interrupt()
    took = time.monotonic() - t
    assert status == 0 and "client disconnected" not in err
    assert took < 5, "the bridge took %.1f s to stop" % took
    assert all(c.at_eof() for c in (a, b, idle))


def test_the_link_failure_is_seen_by_every_session(make_sim, make_bridge):
    sim = make_sim()
    bridge = make_bridge(sim, "-clients", "2")
    a, b = bridge.connect(), bridge.connect()
    assert a.query("SYST:MODE?") == "DMM"
    sim.fault("silent")
    assert a.query("SYST:MODE?") == "NAN"  # the time-out
    t = time.monotonic()
    assert b.query("SYST:MODE?") == "NAN"
    assert time.monotonic() - t < 1.0  # the sticky failure: at once
    assert a.query("SYST:ERR?") == TRANSPORT
    assert b.query("SYST:ERR?") == TRANSPORT
    assert b.query("*IDN?") == IDN
    a.close()
    b.close()


# Commands that change the meter, each refused with -203 while another client holds the lock.
CHANGES = ["SYST:MODE DMM", "CONF:VOLT:DC", "SYST:DMM:HOLD 1", "TIM:SCAL 0.001", "TRIG:SWE NORM",
           "TRIG:POS 10", "TRIG:EDGE:LEV 0.5", "TRIG:EDGE:SLOP NEG", "TRIG:EDGE:SOUR CHAN2", "RUN",
           "STOP", "SING", "TFOR", "MEAS:VOLT:DC?"]
CHANGE_OPS = {5, 8, 9, 10, 11, 12}


def test_the_sequence_lock(make_sim, make_bridge):
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim, "-clients", "2")
    a, b = bridge.connect(), bridge.connect()
    assert a.query("SYST:LOCK:OWN?") == "0"
    assert a.query("SYST:LOCK:REQ?") == "1"
    assert a.query("SYST:LOCK:REQ?") == "1"  # its own again
    assert b.query("SYST:LOCK:REQ?") == "0"
    assert (a.query("SYST:LOCK:OWN?"), b.query("SYST:LOCK:OWN?")) == ("1", "0")
    sim.clear_log()
    for change in CHANGES:
        b.send(change)
        if change.endswith("?"):
            assert b.read_line() == "NAN"
        assert b.query("SYST:ERR?") == PROTECTED, change
    assert not [f for f in sim.log() if opcode(f) in CHANGE_OPS], "a refused change reached the meter"
    # Queries go on, and the owner changes what it likes.
    assert b.query("TRIG:SWE?;:SYST:MODE?") == "AUTO"
    assert b.read_line() == "SCOP"
    a.send("TRIG:SWE NORM")
    assert a.query("SYST:ERR?") == NO_ERROR
    assert b.query("TRIG:SWE?") == "NORM"
    b.send("SYST:LOCK:REL")  # not b's to release
    assert a.query("SYST:LOCK:OWN?") == "1"
    a.send("SYST:LOCK:REL")
    assert a.query("SYST:LOCK:OWN?") == "0"
    b.send("TRIG:SWE AUTO")
    assert b.query("SYST:ERR?") == NO_ERROR
    # A lock ends with its session.
    assert b.query("SYST:LOCK:REQ?") == "1"
    b.close()
    assert wait_until(lambda: a.query("SYST:LOCK:REQ?") == "1")
    assert a.query("SYST:ERR?") == NO_ERROR
    a.close()


def test_one_client_has_no_lock(client):
    for header in ("SYST:LOCK:REQ?", "SYST:LOCK:OWN?"):
        assert client.query(header) == "NAN"
    client.send("SYST:LOCK:REL")
    assert [client.query("SYST:ERR?") for _ in range(4)] == [UNDEFINED] * 3 + [NO_ERROR]


def test_meter_lock_in_python(make_sim, make_bridge, bridge):
    halvren = pytest.importorskip("halvren")
    shared = make_bridge(make_sim(mode="scope"), "-clients", "2")
    with halvren.Meter(pyclient.address(shared)) as a, halvren.Meter(pyclient.address(shared)) as b:
        with a.lock() as locked:
            assert locked is a
            with pytest.raises(halvren.Locked, match="another client holds it"):
                with b.lock(wait=0.2):
                    pass
            b.write("TRIG:SWE NORM")
            assert [e.code for e in b.errors()] == [-203]
        with b.lock():  # released at the end of a's block
            b.write("TRIG:SWE NORM")
            assert b.errors() == []
    with halvren.Meter(pyclient.address(bridge)) as single:
        with pytest.raises(halvren.Locked, match="serves one client at a time"):
            with single.lock():
                pass
        assert single.errors() == []


def test_sixteen_clients_at_once_get_only_their_own_replies(make_sim, make_bridge):
    """16 clients x 2,000 commands against the unpaced simulator: every reply right. Sized to
    take seconds in a normal build; CI runs it under ThreadSanitizer too."""
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim, "-clients", "16")
    lines = 250  # 8 commands each: 2,000 commands per client
    clients = [bridge.connect() for _ in range(16)]
    wrong = [0] * 16

    def body(k, c):
        for n in range(lines):
            start = 1 + k * 1000 + n
            c.send("WAV:STAR %d;STAR?;:SYST:MODE?;*IDN?;X%d;:SYST:ERR?;ERR?;:TRIG:SWE?" % (start, k))
            want = [str(start), "SCOP", IDN, UNDEFINED, NO_ERROR, "AUTO"]
            got = [c.read_line() for _ in want]
            wrong[k] += sum(g != w for g, w in zip(got, want))

    t = time.monotonic()
    errors = run_all([lambda k=k, c=c: body(k, c) for k, c in enumerate(clients)], timeout=300)
    took = time.monotonic() - t
    assert errors == [None] * 16, errors
    assert wrong == [0] * 16
    figure("16 clients x 2,000 commands", "%.1f s, 0 wrong replies" % took)
    assert bridge.interrupt()[0] == 0


def test_view_log_and_a_script_side_by_side_on_the_paced_link(make_sim, make_bridge, tmp_path):
    np = pytest.importorskip("numpy")
    image = pytest.importorskip("matplotlib.image")
    halvren = pytest.importorskip("halvren")
    import csv
    import datetime
    import subprocess
    sim = make_sim(mode="scope", baud=115200)
    bridge = make_bridge(sim, "-clients", "3")
    picture, table = tmp_path / "view.png", tmp_path / "log.csv"
    started = datetime.datetime.now(datetime.timezone.utc)
    view = subprocess.Popen([pyclient.path("halvren-view"), "--address", pyclient.address(bridge),
                             "--frames", "15", "--output", str(picture)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    log = subprocess.Popen([pyclient.path("halvren-log"), "--address", pyclient.address(bridge),
                            "--measure", "frequency", "--source", "2", "--interval", "0",
                            "--duration", "4", "--output", str(table)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    readings = []
    view_ended = None
    try:
        with halvren.Meter(pyclient.address(bridge)) as script:
            while view.poll() is None or log.poll() is None:
                readings.append(script.timebase)
                if view_ended is None and view.poll() is not None:
                    view_ended = datetime.datetime.now(datetime.timezone.utc)
        view_out, view_err = view.communicate(timeout=60)
        _, log_err = log.communicate(timeout=60)
    finally:
        view.kill()
        log.kill()
    ended = datetime.datetime.now(datetime.timezone.utc)
    assert view.returncode == 0, view_err
    assert log.returncode == 0, log_err
    assert "wrote %s: 15 updates in " % picture in view_out
    rgb = image.imread(str(picture))[..., :3]
    for colour in ((1.0, 0.498, 0.055), (0.122, 0.467, 0.706)):  # both traces
        assert int(np.count_nonzero(np.all(np.abs(rgb - np.array(colour)) < 0.08, axis=-1))) >= 500
    rows = list(csv.reader(table.open()))[1:]
    assert len(rows) >= 3
    assert all(r[1] == "CHAN2:frequency" and float(r[2]) == pytest.approx(500, rel=0.02) for r in rows), rows
    stamps = [datetime.datetime.fromisoformat(r[0]) for r in rows]
    assert all(started < s < ended for s in stamps)
    assert view_ended is None or stamps[1] < view_ended  # the log went on while the view updated
    assert readings and all(r == readings[0] for r in readings)
    figure("side by side on the paced link", "15 view updates, %d log rows, %d script queries"
           % (len(rows), len(readings)))
