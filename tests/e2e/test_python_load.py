"""Captures read back with halvren.load: every format round trip to the last bit, the saved
capture measured again by halvren-capture --input as it was measured live, the .npz and .h5 read
with NumPy and h5py alone, and an .h5 series that keeps every complete record however it ends."""

import datetime
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import zipfile

import pytest

import pyclient

np = pytest.importorskip("numpy")

PROGRAM = os.path.join(pyclient.PYTHON, "bin", "halvren-capture")
UTC = datetime.timezone.utc
INFO = {"program": "halvren-capture", "version": "1", "instrument": "Halvren,HM-200,,1.0.3",
        "mode": "SCOP", "timebase_s_per_div": 1e-3, "trigger_source": "CHAN1",
        "trigger_slope": "POS", "trigger_level_V": -0.25, "trigger_position_pct": 30,
        "trigger_sweep": "AUTO", "trigger_state_before": "TD", "data": "screen preview",
        "single": False, "points_requested": 0, "points_mode": "stride"}


def capture(bridge, *args, **kw):
    return pyclient.program("halvren-capture", "--address", pyclient.address(bridge), *args, **kw)


def records(channels, peak, points):
    """Records of every code 0 to 255 in a random order, with preambles of awkward scales."""
    from halvren import waveforms
    from halvren.load import Record
    rng = np.random.default_rng(len(points))
    out = []
    for number, n in enumerate(points, 1):
        frame = {}
        for i, c in enumerate(channels):
            pre = waveforms.Preamble.parse("0,%d,%d,1,%r,%r,0,%r,%d,128" % (
                int(peak), n, 1 / 29900, -n / 29900 * 0.3, 1 / (127 + i), i - 3))
            data = rng.permutation(np.resize(np.arange(256, dtype=np.uint8), pre.size))
            frame[c] = waveforms.Waveform.decode(c, pre, data.tobytes(), 40 + number)
        when = datetime.datetime(2026, 3, 1, 12, 0, number, 125000 * number, tzinfo=UTC)
        out.append(Record(number, when, "SING" if number == 2 else "AUTO",
                          "TD" if number == 1 else None, waveforms.Frame(40 + number, frame)))
    return out


def write(path, recs):
    from halvren.programs import capture_files
    if str(path).endswith(".h5"):
        stream = capture_files.Stream(str(path))
        for r in recs:
            stream.append(INFO, r)
        stream.close()
    else:
        path.write_bytes(capture_files.encode(os.path.splitext(str(path))[1], INFO, recs))


BOTH, ONE = ("CHAN1", "CHAN2"), ("CHAN2",)
ROUND_TRIPS = [  # extension, channels, peak, points of each record
    (".npz", BOTH, False, [300]),
    (".npz", BOTH, False, [300, 200, 300]),  # a shorter record among them is padded
    (".npz", ONE, True, [40, 40]),
    (".h5", BOTH, False, [300]),
    (".h5", BOTH, False, [300, 250, 320]),   # shorter, then longer than the first
    (".h5", ONE, True, [40, 40]),
    (".csv", BOTH, False, [300]),
    (".csv", ONE, True, [40]),
    (".sr", BOTH, False, [300]),
    (".sr", ONE, True, [40]),
]


