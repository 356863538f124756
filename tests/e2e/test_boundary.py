"""The process boundary: closed standard streams, a standard error nobody reads, clients that
vanish, replies at close, and client bytes in the log."""

import os
import re
import resource
import select
import signal
import socket
import struct
import subprocess
import time

import pytest

import harness
from harness import NO_ERROR, UNDEFINED, wait_until

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def _closing(*fds):
    def close():
        for fd in fds:
            os.close(fd)
    return close


def _ready_port(proc):
    """Reads the bridge's stdout up to the ready line; returns the port."""
    deadline = time.monotonic() + harness.START_TIMEOUT
    line = b""
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        m = harness.READY.match(line.decode().rstrip("\n"))
        if m:
            return int(m.group(2))
        if not line:
            break
    raise harness.HarnessError("bridge did not get ready: %r" % line)


@pytest.fixture
def raw_bridges():
    """Bridges started by hand (odd standard streams); killed after the test."""
    started = []

    def start(sim, *extra, **popen):
        argv = [harness.SCPI, "-port", sim.device, "-listen", "127.0.0.1:0"] + list(extra)
        popen.setdefault("stdin", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, **popen)
        started.append(proc)
        return proc, _ready_port(proc)

    yield start
    for p in started:
        harness._kill(p, timeout=2)


@pytest.mark.parametrize("closed", [(2,), (0, 2)])
def test_closed_standard_streams_never_reach_the_meter(sim, raw_bridges, closed):
    # With fd 2 closed the port would become fd 2 and every log line a request to the meter:
    # this line's text carries a real opSetMode [2] frame.
    proc, port = raw_bridges(sim, "-verbose", stderr=subprocess.DEVNULL if 2 not in closed else None,
                             preexec_fn=_closing(*closed))
    fds = harness.open_fds(proc.pid)
    for fd in closed:
        assert fds[fd] == "/dev/null"
    c = harness.Client("127.0.0.1", port)
    try:
        assert c.query(b"SYST:ERR?;XHV\x01\x05\x01\x00\x02") == NO_ERROR
        assert c.query("*OPC?") == "1"
        assert sim.get("mode") == "dmm"
        assert c.query("MEAS:VOLT:DC?") != "NAN"
        assert c.query("SYST:ERR?") == UNDEFINED
    finally:
        c.close()


def test_simulator_with_closed_standard_error():
    proc = subprocess.Popen([harness.SIM], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            preexec_fn=_closing(2))
    try:
        assert proc.stdout.readline().startswith(b"/dev/pts/")
        assert harness.open_fds(proc.pid)[2] == "/dev/null"
    finally:
        proc.stdin.close()
        harness._kill(proc, timeout=2)


def _flood_log(c):
    """200 KB of log, far more than a pipe holds, from lines well inside their log share."""
    line = ";".join(["*CLS"] * 1000)
    for _ in range(8):
        c.send(line)


def test_undrained_standard_error_holds_nobody(sim, raw_bridges):
    proc, port = raw_bridges(sim, "-verbose", stderr=subprocess.PIPE)
    c = harness.Client("127.0.0.1", port)
    _flood_log(c)
    started = time.monotonic()
    assert c.query("*IDN?").startswith("Halvren,")
    assert time.monotonic() - started < 3
    # Drained again: the first line that gets through counts what was dropped. Until the reader
    # has made room, lines are still dropped, so ask until one gets through.
    err = harness._ByteCollector(proc.stderr)
    counted = re.compile(r"^%s\*IDN\? ? \[(\d+) log lines dropped before this one\]$" % STAMP, re.M)
    assert wait_until(lambda: c.query("*IDN?") and counted.search(err.text()), interval=0.05)
    assert int(counted.search(err.text()).group(1)) > 0
    c.close()


def _read_available(fd):
    data = bytearray()
    while True:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return bytes(data)
        if not chunk:
            return bytes(data)
        data += chunk


