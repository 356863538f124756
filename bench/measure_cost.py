#!/usr/bin/python3
"""What halvren.measure costs on a full-capture record of 65536 points: each measurement alone
(levels and edges found afresh, as measure() does), measure_all (found once) and the spectrum,
on records like the simulator's CHAN1 sine and CHAN2 square. Prints a Markdown table: µs per
call, median (min-max) over the runs, each run the mean of --count calls.

    bench/measure_cost.py [--runs N] [--count N] [--points N]
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "python"))

from halvren import measure  # noqa: E402
from halvren.waveforms import Preamble, Waveform  # noqa: E402

CODE = 0.04  # volts per code of a full capture at the simulator's default scale


def record(volts, dt):
    codes = np.clip(np.round(volts / CODE) + 128, 0, 255).astype(np.uint8)
    pre = Preamble(0, 0, codes.size, 1, dt, -codes.size * dt / 2, 0, CODE, 0.0, 128, "")
    return Waveform.decode("CHAN1", pre, codes.tobytes())


def signals(points):
    """The simulator's signals over 10 ms, with its 20 mV of uniform noise."""
    dt = 10e-3 / points
    t = np.arange(points) * dt
    noise = np.random.default_rng(1).uniform(-0.02, 0.02, (2, points))
    sine = 1.5 * np.sin(2 * np.pi * 1000 * t) + noise[0]
    square = np.where((t * 500) % 1 < 0.5, 1.0, -1.0) + noise[1]
    return {"sine": record(sine, dt), "square": record(square, dt)}


def cost(call, runs, count):
    """µs per call: one mean of count calls per run."""
    call()
    per = []
    for _ in range(runs):
        start = time.perf_counter()
        for _ in range(count):
            call()
        per.append((time.perf_counter() - start) / count * 1e6)
    return per


def cell(per):
    return "%.0f (%.0f-%.0f)" % (statistics.median(per), min(per), max(per))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("--points", type=int, default=65536)
    a = ap.parse_args()
    records = signals(a.points)
    rows = [(name, lambda w, n=name: measure.measure(w, n)) for name in measure.NAMES]
    rows.append(("measure_all (all %d)" % len(measure.NAMES), measure.measure_all))
    rows.append(("spectrum (hann)", measure.spectrum))
    print("%d points; µs per call, median (min-max) of %d runs of %d calls" %
          (a.points, a.runs, a.count))
    print()
    print("| call | " + " | ".join(records) + " |")
    print("|---|" + "---|" * len(records))
    for label, f in rows:
        print("| %s | %s |" % (label, " | ".join(cell(cost(lambda w=w: f(w), a.runs, a.count))
                                                 for w in records.values())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
