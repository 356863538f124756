"""Start-up of the bridge: options, the checks before serving, identification, the two lines on
standard output, SIGINT and restarts."""

import fcntl
import json
import os
import re
import resource
import signal
import stat
import subprocess
import termios
import time

import pytest

import harness
from harness import READY, SOURCE, run_bridge, wait_until

PREFIX = "halvren-scpi: "
NOT_HALVREN = PREFIX + "port did not identify as a Halvren Debug device\n"


def option_vectors():
    with open(os.path.join(SOURCE, "tests", "vectors", "options.json"), encoding="utf-8") as f:
        cases = json.load(f)
    # -list with nothing left over prints this machine's ports: not a fixed answer.
    return [c for c in cases if c["exit"] in (0, 2) or c.get("rest")]


def raw_argument(text):
    # JSON cannot hold the invalid UTF-8 byte of one case; the file has U+FFFD in its place and
    # the expected message shows the byte: 0xFF.
    return text.encode("utf-8").replace("\ufffd".encode("utf-8"), b"\xff")


@pytest.mark.parametrize("case", option_vectors(), ids=lambda c: " ".join(c["args"]))
def test_option_parser_exit_status_and_stderr(case):
    status, out, err = run_bridge(*[raw_argument(a) for a in case["args"]])
    assert out == ""
    if case["exit"] in (0, 2):
        assert (status, err) == (case["exit"], case["stderr"])
    else:
        assert (status, err) == (1, PREFIX + "unexpected argument (use -help)\n")


@pytest.mark.parametrize("args, message", [
    ([], "specify -port PORT (use -list to see available ports)"),
    (["-port", ""], "specify -port PORT (use -list to see available ports)"),
    (["-port", "/dev/x", "-listen", "0.0.0.0:5025"], "-listen must use a loopback address"),
    (["-port", "/dev/x", "-listen", ":5025"], "-listen must use a loopback address"),
    (["-port", "/dev/x", "-listen", "[::]:5025"], "-listen must use a loopback address"),
])
def test_checks_before_the_port_is_opened(args, message):
    assert run_bridge(*args) == (1, "", PREFIX + message + "\n")


@pytest.mark.parametrize("args", [
    ["-port", "/nonexistent/halvren-tty"],
    ["-port", "/dev/x", "-listen", "127.0.0.1:notaport"],
])
def test_platform_failures_are_one_line_with_status_1(args):
    status, out, err = run_bridge(*args)
    assert (status, out) == (1, "")
    assert err.startswith(PREFIX) and err.endswith("\n") and err.count("\n") == 1


def test_silent_meter_fails_identification(make_sim):
    sim = make_sim(fault="silent")
    status, out, err = run_bridge("-port", sim.device, "-listen", "127.0.0.1:0")
    assert (status, out) == (1, "")
    assert err == (PREFIX + "identify " + sim.device +
                   ": Serial Debug reply timed out (enable Serial Debug on the meter)\n")


@pytest.mark.parametrize("identify", [
    "Halvren HM-200",
    "Halvren HM-200 1.0.3 extra",
    "halvren HM-200 1.0.3",
    "HALVREN HM-200 1.0.3",
    "",
])
def test_wrong_identity_is_refused(make_sim, identify):
    sim = make_sim(identify=identify)
    assert run_bridge("-port", sim.device, "-listen", "127.0.0.1:0") == (1, "", NOT_HALVREN)


@pytest.mark.parametrize("identify", [
    "Halvren M1 V1.0",
    "  Halvren\tM1  V1.0 \n",
    "\nHalvren \t\t M1\n\nV1.0\t",
])
def test_identity_fields_split_at_any_white_space(make_sim, make_bridge, identify):
    sim = make_sim(identify=identify)
    bridge = make_bridge(sim)
    assert bridge.lines[0] == "M1 V1.0 on " + sim.device


def test_start_up_lines_arrive_while_running(sim, bridge):
    assert bridge.lines[0] == "HM-200 1.0.3 on " + sim.device
    m = READY.match(bridge.lines[1])
    assert m and m.group(1) == "127.0.0.1" and int(m.group(2)) != 0
    assert len(bridge.lines) == 2
    assert bridge.proc.poll() is None
    # Exactly one identify request before serving.
    assert sim.log_hex() == ["485601010000"]