def test_a_log_line_longer_than_the_room_left_holds_nobody(sim, raw_bridges):
    r, w = os.pipe()
    try:
        proc, port = raw_bridges(sim, "-verbose", stderr=w)
        # A description of the pipe of our own, so that the bridge's stays blocking.
        filler = os.open("/proc/self/fd/%d" % w, os.O_WRONLY | os.O_NONBLOCK)
    finally:
        os.close(w)
    os.set_blocking(r, False)
    page = 4096
    try:
        with pytest.raises(BlockingIOError):
            for _ in range(1024):
                os.write(filler, b"#" * page)
    finally:
        os.close(filler)
    # Full; now one page of room, far less than the line needs.
    assert len(os.read(r, page)) == page
    text = "*CLS " + "\u00e9" * 2100 + "\x01" * 1500
    logged = "*CLS " + "\u00e9" * 2100 + "\\x01" * 1500
    assert len(logged.encode()) > 10000
    c = harness.Client("127.0.0.1", port)
    try:
        started = time.monotonic()
        c.send(text)
        assert c.query("*OPC?") == "1"
        held = time.monotonic() - started
        harness.figure("session held by a log line into a full pipe (s)", "%.3f" % held)
        assert held < 2, "the line waits 100 ms at most, the next one not at all"

        got = _read_available(r)
        assert got[:15 * page] == b"#" * (15 * page)
        piece = got[15 * page:]
        # The freed page, short of the character a page would split: no broken UTF-8.
        assert len(piece) == page - 1
        assert re.fullmatch(STAMP, piece[:20].decode())
        assert logged.encode().startswith(piece[20:])
        piece.decode("utf-8")
        assert c.query("*OPC?") == "1"
        deadline = time.monotonic() + harness.IO_TIMEOUT
        while not got.endswith(b"before this one]\n") and time.monotonic() < deadline:
            select.select([r], [], [], max(0, deadline - time.monotonic()))
            got += _read_available(r)
        after = got[15 * page + len(piece):].decode()
        # The next line that gets through starts a line of its own and counts the two dropped.
        assert re.fullmatch(r"\n%s\*OPC\?  \[2 log lines dropped before this one\]\n" % STAMP, after)
    finally:
        c.close()
        os.close(r)


# The process's own descriptors hidden in /proc, where the log looks for its own handle; the rest
# of /proc stays, as sanitizer runtimes read /proc/self/maps. exec keeps the pid the mount names.
NO_PROC = ["unshare", "-rm", "sh", "-c", 'mount -t tmpfs none /proc/$$/fd && exec "$@"', "sh"]


