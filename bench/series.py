#!/usr/bin/python3
"""halvren-capture series against the link they run on: `halvren-capture --count N` of screen
previews and of full records, the simulator at -baud 115200 behind the real bridge, in records
per second beside the link's limit from the bytes counted on the pty per record.

    bench/series.py [--build DIR] [--package DIR] [--runs N] [--previews N] [--full N]
                    [--no-full]

The time of N records is that of a run of N + k records less that of a run of k (k = --previews
/ 10 for previews, 1 for full records), the program run as its entry point runs it, its output
an .npz: start-up, the settings read once and the file written at the end drop out, each run's
own records stay. The bytes per record come from two runs of their own of the same lengths under
strace (bench/serial_bytes.py: the bridge's reads and writes on its serial descriptor, both
directions), at 10 bits a byte: the link limit is 11520 bytes/s over them. Preview goal: at
least 0.9 of that record rate; full records: the byte time at least 0.98 of the time per record.
The simulator's log gives the requests per record of each kind. Nothing is asserted; figures are
median (min-max) over the runs.
"""

import argparse
import collections
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import harness  # noqa: E402
import serial_bytes  # noqa: E402

BAUD = 115200
BITS_PER_BYTE = 10  # 8N1
CAPTURE = ["-c", "import sys; from halvren.programs.capture import main; sys.exit(main())"]


def capture(port, package, count, full, out):
    """Seconds a halvren-capture run of count records takes, start to exit."""
    argv = [sys.executable] + CAPTURE + ["--address", "127.0.0.1:%d" % port, "--count",
                                         str(count), "--output", out] + (["--full"] if full else [])
    started = time.monotonic()
    p = subprocess.run(argv, capture_output=True, text=True, timeout=60 + 20 * count,
                       env=dict(os.environ, PYTHONPATH=package))
    took = time.monotonic() - started
    if p.returncode != 0:
        raise harness.HarnessError("halvren-capture: %s" % p.stderr.strip())
    return took


def series(sim, bridge, package, runs, short, long, full):
    """Per run, the records/s of long - short records; the bytes on the pty per record; the
    requests per record by opcode."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "series.npz")
        rates = []
        for _ in range(runs):
            sim.clear_log()
            t_short = capture(bridge.port, package, short, full, out)
            short_ops = collections.Counter(harness.opcodes(sim.log()))
            sim.clear_log()
            t_long = capture(bridge.port, package, long, full, out)
            long_ops = collections.Counter(harness.opcodes(sim.log()))
            rates.append((long - short) / (t_long - t_short))
        per_record = serial_bytes.per_update(
            bridge.proc.pid, sim.device, lambda n: capture(bridge.port, package, n, full, out),
            short, long)
    requests = {"0x%02x" % op: (long_ops[op] - short_ops[op]) / (long - short)
                for op in sorted(long_ops | short_ops)}
    return rates, per_record, requests


def spread(values, fmt="%.3g"):
    v = sorted(values)
    return (fmt + " (" + fmt + "–" + fmt + ")") % (statistics.median(v), v[0], v[-1])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(SOURCE, "build"),
                   help="where halvren-scpi and halvren-sim are (default %(default)s)")
    p.add_argument("--package", default=os.path.join(SOURCE, "python"),
                   help="import halvren from this directory (default %(default)s)")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--previews", type=int, default=100,
                   help="previews measured per run (default %(default)s, about 6 s)")
    p.add_argument("--full", type=int, default=2,
                   help="full records measured per run (default %(default)s, about 12 s each)")
    p.add_argument("--no-full", action="store_true", help="previews only")
    args = p.parse_args()
    harness.SCPI = os.path.join(args.build, "halvren-scpi")
    harness.SIM = os.path.join(args.build, "halvren-sim")
    link = BAUD / BITS_PER_BYTE
    kinds = [("preview", False, max(1, args.previews // 10), args.previews)]
    if not args.no_full:
        kinds.append(("full record", True, 1, args.full))
    sim = harness.Sim(mode="scope", baud=BAUD)
    bridge = harness.Bridge(sim)
    try:
        for name, full, short, n in kinds:
            rates, per_record, requests = series(sim, bridge, args.package, args.runs, short,
                                                 short + n, full)
            limit = link / per_record
            print("%s series, %d records a run (%d - %d), %d runs:" % (
                name, n, short + n, short, args.runs))
            print("  records/s %s; link limit %.4g/s (%.1f bytes on the pty per record, "
                  "counted); ratio %s" % (spread(rates), limit, per_record,
                                          spread([r / limit for r in rates])))
            if full:
                print("  time per record %s s against a byte time of %.3f s" % (
                    spread([1 / r for r in rates], "%.3f"), per_record / link))
            print("  requests per record, by opcode: %s" % ", ".join(
                "%s %.3g" % kv for kv in requests.items() if kv[1]))
    finally:
        bridge.stop()
        sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