def test_identify_through_line_noise(make_sim, make_bridge):
    sim = make_sim(fault="garbage")
    bridge = make_bridge(sim)
    assert bridge.lines[0] == "HM-200 1.0.3 on " + sim.device


def test_listen_on_localhost(sim, make_bridge, clients):
    bridge = make_bridge(sim, listen="localhost:0")
    assert bridge.host in ("127.0.0.1", "::1")
    assert clients(bridge).query("*IDN?") == "Halvren,HM-200,,1.0.3"


@pytest.mark.parametrize("verbose", [False, True])
def test_interrupt_with_a_client_connected(sim, make_bridge, clients, verbose):
    bridge = make_bridge(sim, *(["-verbose"] if verbose else []))
    client = clients(bridge)
    assert client.query("*IDN?") == "Halvren,HM-200,,1.0.3"
    status, rest, err = bridge.interrupt()
    assert (status, rest) == (0, "")
    if verbose:
        assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \*IDN\? \n", err), err
    else:
        assert err == ""
    assert client.at_eof()


def test_bridge_restarted_on_the_same_meter(sim, make_bridge, clients):
    for _ in range(2):
        sim.clear_log()
        bridge = make_bridge(sim)
        client = clients(bridge)
        assert client.query("SYST:MODE?") == "DMM"
        assert sim.log_hex() == ["485601010000", "485601030000"]
        client.close()
        assert bridge.interrupt()[0] == 0


def test_one_bridge_per_port(make_sim, make_bridge):
    sim = make_sim()
    first = make_bridge(sim)
    status, out, err = run_bridge("-port", sim.device, "-listen", "127.0.0.1:0", timeout=3)
    assert (status, out) == (1, "")
    assert err == (PREFIX + "serial port " + sim.device +
                   " is in use by another process (one bridge per port)\n")
    client = first.connect()
    try:
        assert client.query("*IDN?") == "Halvren,HM-200,,1.0.3"
    finally:
        client.close()
    assert first.interrupt()[0] == 0
    second = make_bridge(sim)
    client = second.connect()
    try:
        assert client.query("*IDN?") == "Halvren,HM-200,,1.0.3"
    finally:
        client.close()


def _as_controlling_terminal(device):
    """For preexec_fn: a new session whose controlling terminal is device, so that /dev/tty is
    another node of it."""
    def setup():
        os.setsid()
        os.close(os.open(device, os.O_RDWR))  # without O_NOCTTY the leader acquires it
    return setup


@pytest.mark.parametrize("node", ["/dev/tty", "mknod"])
def test_one_bridge_per_device_whatever_node_names_it(make_sim, make_bridge, tmp_path, node):
    # A pty's slave opens only through its devpts node, so the second node made with mknod is
    # one of /dev/tty (5:0), the simulator's line being the controlling terminal.
    sim = make_sim()
    first = make_bridge(sim)
    port = node
    if node == "mknod":
        port = str(tmp_path / "meter")
        try:
            os.mknod(port, stat.S_IFCHR | 0o600, os.makedev(5, 0))
        except PermissionError:
            pytest.skip("making a device node needs CAP_MKNOD")
    sim.clear_log()
    p = subprocess.run([harness.SCPI, "-port", port, "-listen", "127.0.0.1:0"],
                       stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=harness.START_TIMEOUT,
                       preexec_fn=_as_controlling_terminal(sim.device))
    assert (p.returncode, p.stdout.decode(), p.stderr.decode()) == (
        1, "", PREFIX + "serial port " + port + " is in use by another process (one bridge per port)\n")
    assert sim.log_hex() == []  # the refused bridge sent nothing
    client = first.connect()
    try:
        assert client.query("*IDN?") == "Halvren,HM-200,,1.0.3"
    finally:
        client.close()


@pytest.mark.parametrize("planted, why", [
    ("dangling link", "is a symbolic link"),
    ("link to a file", "is a symbolic link"),
    ("directory", "is not a regular file"),
])
def test_a_lock_file_that_cannot_be_used_refuses_the_start(make_sim, tmp_path, planted, why):
    # What any local user can leave in /run/lock: without the lock file another node of the
    # device would get a second bridge.
    sim = make_sim()
    lock = harness.device_lock_file(sim.device)
    target = tmp_path / "target"
    target.write_text("x")
    if os.path.lexists(lock):
        os.remove(lock)
    try:
        if planted == "directory":
            os.mkdir(lock)
        else:
            os.symlink(str(target) if planted == "link to a file" else str(tmp_path / "nowhere"), lock)
        assert run_bridge("-port", sim.device, "-listen", "127.0.0.1:0") == (
            1, "", PREFIX + "lock %s: lock file %s %s\n" % (sim.device, lock, why))
        assert sim.log_hex() == []  # refused before it asked the meter
        assert target.read_text() == "x"
    finally:
        if os.path.isdir(lock) and not os.path.islink(lock):
            os.rmdir(lock)
        elif os.path.lexists(lock):
            os.remove(lock)


