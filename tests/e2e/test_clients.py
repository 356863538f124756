"""Clients that misbehave: one that never reads, lines at and beyond the limit, binary junk, one
that leaves in the middle of a reply, and a crowd knocking while a session runs or just ended.
None of them may hurt the bridge or the next client."""

import random
import socket
import struct
import threading
import time

import pytest

from harness import (INVALID, NO_ERROR, UNDEFINED, admitted_client, figure, open_fds, stalled_socket,
                     tcp_socket, wait_until)

IDN = "Halvren,HM-200,,1.0.3"
LIMIT = 8192  # the line buffer, line feed included


def test_client_that_never_reads_is_dropped_after_the_write_deadline(make_sim, make_bridge):
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim, "-verbose")
    sim.set("held", 1)
    stalled = stalled_socket(bridge)
    # 200 full captures of 64 KiB each: far more than the socket buffers hold.
    stalled.sendall(b"WAV:DATA?\n" * 200)
    t = time.monotonic()
    rejected = 0
    later = None
    while later is None and time.monotonic() - t < 30:
        c = bridge.connect()
        try:
            if c.query("*IDN?") == IDN:
                later = c
                break
        except (EOFError, ConnectionError):
            assert c.buf == b""
            rejected += 1  # the stalled session still holds the slot
        c.close()
        time.sleep(0.05)
    took = time.monotonic() - t
    assert later, "no client admitted within 30 s"
    # Dropped with a reset: the bridge holds no socket in FIN-WAIT behind the replies it could not
    # send, and the client's next read after what it had received says so.
    held = tcp_socket(bridge.port, stalled.getsockname()[1])
    assert held is None or held.state not in ("FIN_WAIT1", "FIN_WAIT2"), held.state
    with pytest.raises(ConnectionResetError):
        while stalled.recv(65536):
            pass
    stalled.close()
    # The session blocks once the buffers are full, then the 5 s deadline runs out.
    assert took >= 5.0, "dropped after %.2f s, before the write deadline" % took
    bridge.wait_stderr("client disconnected: ")
    assert bridge.stderr().count("client disconnected: ") == 1
    assert len(later.query_block("WAV:DATA?")) == 65536
    assert later.query("SYST:ERR?") == NO_ERROR
    later.close()
    assert bridge.interrupt()[0] == 0
    figure("never-reading client", "dropped after %.1f s; %d connections rejected meanwhile" % (took, rejected))


def _pad(head, size):
    """head followed by blanks up to size bytes."""
    return head + b" " * (size - len(head))


@pytest.mark.parametrize("data, replies, ends", [
    (_pad(b"*IDN?", LIMIT - 1) + b"\n", 1, False),
    (_pad(b"*IDN?", LIMIT) + b"\n", 0, True),
    (_pad(b"*IDN?", LIMIT - 2) + b"\r\n", 1, False),   # the CR counts: it is dropped only after
    (_pad(b"*IDN?", LIMIT - 1) + b"\r\n", 0, True),
    (b"*IDN?\n" + _pad(b"*IDN?", LIMIT - 1) + b"\n" + b"*IDN?\n", 3, False),
    (b"*IDN?\n" + _pad(b"*IDN?", LIMIT) + b"\n" + b"*IDN?\n", 1, True),
    (_pad(b"*IDN?", LIMIT - 1), 1, False),              # last line without LF, then end of input
    (_pad(b"*IDN?", LIMIT), 0, False),                  # ... and too long to be a line
], ids=["8191+LF", "8192+LF", "8190+CRLF", "8191+CRLF", "after a line", "too long after a line",
        "8191 at EOF", "8192 at EOF"])
def test_line_limit(bridge, clients, data, replies, ends):
    c = clients(bridge)
    # In pieces, so the line builds up over many reads.
    for i in range(0, len(data), 700):
        c.send_raw(data[i:i + 700])
        time.sleep(0.001)
    if not data.endswith(b"\n"):
        c.sock.shutdown(socket.SHUT_WR)
        ends = True  # with the input
    if ends:
        assert c.at_eof(timeout=5)
        assert c.buf == (IDN + "\n").encode() * replies
    else:
        assert [c.read_line() for _ in range(replies)] == [IDN] * replies
        assert c.query("*IDN?") == IDN  # the session still runs
    c.close()
    later = admitted_client(bridge)
    assert later, "the next client was not admitted"
    later.close()


@pytest.mark.parametrize("line, reply, queued", [
    (b"\x00", None, UNDEFINED),
    (b"\x00\x01\x02?", "NAN", UNDEFINED),
    (b"*IDN?\x00", None, UNDEFINED),
    (b"*IDN\x00?", "NAN", UNDEFINED),
    (b"\xff\xfe\xfd", None, UNDEFINED),                 # not UTF-8
    (b"\xc3\xa9?", "NAN", UNDEFINED),
    (b"WAV:\x80DATA?", "NAN", UNDEFINED),
    (b"SYST:MODE \x00\xff", None, INVALID),
    (b"TRIG:POS \xc3\x28", None, INVALID),
    (b"WAV:SOUR \x00", None, INVALID),
    (b"WAV:POIN 1\x002", None, INVALID),
    (b"WAV:ENV? \xff", "NAN", INVALID),
])
def test_binary_junk(make_sim, make_bridge, line, reply, queued):
    sim = make_sim(mode="scope")
    c = make_bridge(sim).connect()
    c.send(line)
    if reply is not None:
        assert c.read_line() == reply
    assert c.query("SYST:ERR?") == queued
    assert c.query("SYST:ERR?") == NO_ERROR
    assert c.query("TRIG:POS?") == "50"
    c.close()


