"""Statistics of measurements as a scope shows them (count, mean, minimum, maximum, standard
deviation): kept running by halvren-log --stats, over a series by halvren-capture --measure,
each checked against NumPy over the same values."""

import csv
import datetime
import io
import json
import math
import signal
import subprocess
import threading

import pytest

import pyclient

np = pytest.importorskip("numpy")


def numpy_stats(values):
    v = np.array(values, dtype=float)
    return [len(v), v.mean(), v.min(), v.max(), v.std()]


rng = np.random.default_rng(7)


@pytest.mark.parametrize("values", [
    list(rng.normal(1000.0, 0.5, 200)),
    list(1e9 + rng.normal(0, 1e-3, 50)),  # a large offset: the naive sum of squares loses it all
    [3.0236220472415996] * 5,             # equal values: σ exactly 0, the mean exactly the value
    [2.5],
    [1.0, None, 3.0, float("nan"), 2.0],  # missing values are not counted
])
def test_running_and_whole_series_statistics_are_numpys(values):
    from halvren.programs.statistics import Running
    valid = [x for x in values if x is not None and math.isfinite(x)]
    running = Running()
    for x in values:
        running.add(x)
    want = numpy_stats(valid)
    for s in (running, Running.of(values)):
        assert s.values() == pytest.approx(want, rel=1e-12, abs=1e-12 * max(abs(want[1]), 1))
    if len(set(valid)) == 1:
        assert Running.of(values).values() == (len(valid), valid[0], valid[0], valid[0], 0.0)
    empty = Running.of([None])
    assert empty.count == 0 and empty.json() == [0, None, None, None, None]


def parse(text):
    table = list(csv.reader(io.StringIO(text)))
    head = table[0]
    return head, [dict(zip(head, r)) for r in table[1:]]


def varying(sim, stop):
    """Changes the simulated signal while a program measures it, so the values spread."""
    k = 0
    while not stop.is_set():
        sim.set("sig1.amp", "%.2f" % (1.0 + 0.1 * (k % 5)))
        sim.set("sig1.freq", 900 + 40 * (k % 4))
        k += 1
        stop.wait(0.03)


@pytest.fixture
def spread_sim(make_sim):
    sim = make_sim(mode="scope")
    stop = threading.Event()
    t = threading.Thread(target=varying, args=(sim, stop), daemon=True)
    t.start()
    yield sim
    stop.set()
    t.join(5)


NAMES = ["frequency", "peak_to_peak", "rise_time"]


def test_log_rows_carry_running_statistics_and_the_summary_is_numpys(spread_sim, make_bridge):
    bridge = make_bridge(spread_sim)
    p = pyclient.program("halvren-log", "--address", pyclient.address(bridge), "--measure", ",".join(NAMES),
                         "--count", 12, "--interval", 0.05, "--stats")
    assert p.returncode == 0, p.stderr
    head, rows = parse(p.stdout)
    assert head[-5:] == ["count", "mean", "minimum", "maximum", "std"]
    assert [r["function"] for r in rows] == ["CHAN1:" + n for n in NAMES] * 12
    acquisitions = [r["acquisition"] for r in rows]
    assert all(len(set(acquisitions[i:i + 3])) == 1 for i in range(0, len(rows), 3))  # one acquisition per group
    assert len(set(acquisitions)) == 12
    summary = {}
    for name in NAMES:
        mine = [r for r in rows if r["function"] == "CHAN1:" + name]
        values = [float(r["value"]) for r in mine]
        for k, r in enumerate(mine):
            got = [int(r["count"])] + [float(r[f]) for f in ("mean", "minimum", "maximum", "std")]
            want = numpy_stats(values[:k + 1])
            assert got == pytest.approx(want, rel=1e-9, abs=1e-12 * abs(want[1]))
        summary[name] = values
    assert np.std(summary["peak_to_peak"]) > 0.05 and np.std(summary["frequency"]) > 5  # the values did spread
    lines = p.stderr.splitlines()
    assert lines[0].split() == ["statistics", "count", "mean", "min", "max", "std"]
    for name, line in zip(NAMES, lines[1:]):
        assert line.split()[:2] == ["CHAN1:" + name, "12"]
    lo, hi = min(summary["frequency"]), max(summary["frequency"])
    assert "%.5g" % lo in lines[1] or "%.4f" % (lo / 1000) in lines[1], (lo, hi, lines[1])


def test_log_summary_on_ctrl_c_and_for_meter_readings(make_sim, make_bridge):
    bridge = make_bridge(make_sim(settle=10))
    p = subprocess.Popen([pyclient.path("halvren-log"), "--address", pyclient.address(bridge), "--interval", "0.05",
                          "--stats"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    try:
        for _ in range(4):
            lines.append(p.stdout.readline())
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=10)
    finally:
        p.kill()
    assert p.returncode == 0 and "Traceback" not in err, err
    head, rows = parse("".join(lines) + out)
    assert {r["value"] for r in rows} == {"1.234"} and rows[-1]["std"] == "0.0"
    assert err.splitlines()[1].split() == ["voltage-dc", str(len(rows)), "1.2340", "V", "1.2340", "V", "1.2340",
                                           "V", "0", "V"]


def test_capture_series_one_row_per_record_then_statistics(spread_sim, make_bridge, tmp_path):
    bridge = make_bridge(spread_sim)
    p = pyclient.program("halvren-capture", "--address", pyclient.address(bridge), "--source", "CHAN1",
                         "--measure", ",".join(NAMES), "--count", 6, "--format", "json",
                         "--output", tmp_path / "s.npz")
    assert p.returncode == 0, p.stderr
    data = json.loads(p.stdout)
    records = data["records"]
    assert [r["record"] for r in records] == [1, 2, 3, 4, 5, 6] and all(r["channel"] == "CHAN1" for r in records)
    times = [datetime.datetime.fromisoformat(r["time"]) for r in records]
    assert times == sorted(times) and all(t.tzinfo is not None for t in times)
    for s in data["statistics"]:
        values = [m["value"] for r in records for m in r["measurements"] if m["name"] == s["name"]]
        got = [s[f] for f in ("count", "mean", "minimum", "maximum", "std")]
        want = numpy_stats(values)
        assert got == pytest.approx(want, rel=1e-12, abs=1e-12 * abs(want[1]))
    assert [s["name"] for s in data["statistics"]] == NAMES
    p = pyclient.program("halvren-capture", "--address", pyclient.address(bridge), "--measure", "frequency,rms",
                         "--count", 2, "--output", tmp_path / "t.npz")
    assert p.returncode == 0, p.stderr
    table, stats = p.stdout.split("\n\n")
    head, *lines = table.splitlines()
    assert head.split() == ["record", "time", "channel", "frequency", "rms"]
    assert [line.split()[0] + line.split()[2] for line in lines] == ["1CHAN1", "1CHAN2", "2CHAN1", "2CHAN2"]
    assert [line.split()[:2] for line in stats.splitlines()[1:]] == [
        ["CHAN1:frequency", "2"], ["CHAN1:rms", "2"], ["CHAN2:frequency", "2"], ["CHAN2:rms", "2"]]
    p = pyclient.program("halvren-capture", "--address", pyclient.address(bridge), "--measure", "frequency",
                         "--count", 2, "--format", "csv", "--output", tmp_path / "u.npz")
    assert p.returncode == 0, p.stderr
    head, rows = parse(p.stdout)  # stdout stays one CSV table; the statistics go to stderr
    assert head == ["record", "time", "channel", "name", "value", "unit", "reason"] and len(rows) == 4
    assert p.stderr.startswith("statistics")
