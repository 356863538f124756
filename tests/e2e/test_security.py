"""Security basics: the bridge listens on loopback only, client text never reaches a shell, a path
or a file, and the bridge itself writes no files and holds no descriptors it should not."""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess

import pytest

import harness
from harness import NO_ERROR, UNDEFINED, admitted_client, figure, open_fds, run_bridge

IDN = "Halvren,HM-200,,1.0.3"
REFUSED = (1, "", "halvren-scpi: -listen must use a loopback address\n")


def non_loopback_ipv4():
    """An IPv4 address of a local interface other than loopback, or None."""
    try:
        out = subprocess.run(["ip", "-4", "-o", "addr"], capture_output=True, text=True, timeout=5).stdout
        for addr in re.findall(r"\binet (\d+\.\d+\.\d+\.\d+)/", out):
            if not addr.startswith("127."):
                return addr
    except (OSError, subprocess.TimeoutExpired):
        pass
    # No ip tool: the source address the kernel would pick for a documentation address (no packet
    # is sent by a UDP connect).
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))
        except OSError:
            return None
        addr = s.getsockname()[0]
    return None if addr.startswith("127.") or addr == "0.0.0.0" else addr


@pytest.mark.parametrize("listen", ["0.0.0.0:0", "[::]:0", ":0", ":5025", "0.0.0.0:5025", "local:0"])
def test_listen_refuses_every_address_but_loopback(sim, listen):
    if listen.startswith("local:"):
        addr = non_loopback_ipv4()
        if addr is None:
            pytest.skip("no non-loopback IPv4 interface")
        listen = addr + ":0"
    # With a working meter on the port: the refusal must come before anything listens.
    assert run_bridge("-port", sim.device, "-listen", listen) == REFUSED


HOSTILE = [
    "$(touch {marker})",
    "`touch {marker}`",
    "; touch {marker}",
    "| touch {marker}",
    "&& touch {marker} &",
    "../../etc/passwd",
    "/etc/passwd",
    "{marker}",
    "%s%s%s%n%x%p",
    "\\x00\\n{marker}",
]
# Commands whose parameter is checked against a fixed set of words or a number range.
TAKES_PARAMETER = ["SYST:MODE", "WAV:SOUR", "TRIG:POS", "TRIG:EDGE:SOUR", "WAV:POIN", "TIM:SCAL",
                   "TRIG:SWE", "WAV:MODE", "WAV:STAR"]


def _hostile_lines(marker):
    for text in HOSTILE:
        text = text.format(marker=marker)
        yield text                          # as a header
        yield text + "?"
        for header in TAKES_PARAMETER:      # as a parameter
            yield header + " " + text


