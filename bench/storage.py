#!/usr/bin/python3
"""What halvren-capture's files cost: bytes per record and per hour of a preview series at the
link's own pace, for every format, and the capture's resident memory over a continuous series
into an .h5.

    bench/storage.py [--build DIR] [--minutes M] [--baud N]

halvren-capture --continuous --output series.h5 runs for M minutes (default 10) on the
simulator at -baud N (default 115200), both channels' previews, its RSS read from /proc every
few seconds. The records it wrote, read back with halvren.load, are then encoded in every other
format as halvren-capture writes them: one .npz of the series, one .csv, .npz, .sr and .png per
record (--split); the .h5 figure is the file's own size. Per hour: bytes per record times the
records per hour the series took. The simulator's previews repeat from record to record, which
a compressor across records (the .npz of a series) finds and a signal on a bench would not give
it: the per-record files and the .h5, compressed record by record, do not gain from it.
Nothing is asserted.
"""

import argparse
import io
import os
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE, "python"))

import harness  # noqa: E402
import halvren  # noqa: E402
from halvren.programs import capture_files  # noqa: E402

CAPTURE = [sys.executable, "-c",
           "import sys; from halvren.programs.capture import main; sys.exit(main())"]
ENV = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "python"))
SAMPLE_EVERY = 5.0  # seconds between RSS readings
# records encoded one file each, for the mean
PER_FILE = {".csv": 50, ".npz": 50, ".sr": 50, ".png": 5}


def series(args, path: str) -> list:
    """Runs the capture; its (seconds, RSS KiB, file bytes) readings."""
    sim = harness.Sim(mode="scope", baud=args.baud)
    bridge = harness.Bridge(sim)
    try:
        p = subprocess.Popen(CAPTURE + ["--address", "127.0.0.1:%d" % bridge.port,
                                        "--continuous", "--output", path],
                             env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started = time.monotonic()
        readings = []
        while time.monotonic() - started < args.minutes * 60:
            time.sleep(SAMPLE_EVERY)
            if p.poll() is not None:
                raise harness.HarnessError("halvren-capture ended: %s" % p.communicate()[1])
            size = os.path.getsize(path) if os.path.exists(path) else 0
            readings.append((time.monotonic() - started, harness.rss_kib(p.pid), size))
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        if p.returncode != 0:
            raise harness.HarnessError("halvren-capture: %d %s%s" % (p.returncode, out, err))
        return readings
    finally:
        bridge.stop()
        sim.stop()


def per_record(ext: str, settings: dict, records: list) -> float:
    if ext == ".npz":
        return len(capture_files.encode(ext, settings, records)) / len(records)
    if ext == ".npz1":
        ext = ".npz"
    chosen = records[:PER_FILE[ext]]
    return sum(len(capture_files.encode(ext, settings, [r])) for r in chosen) / len(chosen)


def floats(records: list) -> float:
    """For scale: every record's volts and times as float64 arrays, uncompressed (np.savez)."""
    arrays = {"time": np.stack([next(iter(r.frame.channels.values())).time for r in records])}
    for c in records[0].frame.channels:
        arrays[c] = np.stack([r.frame.channels[c].volts for r in records])
    out = io.BytesIO()
    np.savez(out, **arrays)
    return len(out.getvalue()) / len(records)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--baud", type=int, default=115200)
    args = ap.parse_args()
    harness.SCPI = os.path.join(args.build, "halvren-scpi")
    harness.SIM = os.path.join(args.build, "halvren-sim")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "series.h5")
        readings = series(args, path)
        h5_size = os.path.getsize(path)
        capture = halvren.load(path)
    records = capture.records
    span = (records[-1].time - records[0].time).total_seconds()
    per_hour = (len(records) - 1) / span * 3600
    first = records[0].frame
    print("series: %d records of %s, %d points, in %.1f min at %d baud: %.0f records per hour"
          % (len(records), ", ".join(first.channels),
             next(iter(first.channels.values())).preamble.points, span / 60, args.baud,
             per_hour))
    rows = [(".h5 (the series, streamed)", h5_size / len(records))]
    rows.append((".npz (the series, one file)", per_record(".npz", capture.settings, records)))
    rows.append((".npz (one file per record)", per_record(".npz1", capture.settings, records)))
    for ext in (".csv", ".sr", ".png"):
        rows.append(("%s (one file per record)" % ext, per_record(ext, capture.settings, records)))
    rows.append(("for scale: volts and times as float64, np.savez", floats(records[:1000])))
    print("%-50s %14s %14s" % ("format", "bytes/record", "MB/hour"))
    for name, size in rows:
        print("%-50s %14.0f %14.1f" % (name, size, size * per_hour / 1e6))
    settled = [r for r in readings if r[0] >= 30] or readings
    rss = [r[1] for r in settled]
    print("RSS of halvren-capture from 30 s to %.1f min: first %d KiB, last %d KiB, min %d, "
          "max %d" % (readings[-1][0] / 60, rss[0], rss[-1], min(rss), max(rss)))
    minutes = {}
    for at, kib, size in readings:  # the first reading past each whole minute
        minutes.setdefault(int(at // 60), (at, kib, size))
    print("RSS by minute: " + ", ".join("%.0f s %d KiB" % (at, kib)
                                        for at, kib, _ in minutes.values()))
    print("file at the end: %d bytes" % h5_size)
    return 0


if __name__ == "__main__":
    sys.exit(main())
