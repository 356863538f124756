#!/usr/bin/python3
"""The bridge beside a minimal C bridge (bench/minimal_bridge.c), each on a simulator of its own
in the same state, and clients that leave Nagle's algorithm on.

    bench/side_by_side.py [--build DIR] [--runs N] [--count N] [--cpus LIST] [--strace]
                          [--callgrind] [--segments] [--only TEXT] [--before DIR]

Figures, min / median / max over the runs; within a run the two sides take turns:
- per command, bridge / minimal: CPU (schedstat of the serving process) and time, for *IDN? one
  line at a time, 1000 *IDN? on one line, TRIG:POS? one at a time and 512 in flight, and the
  full capture through WAV:DATA?;
- Nagle-on clients (halvren-loadgen nagle): a preview fetch (two settings, then WAV:PRE?,
  WAV:SEQ? and WAV:DATA?), a setting then a query, and *IDN? alone, per sequence;
- with --strace, system calls per command of each side (strace -c -f on the serving process),
  for the same loops; strace slows every call, so its run's times are not figures;
- with --callgrind, user-space instructions per command of each side (valgrind's callgrind, from
  the difference between a loop and one five times as long, each side on a fresh simulator):
  repeatable where CPU time is not, and blind to the kernel's work;
- with --segments, TCP segments per command in the *IDN? loops (nstat, the whole machine).
With --before DIR the other side is the bridge built in DIR (a build of an earlier commit)
instead of the minimal C bridge: what a change to the bridge cost or saved, per command.
No target is asserted; the exit status is non-zero only when the benchmark could not run.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import BenchError, Bridge, CpuMeter, Loadgen, Results, Sim, alternate, read_line  # noqa: E402

CHUNKS = 10
IDN_LINE = ";".join(["*IDN?"] * 1000)
PREVIEW = ("WAV:MODE NORM;STAR 1;STOP 0;POIN 300;POIN:MODE STR", "WAV:SOUR CHAN1", "WAV:PRE?",
           "WAV:SEQ?", "WAV:DATA?")
SETTING_QUERY = ("TRIG:POS 50", "TRIG:POS?")


class Minimal:
    name = "minimal"
    title = "a minimal C bridge"

    def __init__(self, build, device):
        self.proc = e2e.popen([os.path.join(build, "halvren-minimal"), device],
                              stdout=subprocess.PIPE, bufsize=0)
        self.port = int(read_line(self.proc).split("=")[1])

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        e2e.stop_process(self.proc)


# name, loadgen arguments after the port, commands per loadgen count
LOOPS = [
    ("*IDN?, one line at a time", lambda n: ("tcp", n, 1, 1, 1, "*IDN?"), 1),
    ("1000 *IDN? on one line", lambda n: ("tcp", max(n // 1000, 1), 1, 1, 1000, IDN_LINE), 1000),
    ("TRIG:POS?, one at a time", lambda n: ("tcp", n // 4, 1, 1, 1, "TRIG:POS?"), 1),
    ("TRIG:POS?, 512 in flight", lambda n: ("tcp", n, 512, 128, 1, "TRIG:POS?"), 1),
    ("WAV:DATA? full capture", lambda n: ("block", max(n // 2000, 1), "WAV:DATA?"), 1),
]


def measured(lg, server, args, per):
    """One loadgen run against server: (seconds per command, CPU seconds per command)."""
    with CpuMeter(server.pid) as m:
        r = lg.run(args[0], server.port, *args[1:])
    commands = r["count"] * per
    return {"seconds": r["seconds"], "count": commands, "cpu": m.seconds}


def per_command(results, key):
    return [r[key] / r["count"] * 1e6 for r in results]


def bench_loops(res, lg, bridge, other, runs, count):
    sec = "Per command, the bridge beside %s (CPU from schedstat)" % other.title
    for name, make, per in LOOPS:
        args = make(max(count // CHUNKS, 10))
        for s in (bridge, other):
            lg.run(args[0], s.port, *args[1:])
        b, m = alternate(runs, CHUNKS, lambda: measured(lg, bridge, args, per),
                         lambda: measured(lg, other, args, per))
        bc, mc = per_command(b, "cpu"), per_command(m, "cpu")
        bt, mt = per_command(b, "seconds"), per_command(m, "seconds")
        res.add(sec, name + ": CPU, bridge", "us", bc)
        res.add(sec, name + ": CPU, " + other.name, "us", mc)
        res.add(sec, name + ": CPU ratio", "", [x / y for x, y in zip(bc, mc)])
        res.add(sec, name + ": time ratio", "", [x / y for x, y in zip(bt, mt)])


def bench_nagle(res, lg, bridge, other, runs, count):
    sec = "Clients with Nagle's algorithm on, per sequence"
    n = max(count // 100, 20)
    for name, lines, k in (("preview fetch: 2 settings, WAV:PRE?, WAV:SEQ?, WAV:DATA?", PREVIEW, 1),
                           ("TRIG:POS 50, then TRIG:POS?", SETTING_QUERY, 1),
                           ("*IDN? alone", ("*IDN?",), 10)):
        for side, server in (("bridge", bridge), (other.name, other)):
            rs = [lg.run("nagle", server.port, n * k, *lines) for _ in range(runs)]
            res.add(sec, "%s, %s, median" % (name, side), "us", [r["lat_median"] for r in rs])
            res.add(sec, "%s, %s, slowest" % (name, side), "us", [r["lat_max"] for r in rs])


def syscalls(lg, server, args, per):
    """System calls per command of the serving process over one loadgen run, by name."""
    out = "/tmp/side_by_side.strace.%d" % os.getpid()
    tracer = subprocess.Popen(["strace", "-c", "-f", "-q", "-o", out, "-p", str(server.pid)],
                              stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)  # attached to every thread
        r = lg.run(args[0], server.port, *args[1:])
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(10)
    calls = {}
    with open(out) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[-1] not in ("total", "syscall") and parts[3].isdigit():
                calls[parts[-1]] = int(parts[3])
    os.unlink(out)
    commands = r["count"] * per
    return {k: v / commands for k, v in calls.items() if v / commands >= 0.01}


def bench_strace(res, lg, bridge, other, count):
    sec = "System calls per command (strace -c -f; loops of %d commands)" % count
    for name, make, per in LOOPS:
        args = make(count)
        for side, server in (("bridge", bridge), (other.name, other)):
            calls = syscalls(lg, server, args, per)
            text = ", ".join("%s %.2f" % (k, v) for k, v in sorted(calls.items(), key=lambda kv: -kv[1]))
            res.note(sec, "%s, %s: %.2f (%s)" % (name, side, sum(calls.values()), text))


def instructions(build, side, args):
    """User-space instructions of one side (callgrind) from its start to the end of one loop."""
    sim = Sim(build)
    try:
        sim.full_capture_state()
        out = "/tmp/side_by_side.callgrind.%d" % os.getpid()
        if side.name == "minimal":
            argv = [os.path.join(build, "halvren-minimal"), sim.device]
        else:
            argv = [os.path.join(side.build, "halvren-scpi"), "-port", sim.device, "-listen",
                    "127.0.0.1:0"]
        proc = e2e.popen(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + argv,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        try:
            port = None
            for _ in range(2):
                m = re.search(r"(?:^port=|^SCPI ready at tcp://.+:)(\d+)$", read_line(proc, 60))
                if m:
                    port = int(m.group(1))
                    break
            if port is None:
                raise BenchError("%s under callgrind did not report its port" % side.name)
            Loadgen(build).run(args[0], port, *args[1:])
            # The counts so far, dumped while the side runs: under valgrind a stop signal read
            # through a signalfd now and then goes unseen, so the side is not asked to exit.
            subprocess.run(["callgrind_control", "--dump", str(proc.pid)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        finally:
            proc.kill()
            proc.wait(60)
        with open(out + ".1") as f:
            total = next(int(l.split()[1]) for l in f if l.startswith(("summary:", "totals:")))
        for path in (out, out + ".1"):
            if os.path.exists(path):
                os.unlink(path)
        return total
    finally:
        sim.stop()


def bench_callgrind(res, build, bridge, other, count):
    sec = "User-space instructions per command (callgrind; loops of %d and %d commands)" % (
        count, 5 * count)
    for name, make, per in LOOPS:
        short, long = make(count), make(5 * count)
        commands = (long[1] - short[1]) * per
        for side in (bridge, other):
            n = (instructions(build, side, long) - instructions(build, side, short)) / commands
            res.note(sec, "%s, %s: %.0f" % (name, side.name, n))


def tcp_segments():
    out = subprocess.run(["nstat", "-az", "TcpOutSegs"], capture_output=True, text=True, check=True)
    return int(next(l for l in out.stdout.splitlines() if l.startswith("TcpOutSegs")).split()[1])


def bench_segments(res, lg, bridge, other, runs, count):
    """TCP segments sent on this machine per command (both directions, every process: run it on
    a quiet machine); the kernel merges back-to-back small sends (autocorking)."""
    sec = "TCP segments per command (nstat TcpOutSegs, the whole machine)"
    for name, make, per in LOOPS[:2]:
        args = make(count)
        for side, server in (("bridge", bridge), (other.name, other)):
            values = []
            for _ in range(runs):
                before = tcp_segments()
                r = lg.run(args[0], server.port, *args[1:])
                values.append((tcp_segments() - before) / (r["count"] * per))
            res.add(sec, "%s, %s" % (name, side), "segments", values)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(e2e.SOURCE, "build"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--count", type=int, default=20000, help="commands per loop and run")
    ap.add_argument("--cpus", help="bind every process to these CPUs, e.g. 3 or 2,3")
    ap.add_argument("--strace", action="store_true", help="also count system calls per command")
    ap.add_argument("--callgrind", action="store_true",
                    help="also count user-space instructions per command (valgrind)")
    ap.add_argument("--segments", action="store_true",
                    help="also count TCP segments per command (nstat) for the *IDN? loops")
    ap.add_argument("--only", help="only the loops whose name holds this text (e.g. WAV:DATA), "
                    "and no Nagle-on sequences")
    ap.add_argument("--before", help="hold the bridge against the one built in this directory "
                    "instead of the minimal C bridge")
    a = ap.parse_args()
    if a.only:
        LOOPS[:] = [loop for loop in LOOPS if a.only in loop[0]]
        if not LOOPS:
            raise BenchError("no loop named with %r" % a.only)
    if a.cpus:
        e2e.CPUS = {int(c) for c in a.cpus.split(",")}
    for exe in ("halvren-scpi", "halvren-sim", "halvren-loadgen", "halvren-minimal"):
        if not os.access(os.path.join(a.build, exe), os.X_OK):
            raise BenchError("%s not built in %s" % (exe, a.build))
    res = Results()
    lg = Loadgen(a.build)
    started = []
    try:
        sims = [Sim(a.build), Sim(a.build)]
        started += sims
        for s in sims:
            s.full_capture_state()
        bridge = Bridge(a.build, sims[0].device)
        started.append(bridge)
        if a.before:
            other = Bridge(a.before, sims[1].device)
            other.name, other.title = "before", "the bridge of " + a.before
        else:
            other = Minimal(a.build, sims[1].device)
        started.append(other)
        bench_loops(res, lg, bridge, other, a.runs, a.count)
        if not a.only:
            bench_nagle(res, lg, bridge, other, a.runs, a.count)
        if a.segments:
            bench_segments(res, lg, bridge, other, a.runs, a.count)
        if a.strace:
            bench_strace(res, lg, bridge, other, 2000)
        if a.callgrind:
            bridge.name, bridge.build, other.build = "bridge", a.build, a.before
            bench_callgrind(res, a.build, bridge, other, 2000)
    finally:
        for p in reversed(started):
            p.stop()
    print("# halvren-scpi beside %s, %d runs, %s" % (other.title, a.runs, time.strftime("%Y-%m-%d %H:%M")))
    print("machine: %d CPUs, load average %.1f %.1f %.1f at the end; processes on %s" % (
        (os.cpu_count(),) + os.getloadavg() + ("CPUs " + a.cpus if a.cpus else "any CPU",)))
    print(res.markdown())


if __name__ == "__main__":
    try:
        main()
    except (BenchError, OSError, subprocess.SubprocessError) as e:
        print("side_by_side.py: %s" % e, file=sys.stderr)
        sys.exit(1)
