#!/usr/bin/python3
"""End-to-end benchmark: the bridge and the meter simulator on this machine, each figure beside
the limit it is held against, both measured in the same run.

    bench/e2e.py [--build DIR] [--runs N] [--count N] [--cpus LIST] [--quick] [--json FILE]

DIR holds halvren-scpi, halvren-sim and halvren-loadgen (default: build/ of this checkout).
The timed loops run in halvren-loadgen (C++), the same client code for both sides of a ratio,
and the two sides take turns within each run. Figures are reported as min / median / max over
the runs; no target is asserted. The exit status is non-zero only when the benchmark could not
run.
"""

import argparse
import json
import os
import re
import resource
import select
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
IO_TIMEOUT = 10.0
RUN_TIMEOUT = 300.0
CLOCK_TICK = os.sysconf("SC_CLK_TCK")
CPUS = None  # --cpus: every process started here is bound to these CPUs


def popen(argv, **kw):
    if CPUS:
        kw["preexec_fn"] = lambda: os.sched_setaffinity(0, CPUS)
    return subprocess.Popen(argv, **kw)


class BenchError(Exception):
    pass


# --- processes ---------------------------------------------------------------------------------


def stop_process(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


def read_line(proc, timeout=IO_TIMEOUT):
    """One line of proc's standard output, with a bound on the wait."""
    deadline = time.monotonic() + timeout
    buf = b""
    fd = proc.stdout.fileno()
    while not buf.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise BenchError("no line from %s within %.0f s" % (proc.args[0], timeout))
        ch = os.read(fd, 1)
        if not ch:
            raise BenchError("%s ended" % proc.args[0])
        buf += ch
    return buf.decode().rstrip("\n")


class Sim:
    def __init__(self, build, *args):
        self.proc = popen([os.path.join(build, "halvren-sim"), "-mode", "scope", *args],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.device = read_line(self.proc)

    def control(self, command):
        self.proc.stdin.write(command.encode() + b"\n")
        reply = read_line(self.proc)
        if not reply.startswith("ok"):
            raise BenchError("simulator: %s -> %s" % (command, reply))
        return reply[3:]

    def full_capture_state(self):
        """Held, both channels on screen and in the record, 65536 samples each."""
        for c in ("set flags-channels both", "set capture.channels both",
                  "set capture.samples 65536", "set held 1"):
            self.control(c)

    def stop(self):
        stop_process(self.proc)


class Bridge:
    def __init__(self, build, device, *options):
        self.proc = popen([os.path.join(build, "halvren-scpi"), "-port", device,
                           "-listen", "127.0.0.1:0", *options], stdout=subprocess.PIPE, bufsize=0)
        for _ in range(2):
            m = re.match(r"^SCPI ready at tcp://(.+):(\d+)$", read_line(self.proc))
            if m:
                self.port = int(m.group(2))
                return
        raise BenchError("bridge did not report its address")

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        stop_process(self.proc, signal.SIGINT)


class Echo:
    """The TCP limit: a minimal line echo in halvren-loadgen."""

    def __init__(self, build):
        self.proc = popen([os.path.join(build, "halvren-loadgen"), "echo"],
                          stdout=subprocess.PIPE, bufsize=0)
        self.port = int(read_line(self.proc).split("=")[1])

    def stop(self):
        stop_process(self.proc)


class Loadgen:
    def __init__(self, build):
        self.path = os.path.join(build, "halvren-loadgen")

    def run(self, *args):
        p = popen([self.path, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                  text=True)
        try:
            out, err = p.communicate(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            raise BenchError("halvren-loadgen %s took over %.0f s" % (" ".join(map(str, args)), RUN_TIMEOUT))
        if p.returncode != 0:
            raise BenchError("halvren-loadgen %s: %s" % (" ".join(map(str, args)), err.strip()))
        fields = dict(kv.split("=", 1) for kv in out.split())
        return {k: float(v) for k, v in fields.items()}


# --- /proc -------------------------------------------------------------------------------------


def cpu_ticks(pid):
    """utime + stime of the whole process, in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_nanos(pid):
    """Run time of every thread of the process, in nanoseconds (finer than the ticks)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that just ended
    return total


class CpuMeter:
    """CPU of one process over a `with` block: tick_seconds from utime+stime (which keep the time
    of threads that ended, such as a finished session's), seconds from the schedstat of the
    threads alive at both ends (finer, but blind to a thread that ended in between)."""

    def __init__(self, pid):
        self.pid = pid

    def __enter__(self):
        self.ticks = cpu_ticks(self.pid)
        self.nanos = cpu_nanos(self.pid)
        return self

    def __exit__(self, *exc):
        self.tick_seconds = (cpu_ticks(self.pid) - self.ticks) / CLOCK_TICK
        self.seconds = (cpu_nanos(self.pid) - self.nanos) / 1e9


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise BenchError("no %s in /proc/%d/status" % (key, pid))


# --- figures -----------------------------------------------------------------------------------


def spread(values):
    return {"min": min(values), "median": statistics.median(values), "max": max(values)}


class Results:
    def __init__(self):
        self.rows = []  # (section, name, unit, spread or text)
        self.raw = {}

    def add(self, section, name, unit, values):
        self.raw.setdefault(section, {})[name] = values
        self.rows.append((section, name, unit, spread(values)))

    def note(self, section, text):
        self.rows.append((section, text, None, None))

    def markdown(self):
        out = []
        section = None
        order = list(dict.fromkeys(r[0] for r in self.rows))
        rows = sorted(self.rows, key=lambda r: order.index(r[0]))
        for sec, name, unit, s in rows:
            if sec != section:
                out.append("")
                out.append("### " + sec)
                out.append("")
                out.append("| figure | unit | min | median | max |")
                out.append("|---|---|---:|---:|---:|")
                section = sec
            if s is None:
                out.append("| %s | | | | |" % name)
            else:
                out.append("| %s | %s | %s | %s | %s |" % (name, unit, fmt(s["min"]), fmt(s["median"]), fmt(s["max"])))
        return "\n".join(out)


def fmt(x):
    if x == 0:
        return "0"
    if abs(x) >= 1000:
        return "%.0f" % x
    if abs(x) >= 10:
        return "%.1f" % x
    return "%.3f" % x


def merge(parts):
    """One figure from the loadgen results of several chunks of a run."""
    out = {k: sum(p[k] for p in parts) for k in ("seconds", "count", "cpu") if k in parts[0]}
    if "lat_median" in parts[0]:
        out["lat_median"] = statistics.median(p["lat_median"] for p in parts)
        out["lat_max"] = max(p["lat_max"] for p in parts)
    for k in parts[0]:
        out.setdefault(k, parts[-1][k])
    return out


def alternate(runs, chunks, *sides):
    """Runs every side `runs` times. Each run takes turns between them `chunks` times, rotating
    who goes first, so that a change in the machine's load hits all sides alike; a side's figure
    for the run sums its chunks. Returns one list of per-run figures per side."""
    out = [[] for _ in sides]
    for r in range(runs):
        parts = [[] for _ in sides]
        for c in range(chunks):
            shift = (r + c) % len(sides)
            for i in list(range(shift, len(sides))) + list(range(shift)):
                parts[i].append(sides[i]())
        for i, p in enumerate(parts):
            out[i].append(merge(p))
    return out


CHUNKS = 10  # turns per run between the two sides of a ratio


class CpuPerRun:
    """CPU per 10,000 commands, summed over the chunks of each run: of the process `pid` from
    utime+stime, or with pid None of the loadgen itself (the client)."""

    def __init__(self, pid):
        self.pid = pid
        self.calls = []

    def measure(self, run):
        if self.pid is None:
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            r = run()
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            used = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
        else:
            with CpuMeter(self.pid) as m:
                r = run()
            used = m.tick_seconds
        self.calls.append((used, r["count"]))
        return r

    def per_10000_ms(self):
        out = []
        for i in range(0, len(self.calls), CHUNKS):
            part = self.calls[i:i + CHUNKS]
            out.append(sum(t for t, _ in part) / sum(c for _, c in part) * 10000 * 1000)
        return out


def rate(results):
    return [r["count"] / r["seconds"] for r in results]


def bench_tcp(res, lg, bridge, echo, runs, count):
    sec = "*IDN? through the bridge vs a TCP line echo (one query at a time)"
    n = max(count // CHUNKS, 10)
    lg.run("tcp", bridge.port, 200, 1, 1, 1, "*IDN?")
    lg.run("tcp", echo.port, 200, 1, 1, 1, "*IDN?")
    cpu = CpuPerRun(bridge.pid)
    echo_cpu = CpuPerRun(echo.proc.pid)
    b, e = alternate(runs, CHUNKS,
                     lambda: cpu.measure(lambda: lg.run("tcp", bridge.port, n, 1, 1, 1, "*IDN?")),
                     lambda: echo_cpu.measure(lambda: lg.run("tcp", echo.port, n, 1, 1, 1, "*IDN?")))
    bq, eq = rate(b), rate(e)
    res.add(sec, "bridge *IDN?", "queries/s", bq)
    res.add(sec, "TCP line echo (limit)", "round trips/s", eq)
    res.add(sec, "ratio bridge / echo (target >= 0.8)", "", [x / y for x, y in zip(bq, eq)])
    res.add(sec, "bridge *IDN? round trip, median", "us", [r["lat_median"] for r in b])
    res.add(sec, "TCP echo round trip, median", "us", [r["lat_median"] for r in e])
    return cpu.per_10000_ms(), echo_cpu.per_10000_ms()


def bench_multi(res, lg, bridge, runs, count):
    sec = "Three queries on one line vs one per line (one line at a time)"
    lines = max(count // 10 // CHUNKS, 10)
    multi = ("TRIG:POS?;SWE?;EDGE:SLOP?",)
    single = ("TRIG:POS?", "TRIG:SWE?", "TRIG:EDGE:SLOP?")
    lg.run("tcp", bridge.port, 50, 1, 1, 3, *multi)
    m, s = alternate(runs, CHUNKS,
                     lambda: lg.run("tcp", bridge.port, lines, 1, 1, 3, *multi),
                     lambda: lg.run("tcp", bridge.port, 3 * lines, 1, 1, 1, *single))
    mt = [r["seconds"] / r["count"] * 1e6 for r in m]
    st = [r["seconds"] / r["count"] * 3e6 for r in s]
    res.add(sec, "TRIG:POS?;SWE?;EDGE:SLOP?, per line", "us", mt)
    res.add(sec, "the same three, one per line, per three", "us", st)
    res.add(sec, "ratio one line / three lines (about 1: no stall)", "", [x / y for x, y in zip(mt, st)])
    res.add(sec, "multi-query line, median", "us", [r["lat_median"] for r in m])
    res.add(sec, "single-query line, median, times three", "us", [3 * r["lat_median"] for r in s])
    res.add(sec, "slowest multi-query line (a Nagle stall: about 40000)", "us", [r["lat_max"] for r in m])


def bench_nagle(res, lg, bridge, runs, count):
    sec = "Settings then queries from a client that leaves Nagle on (each line its own write)"
    n = max(count // 100, 20)
    for name, lines in (("TRIG:POS 50, then TRIG:POS?", ("TRIG:POS 50", "TRIG:POS?")),
                        ("TRIG:POS?, then TRIG:POS 50 (a setting last)", ("TRIG:POS?", "TRIG:POS 50"))):
        rs = [lg.run("nagle", bridge.port, n, *lines) for _ in range(runs)]
        res.add(sec, name + ", median", "us", [r["lat_median"] for r in rs])
        res.add(sec, name + ", slowest (a delayed-ACK stall: about 40000)", "us", [r["lat_max"] for r in rs])


def bench_link(res, lg, bridge, sim_raw, runs, count):
    sec = "TRIG:POS? (one opView exchange each) vs raw opView exchanges on a pty"
    n = max(count // CHUNKS, 1024)
    lg.run("tcp", bridge.port, 200, 512, 128, 1, "TRIG:POS?")
    lg.run("pty", sim_raw.device, 200, 3)
    cpu = CpuPerRun(bridge.pid)
    raw_cpu = CpuPerRun(None)
    sim_load = []

    def raw():
        with CpuMeter(sim_raw.proc.pid) as m:
            r = raw_cpu.measure(lambda: lg.run("pty", sim_raw.device, n, 3))
        sim_load.append(m.seconds / r["seconds"])
        return r

    b, raw_runs, sends = alternate(
        runs, CHUNKS,
        lambda: cpu.measure(lambda: lg.run("tcp", bridge.port, n, 512, 128, 1, "TRIG:POS?")),
        raw,
        lambda: lg.run("pty", sim_raw.device, n, 3, "send"))
    bq, rq, sq = rate(b), rate(raw_runs), rate(sends)
    res.add(sec, "bridge TRIG:POS?, 512 in flight, client woken per 128 replies", "queries/s", bq)
    res.add(sec, "raw opView exchanges (limit)", "exchanges/s", rq)
    res.add(sec, "ratio bridge / raw (target >= 0.9)", "", [x / y for x, y in zip(bq, rq)])
    res.add(sec, "raw exchanges, each followed by a 3-byte loopback TCP send", "exchanges/s", sq)
    res.add(sec, "ratio bridge / raw with the send", "", [x / y for x, y in zip(bq, sq)])
    e, raw2 = alternate(runs, CHUNKS, lambda: lg.run("tcp", bridge.port, n, 512, 1, 1, "TRIG:POS?"),
                        lambda: lg.run("pty", sim_raw.device, n, 3))
    eq, rq2 = rate(e), rate(raw2)
    res.add(sec, "bridge TRIG:POS?, 512 in flight, client woken per reply", "queries/s", eq)
    res.add(sec, "ratio of that to raw exchanges of the same turns", "", [x / y for x, y in zip(eq, rq2)])
    one = [lg.run("tcp", bridge.port, max(n // 4, 10), 1, 1, 1, "TRIG:POS?") for _ in range(runs)]
    res.add(sec, "bridge TRIG:POS?, one at a time", "queries/s", rate(one))
    res.add(sec, "raw opView exchange, median", "us", [r["lat_median"] for r in raw_runs])
    res.add(sec, "simulator busy during the raw exchanges", "CPU s / s", sim_load)
    res.add(sec, "view request and reply frames", "bytes", [raw_runs[0]["wire_bytes"]])
    return cpu.per_10000_ms(), raw_cpu.per_10000_ms()


def bench_capture(res, lg, bridge, sim_raw, runs, chunks):
    sec = "Full capture (two channels, 65536 samples, held) through WAV:DATA? vs the raw transfer"
    lg.run("block", bridge.port, 1, "WAV:DATA?")
    lg.run("capture", sim_raw.device, 1)
    b, r = alternate(runs, chunks, lambda: lg.run("block", bridge.port, 1, "WAV:DATA?"),
                     lambda: lg.run("capture", sim_raw.device, 1))
    bt = [x["seconds"] / x["count"] * 1e3 for x in b]
    rt = [x["seconds"] / x["count"] * 1e3 for x in r]
    res.add(sec, "bridge WAV:DATA? (65536-byte block)", "ms", bt)
    res.add(sec, "raw transfer: the same opView, opCaptureInfo and blocks (limit)", "ms", rt)
    res.add(sec, "ratio bridge / raw (target <= 1.1)", "", [x / y for x, y in zip(bt, rt)])
    res.add(sec, "exchanges per transfer", "", [r[0]["exchanges"]])
    f = [lg.run("block", bridge.port, chunks, "WAV:FRAM?") for _ in range(runs)]
    res.add(sec, "bridge WAV:FRAM? (both channels, %d-byte block)" % int(f[0]["block"]), "ms",
            [x["seconds"] / x["count"] * 1e3 for x in f])


def bench_baud(res, lg, build, runs, baud):
    sec = "Full capture with the simulator at -baud %d (10 bits per byte)" % baud
    sim = Sim(build, "-baud", str(baud))
    bridge = None
    try:
        sim.full_capture_state()
        bridge = Bridge(build, sim.device)
        # The frame bytes of exactly these exchanges, counted on an unpaced twin with the same
        # state: the bridge's transfer moves the same frames.
        twin = Sim(build)
        try:
            twin.full_capture_state()
            wire = lg.run("capture", twin.device, 1)["wire_bytes"]
        finally:
            twin.stop()
        limit = wire * 10 / baud
        times = [lg.run("block", bridge.port, 1, "WAV:DATA?")["seconds"] for _ in range(runs)]
        res.add(sec, "bridge WAV:DATA?", "s", times)
        res.add(sec, "byte time of every frame byte, %d bytes (limit)" % int(wire), "s", [limit])
        res.add(sec, "ratio bridge / byte time (target <= 1.05)", "", [t / limit for t in times])
    finally:
        if bridge:
            bridge.stop()
        sim.stop()


def idle_cpu(bridge, seconds):
    """CPU of the bridge while a connected client says nothing."""
    for _ in range(200):
        s = socket.create_connection(("127.0.0.1", bridge.port), timeout=IO_TIMEOUT)
        s.sendall(b"*IDN?\n")
        got = s.recv(256)
        if got:
            break
        s.close()
        time.sleep(0.01)
    else:
        raise BenchError("idle client never admitted")
    try:
        with CpuMeter(bridge.pid) as m:
            time.sleep(seconds)
    finally:
        s.close()
    return m


def lxi_benchmark(port):
    try:
        p = popen(["lxi", "benchmark", "-a", "127.0.0.1", "-r", "-p", str(port)],
                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    except FileNotFoundError:
        return "lxi not installed"
    try:
        out = p.communicate(timeout=120)[0]
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return "lxi benchmark did not finish within 120 s"
    text = out.strip()
    # Drop lxi's progress counter (one number per line).
    return "\n".join(line for line in text.splitlines() if line.strip() and not line.strip().isdigit())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--count", type=int, default=10000, help="queries per throughput run")
    ap.add_argument("--quick", action="store_true", help="2 runs, fewer queries, no 115200-baud capture")
    ap.add_argument("--idle-seconds", type=float, default=10.0)
    ap.add_argument("--json", help="also write the raw figures here")
    ap.add_argument("--cpus", help="bind every process to these CPUs, e.g. 3 or 2,3 (default: "
                    "wherever the scheduler puts them)")
    a = ap.parse_args()
    global CPUS
    if a.cpus:
        CPUS = {int(c) for c in a.cpus.split(",")}
    if a.quick:
        a.runs, a.count, a.idle_seconds = 2, 2000, 2.0
    for exe in ("halvren-scpi", "halvren-sim", "halvren-loadgen"):
        if not os.access(os.path.join(a.build, exe), os.X_OK):
            raise BenchError("%s not built in %s" % (exe, a.build))

    res = Results()
    lg = Loadgen(a.build)
    started = []
    try:
        sim_bridge = Sim(a.build)
        started.append(sim_bridge)
        sim_raw = Sim(a.build)
        started.append(sim_raw)
        bridge = Bridge(a.build, sim_bridge.device)
        started.append(bridge)
        echo = Echo(a.build)
        started.append(echo)
        rss_start = status_kib(bridge.pid, "VmRSS")

        cpu_idn, cpu_echo = bench_tcp(res, lg, bridge, echo, a.runs, a.count)
        bench_multi(res, lg, bridge, a.runs, a.count)
        bench_nagle(res, lg, bridge, a.runs, a.count)
        cpu_view, cpu_raw = bench_link(res, lg, bridge, sim_raw, a.runs, a.count // 2)

        sec = "Bridge CPU and memory"
        res.add(sec, "CPU per 10,000 *IDN?", "ms", cpu_idn)
        res.add(sec, "the TCP echo's CPU per 10,000 round trips (reference)", "ms", cpu_echo)
        res.add(sec, "CPU per 10,000 TRIG:POS? (with the opView exchange)", "ms", cpu_view)
        res.add(sec, "the raw client's CPU per 10,000 opView exchanges (reference)", "ms", cpu_raw)

        for s in (sim_bridge, sim_raw):
            s.full_capture_state()
        bench_capture(res, lg, bridge, sim_raw, a.runs, CHUNKS)
        res.add(sec, "VmRSS after start-up", "KiB", [rss_start])
        res.add(sec, "VmHWM after the largest frame (target <= 8192)", "KiB", [status_kib(bridge.pid, "VmHWM")])

        m = idle_cpu(bridge, a.idle_seconds)
        res.add(sec, "CPU with an idle client over %.0f s, from utime+stime" % a.idle_seconds, "ms", [m.tick_seconds * 1e3])
        res.add(sec, "CPU with an idle client over %.0f s, from schedstat" % a.idle_seconds, "ms", [m.seconds * 1e3])

        lxi = lxi_benchmark(bridge.port)

        if not a.quick:
            bench_baud(res, lg, a.build, a.runs, 115200)
    finally:
        for p in reversed(started):
            p.stop()

    print("# halvren-scpi end-to-end benchmark, %d runs, %s" % (a.runs, time.strftime("%Y-%m-%d %H:%M")))
    print("machine: %d CPUs, load average %.1f %.1f %.1f at the end; processes on %s" % (
        (os.cpu_count(),) + os.getloadavg() + ("CPUs " + a.cpus if a.cpus else "any CPU",)))
    print(res.markdown())
    print()
    print("### lxi benchmark -a 127.0.0.1 -r -p PORT")
    print()
    print("```")
    print(lxi)
    print("```")
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"runs": a.runs, "figures": res.raw, "lxi": lxi}, f, indent=1)


if __name__ == "__main__":
    try:
        main()
    except (BenchError, OSError, subprocess.SubprocessError) as e:
        print("e2e.py: %s" % e, file=sys.stderr)
        sys.exit(1)