def test_the_lock_file_is_made_readable_by_everyone_whatever_the_umask(sim):
    lock = harness.device_lock_file(sim.device)
    if os.path.lexists(lock):
        os.remove(lock)
    proc = subprocess.Popen([harness.SCPI, "-port", sim.device, "-listen", "127.0.0.1:0"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: os.umask(0o077))
    try:
        lines = [proc.stdout.readline().decode() for _ in range(2)]
        assert READY.match(lines[1].rstrip("\n")), lines
        # Other users' bridges (each service instance has a user of its own) must open it.
        assert stat.S_IMODE(os.stat(lock).st_mode) == 0o644
        proc.send_signal(signal.SIGINT)
        assert proc.wait(harness.STOP_TIMEOUT) == 0
    finally:
        harness._kill(proc, timeout=2)


def _line_settings(device, change=None):
    """The line's termios settings, read through a handle of our own; `change` edits them first."""
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        if change:
            t = termios.tcgetattr(fd)
            change(t)
            termios.tcsetattr(fd, termios.TCSANOW, t)
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def _slow_cooked(t):
    """Settings no bridge would choose: 9600 baud, line editing, XON/XOFF, CR to LF."""
    t[0] |= termios.IXON | termios.ICRNL
    t[3] |= termios.ICANON
    t[4] = t[5] = termios.B9600


@pytest.mark.parametrize("sim_options, message", [
    (dict(fault="silent"), "identify {port}: Serial Debug reply timed out (enable Serial Debug on the meter)"),
    (dict(identify="bash-5.2#"), "port did not identify as a Halvren Debug device"),  # a terminal
    (dict(), None),  # served, then stopped by SIGINT
], ids=["no meter", "a terminal", "interrupted"])
def test_port_left_as_the_bridge_found_it(make_sim, make_bridge, sim_options, message):
    sim = make_sim(**sim_options)
    before = _line_settings(sim.device, _slow_cooked)
    assert before[4] == termios.B9600
    if message is None:
        bridge = make_bridge(sim)
        # Reached: the bridge runs on a line of its own settings.
        during = _line_settings(sim.device)
        assert during[4] == termios.B115200 and not during[3] & termios.ICANON
        assert bridge.interrupt()[0] == 0
    else:
        status, out, err = run_bridge("-port", sim.device, "-listen", "127.0.0.1:0")
        assert (status, out, err) == (1, "", PREFIX + message.format(port=sim.device) + "\n")
        assert sim.log_hex()[:1] == ["485601010000"]  # it got as far as asking the meter
    assert _line_settings(sim.device) == before


@pytest.fixture
def no_core_dumps():
    """Signals whose default action dumps core end the bridge without leaving a core file."""
    before = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (0, before[1]))
    yield
    resource.setrlimit(resource.RLIMIT_CORE, before)


def _thread_sanitized(binary):
    with open(binary, "rb") as f:
        return b"__tsan_init" in f.read()


# The stop signals end a serving bridge as SIGINT does; the others end it by their default action.
ENDING_SIGNALS = [
    (signal.SIGINT, 0), (signal.SIGTERM, 0), (signal.SIGHUP, 0),
    (signal.SIGQUIT, -signal.SIGQUIT), (signal.SIGABRT, -signal.SIGABRT),
    (signal.SIGSEGV, -signal.SIGSEGV), (signal.SIGBUS, -signal.SIGBUS),
]