def test_random_junk_keeps_the_session(make_sim, make_bridge):
    sim = make_sim(mode="scope")
    c = make_bridge(sim).connect()
    rng = random.Random(9)
    junk = bytes(rng.randrange(256) for _ in range(1 << 16))
    c.send_raw(junk + b"\n*IDN?\n")
    lines = []
    while True:
        line = c.read_line()
        if line == IDN:
            break
        lines.append(line)
    # Only failed queries answer; nothing the junk holds reaches a handler that does anything.
    assert set(lines) <= {"NAN"}
    assert c.query("TRIG:POS?") == "50"
    c.close()
    figure("random junk", "%d bytes, %d NAN replies, session alive" % (len(junk), len(lines)))


@pytest.mark.parametrize("commands, keep, reset", [
    (b"WAV:FRAM?\n", 1000, False),
    (b"WAV:FRAM?\n", 1000, True),
    (b"WAV:DATA?\n" * 50, 70000, False),
    (b"WAV:DATA?\n" * 50, 70000, True),
], ids=["frame, close", "frame, reset", "pipeline, close", "pipeline, reset"])
def test_client_leaves_in_the_middle_of_a_reply(make_sim, make_bridge, commands, keep, reset):
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim)
    sim.set("held", 1)
    c = bridge.connect()
    c.send_raw(commands)
    c.read_exact(keep)
    if reset:
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
    later = admitted_client(bridge)
    assert later, "the next client was not admitted"
    head, chan1, chan2, data = later.query_block("WAV:FRAM?").split(b"\n", 3)
    assert head == ("%s,2" % sim.get("capture.sequence")).encode()
    assert chan1.startswith(b"CHAN1,") and chan2.startswith(b"CHAN2,") and len(data) == 2 * 65536
    assert later.query("SYST:ERR?") == NO_ERROR
    later.close()
    assert bridge.interrupt() == (0, "", "")


def _knock(address, crowd, send, results, release):
    """One of a crowd: connects, optionally asks *IDN?, and records what came back before EOF.
    An admitted client holds its connection until release is set, so that it stays the only one."""
    got = b""
    outcome = "eof"
    try:
        crowd.wait(timeout=20)
        s = socket.create_connection(address, timeout=20)
    except threading.BrokenBarrierError:
        results.append(("never started", b""))
        return
    except OSError as e:
        results.append(("connect failed: %s" % e, b""))
        return
    try:
        if send:
            try:
                s.sendall(b"*IDN?\n")
            except OSError:
                pass  # already closed by the bridge
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
            if got.endswith(b"\n"):
                outcome = "answered"
                release.wait(30)
                break
    except ConnectionResetError:
        pass
    except socket.timeout:
        outcome = "timed out"
    finally:
        results.append((outcome, got))
        s.close()


def _crowd(bridge, n, send):
    results = []
    crowd = threading.Barrier(n)
    release = threading.Event()
    threads = [threading.Thread(target=_knock, args=(bridge.address, crowd, send, results, release), daemon=True)
               for _ in range(n)]
    for t in threads:
        t.start()
    return threads, results, release


def _settle(threads, results, release, n, timeout=30):
    deadline = time.monotonic() + timeout
    # Everyone but a possibly admitted one finishes on its own; then the admitted one is let go.
    while time.monotonic() < deadline and len(results) < n and sum(t.is_alive() for t in threads) > 1:
        time.sleep(0.02)
    release.set()
    for t in threads:
        t.join(max(0.1, deadline - time.monotonic()))
    assert len(results) == n, "%d of %d attempts unfinished" % (n - len(results), n)


def test_crowd_while_a_session_runs_and_right_after(bridge, clients):
    n = 200
    active = clients(bridge)
    assert active.query("*IDN?") == IDN
    threads, results, release = _crowd(bridge, n, send=False)
    answered = 0
    deadline = time.monotonic() + 30
    while any(t.is_alive() for t in threads) and time.monotonic() < deadline:
        assert active.query("*IDN?") == IDN  # the session keeps answering throughout
        answered += 1
    _settle(threads, results, release, n)
    assert results == [("eof", b"")] * n
    assert active.query("SYST:ERR?") == NO_ERROR

    active.close()
    # The old session has freed the slot once its connection is gone: the listener is the
    # bridge's only socket again.
    assert wait_until(lambda: sum(1 for l in open_fds(bridge.proc.pid).values()
                                  if l.startswith("socket:")) == 1)
    threads, results, release = _crowd(bridge, n, send=True)
    _settle(threads, results, release, n)
    admitted = [r for r in results if r[0] == "answered"]
    assert admitted == [("answered", (IDN + "\n").encode())]
    assert [r for r in results if r[0] != "answered"] == [("eof", b"")] * (n - 1)
    later = admitted_client(bridge)
    assert later, "no client admitted after the crowd"
    later.close()
    assert bridge.interrupt() == (0, "", "")
    figure("connection crowds", "2 x %d attempts: none admitted beside the session, then exactly one; "
           "%d queries answered by the session meanwhile" % (n, answered))