def test_client_text_reaches_no_shell_path_or_file(make_sim, make_bridge, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    marker = str(tmp_path / "pwned")
    sim = make_sim(mode="scope")
    c = make_bridge(sim).connect()
    lines = 0
    for line in _hostile_lines(marker):
        c.send(line)
        c.send("*IDN?")
        replies = []
        while (reply := c.read_line()) != IDN:
            replies.append(reply)
        assert set(replies) <= {"NAN"}, line  # no text from a file, no output of a command
        codes = set()
        while (entry := c.query("SYST:ERR?")) != NO_ERROR:
            codes.add(entry.split(",")[0])
        assert codes and codes <= {"-113", "-222"}, (line, codes)
        lines += 1
    assert c.query("TRIG:POS?") == "50"  # nothing changed on the meter either
    assert not os.path.exists(marker)
    assert os.listdir(tmp_path) == []
    figure("hostile client lines", "%d, each answered only by NAN, -113 or -222; no file made" % lines)


def _turned_away(bridge):
    """A connection made while a session runs is closed without a byte."""
    c = bridge.connect()
    try:
        return c.at_eof() and c.buf == b""
    finally:
        c.close()


def _exercise(bridge, sim):
    """Sessions of every kind: readings, errors, captures, rejected and dropped clients."""
    c = bridge.connect()
    assert c.query("*IDN?") == IDN
    c.send("NOSUCH;SYST:MODE XYZ")
    assert c.query("SYST:ERR?") == UNDEFINED
    assert len(c.query_block("WAV:DATA?")) == 300
    sim.set("held", 1)
    assert len(c.query_block("WAV:DATA?")) == 65536
    sim.set("held", 0)
    assert _turned_away(bridge)
    c.send("*IDN?" + " " * 9000)      # too long: the session ends
    assert c.at_eof()
    c.close()


def _bridge_under_strace(tmp_path, monkeypatch):
    """Runs the bridge under strace when it can, logging every call that could make a file."""
    if shutil.which("strace") is None:
        return None
    if subprocess.run(["strace", "-o", os.devnull, "true"], capture_output=True, timeout=10).returncode != 0:
        return None  # not allowed to trace here
    log = tmp_path / "trace"
    wrapper = tmp_path / "traced-bridge"
    # LeakSanitizer cannot run under a tracer; the leak check is the soak's business.
    wrapper.write_text('#!/bin/sh\nexport ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"\n'
                       'exec strace -f -qq -o %s -e trace=%%file,%%desc %s "$@"\n' % (log, harness.SCPI))
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setattr(harness, "SCPI", str(wrapper))
    return log


def _child(pid):
    """The traced bridge: strace's one child."""
    def find():
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                kids = f.read().split()
        except OSError:
            return None
        return int(kids[0]) if kids else None
    return harness.wait_until(find, timeout=5)


SANITIZER_FILE = re.compile(r'"[^"]*/tsan\.rodata\.\d+"')
WRITES = re.compile(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC")
MAKES = re.compile(r"^\d+\s+(creat|mkdir|mkdirat|rename|renameat2?|link|linkat|symlink|symlinkat|unlink|unlinkat|"
                   r"truncate|mknod|mknodat)\(")


def test_bridge_writes_no_files(make_sim, make_bridge, tmp_path, monkeypatch):
    work = tmp_path / "work"
    scratch = tmp_path / "tmp"
    home = tmp_path / "home"
    for d in (work, scratch, home):
        d.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    monkeypatch.setenv("HOME", str(home))
    sim = make_sim(mode="scope")  # before the change of directory: the simulator is not under test
    lock = harness.device_lock_file(sim.device)
    if os.path.exists(lock):
        os.remove(lock)  # so that the trace shows it made: the one file the bridge may create
    log = _bridge_under_strace(tmp_path, monkeypatch)
    monkeypatch.chdir(work)
    before = set(os.listdir("/tmp"))
    bridge = make_bridge(sim)
    pid = _child(bridge.proc.pid) if log else bridge.proc.pid
    assert pid, "no bridge process under strace"
    _exercise(bridge, sim)
    os.kill(pid, signal.SIGINT)
    assert bridge.proc.wait(10) == 0
    assert (os.listdir(work), os.listdir(scratch), os.listdir(home)) == ([], [], [])
    made = [name for name in set(os.listdir("/tmp")) - before if str(pid) in name]
    assert made == []
    if log is None:
        figure("files written by the bridge", "none in its directories (no strace here)")
        return
    suspicious = []
    for line in log.read_text().splitlines():
        if SANITIZER_FILE.search(line):
            continue  # ThreadSanitizer's runtime maps a scratch file of its own and removes it
        if "openat(" in line or "open(" in line:
            path = re.search(r'"([^"]*)"', line)
            if WRITES.search(line) and path and path.group(1) != sim.device:
                # The device's lock file: created read-only, never written.
                if path.group(1) == lock and "O_RDONLY" in line:
                    continue
                # The -verbose log's own non-blocking handle on standard error: not a file made.
                if path.group(1) == "/proc/self/fd/2" and "O_CREAT" not in line:
                    continue
                suspicious.append(line)
        elif MAKES.match(line):
            suspicious.append(line)
    assert suspicious == []
    assert os.path.getsize(lock) == 0
    figure("files written by the bridge", "none (directories empty, strace shows no file opened for "
           "writing; the device's empty lock file created read-only, standard error opened again by the log)")


def _sockets(fds):
    return sum(target.startswith("socket:") for target in fds.values())


def test_descriptors(make_sim, make_bridge):
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim)
    pid = bridge.proc.pid
    idle = open_fds(pid)
    # Standard streams, the meter's port (opened twice: once to write, once for reads that wait in
    # the terminal's timer), its lock file and the listener; the rest are wake-up and signal fds.
    lock = harness.device_lock_file(sim.device)
    assert idle[0] == "/dev/null" and idle[1].startswith("pipe:") and idle[2].startswith("pipe:")
    assert list(idle.values()).count(sim.device) == 2
    assert list(idle.values()).count(lock) == 1
    assert _sockets(idle) == 1
    for fd, target in idle.items():
        assert fd < 3 or target in (sim.device, lock) or target.startswith(("socket:", "anon_inode:", "pipe:")), target
    c = bridge.connect()
    assert c.query("*IDN?") == IDN
    busy = open_fds(pid)
    assert _sockets(busy) == 2
    assert {t for t in busy.values() if t.startswith("/")} == {"/dev/null", sim.device, lock}
    # Many sessions, rejected clients and a dropped one later, nothing is left open.
    cycles = 50
    for _ in range(cycles):
        assert _turned_away(bridge)
        c.close()
        c = admitted_client(bridge)
        assert c
    c.send("*IDN?" + " " * 9000)
    assert c.at_eof()
    c.close()
    assert harness.wait_until(lambda: len(open_fds(pid)) == len(idle), timeout=5), (idle, open_fds(pid))
    assert sorted(open_fds(pid).values()) == sorted(idle.values())
    assert bridge.interrupt() == (0, "", "")
    figure("descriptors", "%d when idle, %d in a session, %d again after %d sessions and %d rejections"
           % (len(idle), len(busy), len(idle), cycles + 1, cycles))