@pytest.mark.parametrize("ext,channels,peak,points", ROUND_TRIPS)
def test_every_format_reads_back_the_records_it_was_given(tmp_path, ext, channels, peak, points):
    if ext == ".h5":
        pytest.importorskip("h5py")
    import halvren
    path = tmp_path / ("c" + ext)
    want = records(channels, peak, points)
    write(path, want)
    got = halvren.load(path)
    assert len(got.records) == len(want)
    for a, b in zip(want, got.records):
        assert (b.number, b.time, b.trigger_sweep, b.trigger_state, b.frame.sequence) == (
            a.number, a.time.replace(microsecond=a.time.microsecond // 1000 * 1000),
            a.trigger_sweep, a.trigger_state, a.frame.sequence)
        assert list(b.frame.channels) == list(channels)
        for c, w in a.frame.channels.items():
            r = b.frame.channels[c]
            assert (r.preamble, r.preamble.text, r.sequence) == (w.preamble, w.preamble.text, w.sequence)
            assert r.codes.dtype == np.uint8 and np.array_equal(r.codes, w.codes)
            assert np.array_equal(r.volts, w.volts) and np.array_equal(r.time, w.time)  # bit for bit
    assert {k: got.settings[k] for k in INFO} == dict(INFO, trigger_sweep=want[0].trigger_sweep)
    assert got.settings["channels"] == list(channels) and "records" not in got.settings
    volts = got.volts(channels[0])
    assert volts.shape == (len(points), max(points)) + ((2,) if peak else ())
    for i, n in enumerate(points):  # a shorter record padded with NaN
        assert np.isnan(volts[i, n:]).all() and not np.isnan(volts[i, :n]).any()


def test_an_npz_of_volts_reads_back_its_codes(tmp_path):
    """An .npz whose CHAN1/CHAN2 hold float64 volts (NaN-padded) and time, no codes."""
    import halvren
    from halvren.programs import capture_files
    want = records(BOTH, True, [40, 30])
    arrays = {"time": halvren.Capture({}, want).time(), "record": np.array([1, 2]),
              "metadata": np.array(json.dumps(capture_files.metadata(INFO, want)))}
    for c in BOTH:
        arrays[c] = halvren.Capture({}, want).volts(c)
        arrays[c + "_preamble"] = np.array([r.frame.channels[c].preamble.text for r in want])
    np.savez(tmp_path / "v.npz", **arrays)
    got = halvren.load(tmp_path / "v.npz").records
    for a, b in zip(want, got):
        for c in BOTH:
            assert np.array_equal(a.frame.channels[c].codes, b.frame.channels[c].codes)
            assert np.array_equal(a.frame.channels[c].volts, b.frame.channels[c].volts)


def _bad_sr(path):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("metadata", "[device 1]\n")


def _changed_volt(path):
    from halvren.programs import capture_files
    text = capture_files.encode(".csv", INFO, records(BOTH, False, [300])).decode()
    head, _, rows = text.rpartition("time_s,CHAN1_V,CHAN2_V\n")
    first, rest = rows.split("\n", 1)
    t, v1, v2 = first.split(",")
    path.write_text(head + "time_s,CHAN1_V,CHAN2_V\n" + ",".join([t, repr(float(v1) + 0.003), v2]) + "\n" + rest)


BAD_FILES = [  # name, how it is made, the error
    ("c.png", lambda p: p.write_bytes(b"\x89PNG"), "not a capture file (.npz, .h5, .csv or .sr)"),
    ("c.sr", _bad_sr, "not a capture of halvren-capture"),
    ("c.csv", lambda p: p.write_text("time_s,CHAN1_V\n0,1\n"), "not a capture of halvren-capture"),
    ("c.csv", _changed_volt, "CHAN1's volts do not follow from its preamble"),  # 0.4 of a code off
    ("c.npz", lambda p: np.savez(p, x=np.zeros(3)), "not a capture of halvren-capture"),
]


@pytest.mark.parametrize("name,make,error", BAD_FILES)
def test_a_file_that_is_not_a_capture_is_named_in_one_error(tmp_path, name, make, error):
    import halvren
    path = tmp_path / name
    make(path)
    with pytest.raises(halvren.BadFile) as e:
        halvren.load(path)
    assert str(e.value).startswith("%s: %s" % (path, error)) and "\n" not in str(e.value)
    with pytest.raises(FileNotFoundError):
        halvren.load(tmp_path / "none.npz")


REMEASURED = [  # options of the live capture, its file, --format
    (["--count", 2], "s.npz", "json"),
    (["--count", 3], "s.h5", "json"),
    (["--count", 2], "s.h5", "table"),
    (["--count", 2, "--source", "chan1"], "one.npz", "csv"),
    (["--points", 50, "--peak"], "p.npz", "json"),
    (["--points", 50, "--peak"], "p.h5", "table"),
    ([], "c.csv", "json"),
    (["--points", 50, "--peak"], "p.csv", "table"),
    ([], "c.sr", "csv"),
    (["--full"], "f.npz", "table"),
]


@pytest.mark.parametrize("options,name,fmt", REMEASURED)
def test_a_saved_capture_measures_as_it_did_live(make_sim, make_bridge, tmp_path, options, name, fmt):
    if name.endswith(".h5"):
        pytest.importorskip("h5py")
    bridge = make_bridge(make_sim(mode="scope"))
    out = tmp_path / name
    live = capture(bridge, *options, "--measure", "--format", fmt, "--output", out)
    assert live.returncode == 0, live.stderr
    bridge.stop()  # no bridge for the file
    again = pyclient.program("halvren-capture", "--input", out, "--measure", "--format", fmt)
    assert (again.returncode, again.stdout) == (0, live.stdout), again.stderr
    assert again.stderr in live.stderr  # the statistics of a CSV; the live one adds "wrote"
    assert "wrote " in live.stderr and "wrote " not in again.stderr


def test_input_picks_a_channel_and_takes_no_option_of_a_live_capture(make_sim, make_bridge, tmp_path):
    bridge = make_bridge(make_sim(mode="scope"))
    out = tmp_path / "c.npz"
    assert capture(bridge, "--output", out).returncode == 0
    both = pyclient.program("halvren-capture", "--input", out, "--measure", "frequency", "--format", "json")
    one = pyclient.program("halvren-capture", "--input", out, "--measure", "frequency", "--format", "json",
                           "--source", "chan2")
    assert json.loads(one.stdout) == {"CHAN2": json.loads(both.stdout)["CHAN2"]}, one.stderr
    for args, status, line in [
        ([], 2, "--input needs --measure"),
        (["--measure", "--output", tmp_path / "x.csv"], 2, "--input reads a saved capture: --output is for one from the bridge"),
        (["--measure", "--count", 2], 2, "--input reads a saved capture: --count is for one from the bridge"),
        (["--measure", "--trigger-level", "1"], 2, "--input reads a saved capture: --trigger-level is for one from the bridge"),
    ]:
        p = pyclient.program("halvren-capture", "--input", out, *args)
        assert p.returncode == status and p.stderr.splitlines()[-1].endswith(line), p.stderr
    p = pyclient.program("halvren-capture", "--input", tmp_path / "none.npz", "--measure")
    assert (p.returncode, p.stderr) == (1, "halvren-capture: %s: No such file or directory\n" % (tmp_path / "none.npz"))


NUMPY_ALONE = r"""
import sys
try:
    import halvren
    sys.exit("halvren importable")
except ImportError:
    pass
import numpy as np
path, out = sys.argv[1:]
if path.endswith(".h5"):
    import h5py
    f = h5py.File(path, "r")
    assert f.attrs["channels"].tolist() == ["CHAN1", "CHAN2"] and f.attrs["program"] == "halvren-capture"
else:
    f = np.load(path)
result = {}
for i in range(len(f["record"])):
    n = f["points"][i]
    result["time%d" % i] = f["x_origin"][i] + f["x_increment"][i] * np.arange(n)
    for c in ("CHAN1", "CHAN2"):
        result["%s%d" % (c, i)] = (f[c + "_codes"][i][:n] - f[c + "_zero"][i]) * f[c + "_gain"][i]
np.savez(out, **result)
"""


@pytest.mark.parametrize("ext", [".npz", ".h5"])
def test_numpy_and_h5py_alone_read_the_volts_as_the_readme_says(tmp_path, ext):
    if ext == ".h5":
        pytest.importorskip("h5py")
    import halvren
    path = tmp_path / ("c" + ext)
    write(path, records(BOTH, False, [300, 200]))
    p = subprocess.run([sys.executable, "-I", "-c", NUMPY_ALONE, str(path), str(tmp_path / "out.npz")],
                       capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    read = np.load(tmp_path / "out.npz")
    for i, r in enumerate(halvren.load(path).records):
        assert np.array_equal(read["time%d" % i], r.frame.channels["CHAN1"].time)
        for c, w in r.frame.channels.items():
            assert np.array_equal(read["%s%d" % (c, i)], w.volts)


def _series(bridge, out, *options, **kw):
    """An .h5 series of --single records, once records 1 and 2 are complete."""
    p = subprocess.Popen([PROGRAM, "--address", pyclient.address(bridge), "--single", "--points", "50",
                          "--output", out] + [str(o) for o in options],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    seen = ""
    while "record 3: waiting for the trigger" not in seen:
        line = p.stderr.readline()
        assert line, seen
        seen += line
    return p


ENDS = [  # options, how the series ends, status, last line on stderr (None: none)
    (["--continuous"], signal.SIGINT, 0, None),
    (["--continuous"], signal.SIGTERM, 0, None),
    (["--count", 5], signal.SIGTERM, 1, "halvren-capture: interrupted after 2 complete records, kept"),
    (["--continuous"], signal.SIGKILL, -9, None),  # no end at all: the disk holds what was flushed
]


@pytest.mark.parametrize("options,end,status,last", ENDS)
def test_an_h5_series_holds_every_complete_record_however_it_ends(make_sim, make_bridge, tmp_path,
                                                                   options, end, status, last):
    h5py = pytest.importorskip("h5py")
    import halvren
    from halvren.programs import capture_files
    bridge = make_bridge(make_sim(mode="scope", single_delay=1500))
    out = tmp_path / "s.h5"
    p = _series(bridge, out, *options)
    p.send_signal(end)
    stdout, err = p.communicate(timeout=20)
    assert p.returncode == status and "Traceback" not in err, err
    if last:
        assert err.splitlines()[-1] == last, err
    if end != signal.SIGKILL:
        assert stdout == "wrote %s: 2 records, CHAN1, CHAN2, 50 points each\n" % out
        assert os.path.getsize(out) < capture_files.Stream.MARGIN  # the reserved space given back
    got = halvren.load(out)
    assert [r.number for r in got.records] == [1, 2] and got.settings["data"] == "full record"
    with h5py.File(out, "r") as f:
        assert f["CHAN1_codes"].shape == (2, 50) and f["CHAN1_codes"].compression == "gzip"
        assert f["CHAN1_codes"].chunks == (1, 50)


def _limit_file_size(size):
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))


def test_an_h5_series_with_no_room_for_its_first_record_leaves_no_file(make_sim, make_bridge, tmp_path):
    pytest.importorskip("h5py")
    bridge = make_bridge(make_sim(mode="scope"))
    out = tmp_path / "s.h5"
    p = subprocess.run([PROGRAM, "--address", pyclient.address(bridge), "--continuous", "--output", str(out)],
                       capture_output=True, text=True, timeout=60, preexec_fn=_limit_file_size(1 << 16))
    assert (p.returncode, p.stdout, p.stderr) == (1, "", "halvren-capture: %s: File too large\n" % out)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("how", ["tmpfs", "RLIMIT_FSIZE"])
def test_a_full_disk_ends_an_h5_series_with_every_record_before_it(make_sim, make_bridge, tmp_path, how):
    pytest.importorskip("h5py")
    import halvren
    bridge = make_bridge(make_sim(mode="scope"))
    room = tmp_path / "room"
    room.mkdir()
    out = room / "s.h5"
    argv = [PROGRAM, "--address", pyclient.address(bridge), "--full", "--continuous", "--output", str(out)]
    if how == "tmpfs":
        if shutil.which("unshare") is None or subprocess.run(
                ["unshare", "-m", "mount", "-t", "tmpfs", "-o", "size=1m", "none", str(room)],
                capture_output=True).returncode != 0:
            pytest.skip("no private mount namespace with a tmpfs here")
        # the file is read inside the namespace, before the tmpfs goes with it
        script = ('mount -t tmpfs -o size=1m none "$1" && shift && "$@"; s=$?; '
                  'cp "$0/s.h5" "$0.copy.h5"; exit $s')
        argv = ["unshare", "-m", "sh", "-c", script, str(room), str(room)] + argv
        p = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        kept = tmp_path / "room.copy.h5"
        reason = "No space left on device"
    else:
        p = subprocess.run(argv, capture_output=True, text=True, timeout=120, preexec_fn=_limit_file_size(1 << 20))
        kept = out
        reason = "File too large"
    lines = p.stderr.splitlines()
    assert p.returncode == 1 and "Traceback" not in p.stderr, p.stderr
    count = int(p.stdout.split(": ")[1].split()[0])
    assert lines[-1] == "halvren-capture: %s: %s (after %d complete records, kept)" % (out, reason, count)
    assert count >= 2, p.stdout
    got = halvren.load(kept)
    assert [r.number for r in got.records] == list(range(1, count + 1))
    assert all(w.codes.shape == (65536,) for r in got.records for w in r.frame.channels.values())


FAKE_H5PY = "raise ImportError('No module named h5py')\n"


def test_without_h5py_an_h5_is_one_line_and_the_rest_works(make_sim, make_bridge, tmp_path):
    fake = tmp_path / "fake" / "h5py"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text(FAKE_H5PY)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(fake.parent), os.environ.get("PYTHONPATH", "")]))
    bridge = make_bridge(make_sim(mode="scope"))
    p = capture(bridge, "--output", tmp_path / "c.h5", env=env)
    assert (p.returncode, p.stderr) == (1, "halvren-capture: an .h5 file needs h5py (Debian: python3-h5py)\n")
    assert not (tmp_path / "c.h5").exists()
    p = capture(bridge, "--output", tmp_path / "c.npz", "--measure", "frequency", env=env)
    assert p.returncode == 0, p.stderr
    (tmp_path / "s.h5").write_bytes(b"")
    p = pyclient.program("halvren-capture", "--input", tmp_path / "s.h5", "--measure", env=env)
    assert (p.returncode, p.stderr) == (
        1, "halvren-capture: %s: reading an .h5 file needs h5py (Debian: python3-h5py)\n" % (tmp_path / "s.h5"))
