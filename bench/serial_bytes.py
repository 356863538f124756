"""Bytes a bridge exchanges on its serial port, counted on the port: strace on the bridge's
read and write calls on the descriptors that have the simulator's device open, both directions
summed. The views' link limits are taken from these counts, never from a record size."""

import os
import re
import signal
import subprocess
import time

# strace -f -o lines: "PID read(FD, ...) = N", or split in two around another thread's call:
# "PID read(FD, <unfinished ...>" ... "PID <... read resumed>...) = N".
_CALL = re.compile(r"^(\d+)\s+(read|write)\((\d+),")
_RESUMED = re.compile(r"^(\d+)\s+<\.\.\. (read|write) resumed>")
_RESULT = re.compile(r"\)\s+=\s+(\d+)")


def serial_fds(pid: int, device: str) -> set:
    """The descriptors of process pid that have device open (a bridge may hold one to write and
    one to read)."""
    target = os.path.realpath(device)
    fds = "/proc/%d/fd" % pid
    found = set()
    for name in os.listdir(fds):
        try:
            if os.path.realpath(os.readlink(os.path.join(fds, name))) == target:
                found.add(int(name))
        except OSError:
            continue
    if not found:
        raise OSError("process %d has %s not open" % (pid, device))
    return found


class Counted:
    """With-block: bytes read and written on pid's serial descriptors while it ran (.read,
    .written, .total). strace slows each system call by some µs, far below a byte's 87 µs at
    115200 baud; rates are taken in runs without it all the same."""

    def __init__(self, pid: int, device: str):
        self.pid, self.fds = pid, serial_fds(pid, device)
        self.out = "/tmp/halvren-serial-bytes.%d.%d" % (os.getpid(), pid)

    def __enter__(self):
        self.tracer = subprocess.Popen(
            ["strace", "-f", "-q", "-s", "0", "-e", "trace=read,write", "-o", self.out,
             "-p", str(self.pid)], stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # attached to every thread
        return self

    def __exit__(self, *exc):
        self.tracer.send_signal(signal.SIGINT)
        self.tracer.wait(10)
        counts = {"read": 0, "write": 0}
        pending = {}  # thread: (call, descriptor) of its unfinished call
        with open(self.out) as f:
            for line in f:
                m = _CALL.match(line)
                if m:
                    call, fd = m.group(2), int(m.group(3))
                    if "<unfinished ...>" in line:
                        pending[m.group(1)] = (call, fd)
                        continue
                else:
                    m = _RESUMED.match(line)
                    if not m or m.group(1) not in pending:
                        continue
                    call, fd = pending.pop(m.group(1))
                r = _RESULT.search(line)
                if r and fd in self.fds:
                    counts[call] += int(r.group(1))
        self.read, self.written = counts["read"], counts["write"]
        os.unlink(self.out)
        self.total = self.read + self.written


def per_update(pid: int, device: str, run, short: int, long: int) -> float:
    """Serial bytes per update of a view in its steady state: run(frames) draws that many
    updates; the bytes of a short run are taken from those of a long one, which leaves out the
    start (mode query, first trigger read) and the end, and keeps the periodic trigger reads in
    the share their time gives them."""
    got = []
    for frames in (short, long):
        with Counted(pid, device) as c:
            run(frames)
        got.append(c.total)
    return (got[1] - got[0]) / (long - short)
