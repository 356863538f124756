#!/usr/bin/python3
"""What the halvren Python package costs, beside the bridge's own figures: the time it adds to a
call above a minimal raw-socket client of the same bridge, the decoding of a 65536-point channel
and a two-channel frame, and halvren-view's preview rate at 115200 baud against the link limit.

    bench/python_client.py [--build DIR] [--runs N] [--count N] [--frames N]

Real bridge on the real simulator (unpaced for the per-call figures, -baud 115200 for the view).
Figures are min / median / max over the runs; nothing is asserted.
"""

import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import time
import timeit
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE, "python"))
warnings.simplefilter("ignore", DeprecationWarning)

import numpy as np  # noqa: E402

import harness  # noqa: E402
import halvren  # noqa: E402
from halvren import waveforms  # noqa: E402

BITS_PER_BYTE = 10  # 8N1


class RawClient:
    """The least a Python client can do: one line out, read to the line feed."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def query(self, line):
        self.sock.sendall(line.encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = self.sock.recv(65536)
            if not chunk:
                raise harness.HarnessError("bridge closed the connection")
            data += chunk
        return data

    def close(self):
        self.sock.close()


def per_call(fn, count):
    start = time.perf_counter()
    for _ in range(count):
        fn()
    return (time.perf_counter() - start) / count


def spread(values, scale=1.0, unit=""):
    v = sorted(x * scale for x in values)
    f = "%.0f" if v[-1] >= 100 else "%.3g"
    return (f + "%s (" + f + "–" + f + ")") % (statistics.median(v), unit, v[0], v[-1])


def admitted(fn, timeout=10):
    """fn() once the bridge has let the previous client go."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return fn()
        except (halvren.Busy, OSError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def _first(client, command):
    try:
        client.query(command)
    except (OSError, harness.HarnessError):
        client.close()
        raise OSError("not admitted")
    return client


def call_overhead(port, runs, count):
    out = {}
    for command, through in (("*IDN?", lambda m: m.identity()),
                             ("TRIG:POS?", lambda m: m.trigger_position)):
        raw_t, mod_t, visa_t = [], [], []
        for _ in range(runs):
            raw = admitted(lambda: _first(RawClient(port), command))
            raw_t.append(per_call(lambda: raw.query(command), count))
            raw.close()
            m = admitted(lambda: halvren.Meter("127.0.0.1:%d" % port))
            through(m)
            mod_t.append(per_call(lambda: through(m), count))
            inst = m._inst  # the PyVISA resource underneath: PyVISA's own share of the cost
            visa_t.append(per_call(lambda: inst.query(command), count))
            m.close()
        out[command] = (raw_t, visa_t, mod_t)
    return out


def decode_times(runs):
    text = "0,0,65536,1,1.52587890625e-07,-0.005,0,0.04,0,128"
    pre = waveforms.Preamble.parse(text)
    data = np.random.default_rng(1).integers(0, 256, 65536, dtype=np.uint8).tobytes()
    payload = b"7,2\nCHAN1," + text.encode() + b"\nCHAN2," + text.encode() + b"\n" + data + data
    one = [min(timeit.repeat(lambda: waveforms.Waveform.decode("CHAN1", pre, data),
                             number=20, repeat=5)) / 20 for _ in range(runs)]
    both = [min(timeit.repeat(lambda: waveforms.Frame.parse(payload),
                              number=20, repeat=5)) / 20 for _ in range(runs)]
    return one, both


def view_rate(build, runs, frames):
    rates, per_update = [], []
    exchange = None
    for _ in range(runs):
        sim = harness.Sim(mode="scope", baud=115200)
        bridge = harness.Bridge(sim)
        try:
            exchange = 6 + 6 + len(sim.view())  # request frame, reply head, the view record
            sim.clear_log()
            out = os.path.join("/tmp", "halvren-bench-view-%d.png" % os.getpid())
            p = subprocess.run([os.path.join(SOURCE, "python", "bin", "halvren-view"),
                                "--address", "127.0.0.1:%d" % bridge.port,
                                "--frames", str(frames), "--output", out],
                               capture_output=True, text=True, timeout=120)
            if p.returncode != 0:
                raise harness.HarnessError(p.stderr)
            m = re.search(r"(\d+) updates in ([\d.]+) s \(([\d.]+) per second\)", p.stdout)
            rates.append(float(m.group(3)))
            ops = harness.opcodes(sim.log())
            per_update.append((len(ops), sorted(set(ops))))
            os.unlink(out)
        finally:
            bridge.stop()
            sim.stop()
    limit = 115200 / BITS_PER_BYTE / exchange
    return rates, limit, exchange, per_update


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(SOURCE, "build"))
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--count", type=int, default=2000)
    p.add_argument("--frames", type=int, default=60)
    p.add_argument("--decode-only", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.decode_only:
        for times in decode_times(args.runs):
            print(" ".join(repr(t) for t in times))
        return 0
    harness.SCPI = os.path.join(args.build, "halvren-scpi")
    harness.SIM = os.path.join(args.build, "halvren-sim")

    sim = harness.Sim(mode="scope")
    bridge = harness.Bridge(sim)
    try:
        calls = call_overhead(bridge.port, args.runs, args.count)
    finally:
        bridge.stop()
        sim.stop()
    print("| call | raw socket | PyVISA query | halvren | halvren − raw |")
    print("|---|---:|---:|---:|---:|")
    for command, (raw_t, visa_t, mod_t) in calls.items():
        added = [m - r for m, r in zip(mod_t, raw_t)]
        print("| `%s` | %s | %s | %s | %s |" % (
            command, spread(raw_t, 1e6, " µs"), spread(visa_t, 1e6, " µs"),
            spread(mod_t, 1e6, " µs"), spread(added, 1e6, " µs")))
    print()
    print("| decode | fresh pages (as run) | memory kept (`MALLOC_TOP_PAD_=16777216`) |")
    print("|---|---:|---:|")
    cold = decode_times(args.runs)
    warm = subprocess.run([sys.executable, __file__, "--decode-only", "--runs", str(args.runs)],
                          check=True, capture_output=True, text=True,
                          env=dict(os.environ, MALLOC_TOP_PAD_="16777216"))
    warm = [[float(x) for x in line.split()] for line in warm.stdout.splitlines()]
    for name, c, w in (
            ("`Waveform.decode`, one channel of 65536 points", cold[0], warm[0]),
            ("`Frame.parse`, two channels of 65536 points (131 KB block)", cold[1], warm[1])):
        print("| %s | %s | %s |" % (name, spread(c, 1e6, " µs"), spread(w, 1e6, " µs")))
    rates, limit, exchange, ops = view_rate(args.build, args.runs, args.frames)
    print()
    print("halvren-view at -baud 115200: %s previews/s; link limit %.2f/s "
          "(%d bytes per view exchange); ratio %s"
          % (spread(rates), limit, exchange, spread([r / limit for r in rates])))
    print("requests per run of %d updates: %s" % (args.frames, ops))


if __name__ == "__main__":
    sys.exit(main())