@pytest.mark.parametrize("stream", ["terminal", "pipe"])
def test_without_proc_a_full_standard_error_holds_nobody(sim, stream):
    # The log's own non-blocking description of standard error comes from /proc/self/fd; here
    # there is none, so a terminal must be opened by its name, and a pipe written only where it
    # has room.
    probe = subprocess.run(NO_PROC + ["/usr/bin/test", "!", "-e", "/proc/self/fd/0"],
                           capture_output=True, timeout=harness.START_TIMEOUT)
    if probe.returncode != 0:
        pytest.skip("no mount namespace with /proc hidden here: %s" % probe.stderr.decode().strip())
    if stream == "terminal":
        reader, writer = os.openpty()
        filler = os.open(os.ttyname(writer), os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
    else:
        reader, writer = os.pipe()
        filler = os.open("/proc/self/fd/%d" % writer, os.O_WRONLY | os.O_NONBLOCK)
    os.set_blocking(reader, False)
    proc = subprocess.Popen(NO_PROC + [harness.SCPI, "-port", sim.device, "-listen", "127.0.0.1:0",
                                       "-verbose"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=writer)
    os.close(writer)
    c = None
    try:
        c = harness.Client("127.0.0.1", _ready_port(proc))
        assert c.query("*OPC?") == "1"
        # Full; then, on the terminal, room for a few bytes, which it reports as room to write.
        with pytest.raises(BlockingIOError):
            for _ in range(1024):
                os.write(filler, b"#" * 4096)
        if stream == "terminal":
            freed = 0
            deadline = time.monotonic() + harness.IO_TIMEOUT
            while freed < 100 and time.monotonic() < deadline:
                select.select([reader], [], [], 0.1)
                try:
                    freed += len(os.read(reader, 100 - freed))
                except BlockingIOError:
                    pass
            assert freed == 100
        for _ in range(5):
            started = time.monotonic()
            c.send("*CLS " + "x" * 8000)
            assert c.query("*IDN?").startswith("Halvren,")
            assert time.monotonic() - started < 3, "the session waited for standard error"
        proc.send_signal(signal.SIGINT)
        assert proc.wait(5) == 0
    finally:
        if c:
            c.close()
        harness._kill(proc, timeout=2)
        os.close(filler)
        os.close(reader)


def test_interrupt_ends_a_session_stuck_on_standard_error(sim, raw_bridges):
    proc, port = raw_bridges(sim, "-verbose", stderr=subprocess.PIPE)
    c = harness.Client("127.0.0.1", port)
    _flood_log(c)
    c.send("*OPC?")
    c.read_line()
    started = time.monotonic()
    proc.send_signal(2)
    assert proc.wait(5) == 0
    harness.figure("SIGINT exit with stderr stuck (s)", "%.3f" % (time.monotonic() - started))
    assert time.monotonic() - started < 1
    c.close()


# A model of 1000 bytes makes each *IDN? reply 1 KB: 6 lines of commands ask for 8 MB, twice what
# the loopback send buffer grows to, so the session must end up blocked in a reply write.
LONG_MODEL = "M" * 1000
IDN_COMMANDS = 1365  # "*IDN?;" * 1365 fills a line


def _blocked_in_a_write(bridge, s, commands):
    """Waits until the replies stop coming with commands still unanswered: the session is then
    blocked writing a reply. Returns the bytes written so far."""
    reply = len("Halvren,%s,,1.0.3\n" % LONG_MODEL)
    here = s.getsockname()[1]

    def written():
        ours, theirs = harness.tcp_socket(here, bridge.port), harness.tcp_socket(bridge.port, here)
        return ours.rx_queue + theirs.tx_queue if ours and theirs else None

    total = harness.steady(written)
    assert total, "the replies never stopped growing"
    assert total < commands * reply, "every reply was written: nothing left to block on"
    return total


def test_interrupt_while_writing_logs_no_disconnect(make_sim, make_bridge):
    sim = make_sim(identify="Halvren %s 1.0.3" % LONG_MODEL)
    bridge = make_bridge(sim, "-verbose")
    s = harness.stalled_socket(bridge)
    s.sendall((b"*IDN?;" * IDN_COMMANDS + b"\n") * 6)
    written = _blocked_in_a_write(bridge, s, 6 * IDN_COMMANDS)
    harness.figure("replies written before the session blocked (bytes)", written)
    started = time.monotonic()
    status, _, err = bridge.interrupt()
    assert status == 0
    assert time.monotonic() - started < 1
    assert "client disconnected" not in err
    s.close()


def _reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


# (first command, simulator, setting, what the log shows once the session is busy with them)
@pytest.mark.parametrize("queued, options, key, value, busy", [
    ("SING", {"mode": "scope"}, "state", "2", r"\*WAI"),             # never completes
    ("CONF:VOLT:AC", {"mode": "dmm"}, "dmm.status", "1", r"\*WAI"),  # a record that never comes
    # a full capture of 11.7 s, the waits queued behind it
    ("WAV:DATA?", {"mode": "scope", "baud": 115200}, "held", "1", r"WAV:DATA\?"),
])
def test_reset_client_frees_the_slot_at_once(make_sim, make_bridge, queued, options, key, value,
                                             busy):
    # Every queued *WAI would wait its 5 s: 200 of them keep the only slot for 1000 s.
    sim = make_sim(**options)
    sim.set(key, value)
    bridge = make_bridge(sim, "-verbose")
    c = bridge.connect()
    c.send(queued)
    c.send(";".join(["*WAI"] * 100))
    c.send(";".join(["*WAI"] * 100))
    bridge.wait_stderr(r"^%s%s $" % (STAMP, busy))  # logged as its work begins
    _reset(c.sock)
    started = time.monotonic()
    assert harness.admitted_client(bridge, timeout=4) is not None
    assert time.monotonic() - started < 3
    bridge.wait_stderr(r"^%sclient disconnected: read tcp: Connection reset by peer$" % STAMP)
    # The reset came while waits were still queued.
    assert bridge.stderr().count("*WAI \n") < 200


def test_closed_client_keeps_the_slot_until_its_commands_ran(make_sim, make_bridge):
    # A normal close cannot be told from a half-close, so the queued commands still run.
    sim = make_sim(mode="scope", single_delay=1500)
    bridge = make_bridge(sim, "-verbose")
    c = bridge.connect()
    c.send("SING;*WAI;*OPC?")
    bridge.wait_stderr(r"^%s\*WAI $" % STAMP)
    c.close()
    newcomer = bridge.connect()
    assert newcomer.at_eof() and newcomer.buf == b""  # the slot is still taken
    bridge.wait_stderr(r"^%s\*OPC\? $" % STAMP)  # the wait ended and the next command ran
    assert harness.admitted_client(bridge) is not None
    newcomer.close()


def test_half_closed_client_still_gets_its_replies(sim, make_bridge):
    bridge = make_bridge(sim)
    c = bridge.connect()
    c.send_raw(b"*IDN?\n*OPC?;SYST:ERR?")
    c.sock.shutdown(socket.SHUT_WR)
    assert c.read_line().startswith("Halvren,")
    assert c.read_line() == "1"
    assert c.read_line() == NO_ERROR
    assert c.at_eof()


def test_replies_before_an_over_long_line_all_arrive(make_sim, make_bridge):
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim, "-verbose")
    for attempt in range(1, 6):
        c = harness.admitted_client(bridge)
        c.send_raw(b"TRIG:POS?\n" * 20 + b"X" * 9000 + b"\n")
        # Read only once the session has ended: a reset would already have dropped replies.
        assert wait_until(lambda: bridge.stderr().count("client disconnected: ") == attempt)
        data = bytearray()
        while chunk := c.sock.recv(65536):  # a reset raises here
            data += chunk
        assert data.decode().split("\n")[:-1] == ["50"] * 20
        c.close()


def test_connection_ended_by_the_bridge_holds_the_slot_at_most_a_second(sim, make_bridge):
    # The bridge ends the session (a line too long) and discards what the client still sends, so
    # that a reset does not destroy replies in flight; a client that neither reads nor closes
    # keeps the slot only that long.
    bridge = make_bridge(sim, "-verbose")
    c = bridge.connect()
    c.send_raw(b"X" * 9000 + b"\n")
    bridge.wait_stderr(r"^%sclient disconnected: " % STAMP)
    ended = time.monotonic()
    assert c.at_eof()
    # Discarding: the bridge has shut its side and still holds the connection.
    here = c.sock.getsockname()[1]
    held = harness.tcp_socket(bridge.port, here)
    assert held and held.state in ("FIN_WAIT1", "FIN_WAIT2")
    assert held.inode in harness.socket_inodes(bridge.proc.pid)
    assert harness.admitted_client(bridge, timeout=5) is not None
    waited = time.monotonic() - ended
    harness.figure("slot held by a silent client after the bridge ended its session (s)",
                   "%.3f" % waited)
    assert 0.5 < waited < 3
    c.close()


def test_log_escapes_client_bytes(sim, make_bridge, clients):
    bridge = make_bridge(sim, "-verbose")
    c = clients(bridge)
    # Then a line separator and a right-to-left override, which would make the line show
    # other than it reads.
    c.send(b"*CLS a\rb\x1b[2J\x7f\xc2\x9b\xff\xc3\xa9 ok\xe2\x80\xa8x\xe2\x80\xaey;*CLS \t")
    c.query("*OPC?")
    err = bridge.wait_stderr(r"^%s\*OPC\? $" % STAMP).string
    assert ("*CLS a\\x0Db\\x1B[2J\\x7F\\xC2\\x9B\\xFF\u00e9 ok\\xE2\\x80\\xA8x\\xE2\\x80\\xAEy"
            in re.sub(STAMP, "", err))
    assert "\x1b" not in err and "\r" not in err and "\u2028" not in err and "\u202e" not in err


@pytest.mark.parametrize("line", [
    pytest.param(b"A:;" * 2000, id="relative-headers"),  # each header repeats the path before it
    pytest.param(b"\x01:;" * 2000, id="control-bytes"),  # each byte logged as 4
    pytest.param(b"A;" * 4095 + b"A", id="longest-line"),  # 8,192 bytes with its line end
    pytest.param(b"\x01;" * 4095 + b"\x01", id="longest-line-of-control-bytes"),
])
def test_log_of_one_line_is_bounded(sim, make_bridge, clients, line):
    bridge = make_bridge(sim, "-verbose")
    c = clients(bridge)
    c.send(line)
    assert c.query("*OPC?") == "1"
    err = bridge.wait_stderr(r"^%s\*OPC\? $" % STAMP).string
    lines = err[:err.rindex("\n", 0, err.rindex("*OPC? ")) + 1].splitlines(keepends=True)
    counted = [l for l in lines if "not logged" in l]
    logged = [l for l in lines if "not logged" not in l]
    # Everything that reached standard error for the line, stamps and line ends included.
    spent = sum(len(l.encode()) for l in logged)
    harness.figure("log of a %d-byte line (bytes)" % (len(line) + 1), spent)
    # Within the share, and the next command's line (no shorter than the last) would not fit.
    assert spent <= 8 * (len(line) + 1) < spent + len(logged[-1].encode())
    assert len(counted) == 1, "one count line, not one per command"
    m = re.fullmatch(r"%s\((\d+) more commands of this line not logged\)\n" % STAMP, counted[0])
    commands = sum(1 for piece in line.split(b";") if piece)
    assert m and int(m.group(1)) == commands - len(logged)
    assert c.query("SYST:ERR?") == UNDEFINED  # every command ran all the same


@pytest.mark.skipif(harness.sanitized(harness.SCPI), reason="with no descriptor left, the "
                    "sanitizer runtime cannot check or report (it tests memory through a pipe)")
def test_accept_failure_while_a_client_is_live_ends_the_bridge(sim, make_bridge):
    bridge = make_bridge(sim)
    c = bridge.connect()
    assert c.query("*IDN?").startswith("Halvren,")
    # No descriptor left for the next connection: accept fails with EMFILE.
    used = max(harness.open_fds(bridge.proc.pid)) + 1
    resource.prlimit(bridge.proc.pid, resource.RLIMIT_NOFILE, (used, used))
    extra = bridge.connect()
    status = bridge.proc.wait(harness.STOP_TIMEOUT)
    assert status == 1
    assert bridge._err.finish() == "halvren-scpi: accept tcp: Too many open files\n"
    extra.close()
    c.close()


@pytest.mark.skipif(harness.sanitized(harness.SCPI), reason="with no descriptor left, the "
                    "sanitizer runtime cannot check or report (it tests memory through a pipe)")
def test_interrupt_ends_a_bridge_whose_last_error_waits_for_standard_error(sim, raw_bridges):
    r, w, _ = harness.full_pipe()
    try:
        proc, port = raw_bridges(sim, stderr=w)
        os.close(w)
        w = None
        c = harness.Client("127.0.0.1", port)
        assert c.query("*IDN?").startswith("Halvren,")
        used = max(harness.open_fds(proc.pid)) + 1
        resource.prlimit(proc.pid, resource.RLIMIT_NOFILE, (used, used))
        extra = harness.Client("127.0.0.1", port)
        # Reached: serving ended (every other thread gone, the listener closed) and the main
        # thread sleeps on the error line that standard error has no room for.
        def stuck():
            threads = harness.thread_states(proc.pid)
            return len(threads) == 1 and threads[proc.pid][0] == "S" and not any(
                s.state == "LISTEN" and s.local_port == port for s in harness.tcp_sockets())
        assert wait_until(stuck)
        proc.send_signal(2)
        assert proc.wait(harness.STOP_TIMEOUT) == -2
        extra.close()
        c.close()
    finally:
        os.close(r)
        if w is not None:
            os.close(w)


def _in_fake_sysfs(ttys, script):
    """Runs `script` in a mount namespace whose /sys/class/tty holds just `ttys`
    ({name: has a device}); skips where unprivileged namespaces are not allowed."""
    setup = ["mount -t tmpfs none /sys/class/tty"]
    for name, device in ttys.items():
        setup.append("mkdir -p /sys/class/tty/%s%s" % (name, "/device" if device else ""))
    p = subprocess.run(["unshare", "-rm", "sh", "-c", " && ".join(setup + [script])],
                       capture_output=True, timeout=harness.START_TIMEOUT)
    if p.returncode != 0 and b"unshare" in p.stderr:
        pytest.skip("no mount namespaces here: %s" % p.stderr.decode().strip())
    return p.returncode, p.stdout.decode(), p.stderr.decode()


@pytest.mark.parametrize("ttys, want", [
    ({}, "No serial ports found.\n"),
    ({"tty0": False, "ttyUSB0": True, "ttyACM1": True, "ptmx": False},
     "/dev/ttyACM1\n/dev/ttyUSB0\n"),
])
def test_list_prints_the_ports_or_says_there_are_none(ttys, want):
    status, out, err = _in_fake_sysfs(ttys, "exec %s -list" % harness.SCPI)
    assert (status, out, err) == (0, want, "")