@pytest.mark.parametrize("sig, status", ENDING_SIGNALS, ids=lambda v: getattr(v, "name", str(v)))
def test_a_signal_that_ends_the_bridge_leaves_the_line_as_found(make_sim, make_bridge, clients,
                                                               no_core_dumps, sig, status):
    if sig == signal.SIGQUIT and _thread_sanitized(harness.SCPI):
        # ThreadSanitizer runs handlers at points of its own and drops a signal raised again
        # from one once its action is the default: the process lives on.
        pytest.skip("ThreadSanitizer drops a signal re-raised to its default action")
    sim = make_sim()
    before = _line_settings(sim.device, _slow_cooked)
    bridge = make_bridge(sim)
    assert clients(bridge).query("*IDN?") == "Halvren,HM-200,,1.0.3"
    # Reached: the bridge serves on a line of its own settings.
    assert _line_settings(sim.device)[4] == termios.B115200
    bridge.proc.send_signal(sig)
    if sig in (signal.SIGSEGV, signal.SIGBUS) and harness.sanitized(harness.SCPI):
        # The earlier action is the sanitizer runtime's own: it reports the fault and exits.
        assert bridge.proc.wait(harness.STOP_TIMEOUT) in (status, 1, 66)
    else:
        assert bridge.proc.wait(harness.STOP_TIMEOUT) == status
        assert (bridge._out.rest(), bridge._err.finish()) == ([], "")
    assert _line_settings(sim.device) == before


def test_a_hang_up_ignored_at_start_stays_ignored(sim, clients):
    # As nohup starts it: SIGHUP does not stop the bridge; SIGTERM still does.
    proc = subprocess.Popen([harness.SCPI, "-port", sim.device, "-listen", "127.0.0.1:0"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    try:
        lines = [proc.stdout.readline().decode() for _ in range(2)]
        m = READY.match(lines[1].rstrip("\n"))
        assert m, lines
        proc.send_signal(signal.SIGHUP)
        c = harness.Client("127.0.0.1", int(m.group(2)))
        try:
            time.sleep(0.2)
            assert c.query("*IDN?") == "Halvren,HM-200,,1.0.3"
        finally:
            c.close()
        assert proc.poll() is None
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(harness.STOP_TIMEOUT) == 0
    finally:
        harness._kill(proc, timeout=2)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT],
                         ids=lambda s: s.name)
def test_signal_while_identifying_ends_at_once_with_the_line_as_found(make_sim, no_core_dumps, sig):
    sim = make_sim(fault="silent")
    before = _line_settings(sim.device, _slow_cooked)
    proc = subprocess.Popen([harness.SCPI, "-port", sim.device, "-listen", "127.0.0.1:0"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # Reached: the identify request went out on a line of the bridge's settings, and its
        # reply window (1.5 s) is still open.
        assert wait_until(lambda: sim.log_hex() == ["485601010000"], interval=0.01)
        assert _line_settings(sim.device)[4] == termios.B115200
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=harness.STOP_TIMEOUT)
    finally:
        harness._kill(proc, timeout=2)
    # As the signal's default action ends a process: at once, nothing printed.
    assert (proc.returncode, out, err) == (-sig, b"", b"")
    assert _line_settings(sim.device) == before


def test_interrupt_while_the_start_up_lines_wait_for_a_full_pipe(sim):
    r, w, filled = harness.full_pipe()
    proc = subprocess.Popen([harness.SCPI, "-port", sim.device, "-listen", "127.0.0.1:0"],
                            stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.PIPE)
    os.close(w)
    try:
        # Reached: the listener is open, the interrupt hook's thread runs, and the main thread
        # sleeps with the pipe as full as it was: it waits to write the lines.
        def listening():
            held = harness.socket_inodes(proc.pid)
            return any(s.state == "LISTEN" and s.inode in held for s in harness.tcp_sockets())
        assert wait_until(listening)
        def asleep():
            threads = harness.thread_states(proc.pid)
            return len(threads) >= 2 and threads[proc.pid][0] == "S"
        assert wait_until(asleep), harness.thread_states(proc.pid)
        assert fcntl.ioctl(r, termios.FIONREAD, b"\0\0\0\0") == filled.to_bytes(4, "little")
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        try:
            status = proc.wait(harness.STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            pytest.fail("SIGINT did not end a bridge blocked on its start-up lines")
        harness.figure("SIGINT exit with the start-up lines blocked (s)",
                       "%.3f" % (time.monotonic() - started))
        assert status == 0
        assert proc.stderr.read() == b""
        os.set_blocking(r, False)
        rest = b""
        try:
            while chunk := os.read(r, 65536):
                rest += chunk
        except BlockingIOError:
            pass
        assert rest == b"x" * filled  # nothing of the lines: there never was room
    finally:
        harness._kill(proc, timeout=2)
        os.close(r)
