#!/usr/bin/python3
"""Runs the micro-benchmarks (halvren-bench) several times and prints min / median / max of each
as a Markdown table.

    bench/micro.py [--build DIR] [--runs N] [--filter REGEX]

Arguments after "--" go to halvren-bench unchanged.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fmt_time(ns):
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.2f us" % (ns / 1e3)
    return "%.0f ns" % ns


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--filter", default=".")
    ap.add_argument("rest", nargs="*")
    a = ap.parse_args()
    exe = os.path.join(a.build, "halvren-bench")
    if not os.access(exe, os.X_OK):
        print("micro.py: %s not built" % exe, file=sys.stderr)
        return 1
    r = subprocess.run([exe, "--benchmark_filter=" + a.filter, "--benchmark_format=json",
                        "--benchmark_repetitions=%d" % a.runs, *a.rest],
                       capture_output=True, text=True, timeout=1800)
    if r.returncode != 0:
        print("micro.py: halvren-bench failed: %s" % r.stderr.strip(), file=sys.stderr)
        return 1
    report = json.loads(r.stdout)
    runs = {}
    order = []
    for b in report["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name = b["run_name"]
        if name not in runs:
            order.append(name)
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        runs.setdefault(name, []).append((b["cpu_time"] * scale, b))
    print("halvren-bench, %d runs each (CPU time per iteration); %s" % (
        a.runs, report["context"].get("date", "")))
    print()
    print("| benchmark | min | median | max | throughput (median run) |")
    print("|---|---:|---:|---:|---|")
    for name in order:
        times = sorted(t for t, _ in runs[name])
        median_run = sorted(runs[name], key=lambda x: x[0])[len(times) // 2][1]
        rate = []
        if "items_per_second" in median_run:
            rate.append("%.3g items/s" % median_run["items_per_second"])
        if "bytes_per_second" in median_run:
            rate.append("%.3g MB/s" % (median_run["bytes_per_second"] / 1e6))
        print("| %s | %s | %s | %s | %s |" % (name, fmt_time(times[0]), fmt_time(statistics.median(times)),
                                              fmt_time(times[-1]), ", ".join(rate)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
