"""halvren-log, halvren-capture and halvren-view as a user runs them: files they write, their
--help, and one line on stderr (never a traceback) with a non-zero exit for the expected faults."""

import csv
import os
import datetime
import io
import signal
import subprocess
import sys
import time

import pytest

import harness
import pyclient

np = pytest.importorskip("numpy")
image = pytest.importorskip("matplotlib.image")

PROGRAMS = ["halvren-log", "halvren-capture", "halvren-view"]
TRACES = {"CHAN1": (1.0, 0.498, 0.055), "CHAN2": (0.122, 0.467, 0.706)}  # tab:orange, tab:blue


def pixels_near(rgb, colour, tolerance=0.08):
    return int(np.count_nonzero(np.all(np.abs(rgb - np.array(colour)) < tolerance, axis=-1)))


def rows(text):
    table = list(csv.reader(io.StringIO(text)))
    assert table[0] == ["time", "function", "value", "unit", "status", "overload", "error", "acquisition", "repeat"]
    return table[1:]


@pytest.mark.parametrize("name", PROGRAMS)
def test_help(name):
    p = pyclient.program(name, "--help")
    assert p.returncode == 0 and p.stderr == ""
    assert p.stdout.startswith("usage: " + name) and "--address HOST:PORT" in p.stdout and "--resource" in p.stdout


def test_log_to_stdout_and_to_a_file(make_sim, make_bridge, tmp_path):
    bridge = make_bridge(make_sim(settle=10))
    p = pyclient.program("halvren-log", "--resource", "TCPIP::127.0.0.1::%d::SOCKET" % bridge.port,
                         "--function", "resistance", "--count", 3, "--interval", 0.2)
    assert p.returncode == 0, p.stderr
    table = rows(p.stdout)
    row = ["resistance", "4700.0", "ohm", "0", "0", "", ""]
    assert [r[1:] for r in table] == [row + ["0"], row + ["1"], row + ["1"]]  # a steady reading repeats
    stamps = [datetime.datetime.fromisoformat(r[0]) for r in table]
    assert all(s.tzinfo is not None for s in stamps)
    gaps = [(b - a).total_seconds() for a, b in zip(stamps, stamps[1:])]
    assert all(0.15 < g < 0.5 for g in gaps), gaps
    out = tmp_path / "log.csv"
    started = time.monotonic()
    p = pyclient.program("halvren-log", "--address", pyclient.address(bridge), "--duration", 1.6,
                         "--interval", 0.4, "--output", out)
    assert p.returncode == 0, p.stderr
    assert 1.1 < time.monotonic() - started < 10
    assert len(rows(out.read_text())) == 4
    assert "halvren-log: 3 readings (1 s)\n" in p.stderr  # progress past a second


def test_log_ends_cleanly_on_ctrl_c_with_every_line_whole(bridge, tmp_path):
    for attempt in range(3):
        out = tmp_path / ("log%d.csv" % attempt)
        p = subprocess.Popen([pyclient.path("halvren-log"), "--address", pyclient.address(bridge),
                              "--interval", "0", "--output", str(out)], stderr=subprocess.PIPE, text=True)
        harness.wait_until(lambda: out.exists() and out.stat().st_size > 2000 + 3000 * attempt)
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=10)
        assert p.returncode == 0 and "Traceback" not in err, err
        text = out.read_text()
        assert text.endswith("\n")
        table = rows(text)
        assert len(table) > 10
        assert all(len(r) == 9 and (r[2:5] == ["1.234", "V", "0"] or r[2:5] == ["", "V", "1"])
                   for r in table), table


def test_log_overload_and_no_reading_columns(make_sim, make_bridge):
    sim = make_sim(settle=0)  # the first row is then the forced status, not a settling record
    bridge = make_bridge(sim)
    sim.set("dmm.status", 2)
    p = pyclient.program("halvren-log", "--address", pyclient.address(bridge), "--count", 1, "--interval", 0)
    assert rows(p.stdout)[0][2:] == ["", "V", "6", "1", "", "", "0"]
    sim.set("dmm.status", 0)
    sim.set("dmm.value", "nan")  # a record without a value: "no reading" in the line
    p = pyclient.program("halvren-log", "--address", pyclient.address(bridge), "--count", 1, "--interval", 0)
    assert rows(p.stdout)[0][2:] == ["", "V", "1", "0", "", "", "0"]


CAPTURES = [  # options, channels, points
    (["--source", "both"], ["CHAN1", "CHAN2"], 300),
    (["--source", "CHAN2", "--full"], ["CHAN2"], 65536),
    (["--single"], ["CHAN1", "CHAN2"], 65536),  # the single acquisition's full record
    (["--single", "--full", "--points", "1000"], ["CHAN1", "CHAN2"], 993),
    (["--full", "--points", "65536", "--source", "chan1"], ["CHAN1"], 65536),  # the largest --points
]


@pytest.mark.parametrize("options,channels,points", CAPTURES)
def test_capture_to_csv_and_npz(make_sim, make_bridge, tmp_path, options, channels, points):
    bridge = make_bridge(make_sim(mode="scope", single_delay=50))
    npz = tmp_path / "c.npz"
    p = pyclient.program("halvren-capture", "--address", pyclient.address(bridge), "--output", npz, *options)
    assert p.returncode == 0, p.stderr
    assert "wrote %s: acquisition" % npz in p.stdout
    data = np.load(npz)
    assert sorted(data.files) == sorted(["sequence", "record", "record_time", "trigger_sweep", "trigger_state",
                                         "points", "x_origin", "x_increment", "metadata"]
                                        + [c + k for c in channels for k in ("_codes", "_preamble", "_gain", "_zero")])
    assert list(data["points"]) == [points] and data["x_origin"][0] == pytest.approx(-0.005)
    for c in channels:
        pre = str(data[c + "_preamble"][0]).split(",")
        assert int(pre[2]) == points and data[c + "_codes"].shape == (1, points)
        assert data[c + "_codes"].dtype == np.uint8
        assert (data[c + "_gain"][0], data[c + "_zero"][0]) == (float(pre[7]), float(pre[8]) + int(pre[9]))
    p = pyclient.program("halvren-capture", "--address", pyclient.address(bridge), *options)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    comments = [line for line in lines if line.startswith("# ")]
    assert lines[:len(comments)] == comments and "# program: halvren-capture" in comments
    assert sorted(line.split("_preamble: ")[0] for line in comments if "_preamble: " in line) == ["# " + c for c in channels]
    assert lines[len(comments)] == ",".join(["time_s"] + [c + "_V" for c in channels])
    table = np.loadtxt(io.StringIO(p.stdout), delimiter=",", skiprows=len(comments) + 1)
    assert table.shape == (points, 1 + len(channels))


@pytest.mark.parametrize("held", [0, 1])  # the screen preview, the full capture
def test_capture_and_view_pictures_show_both_traces(sim, bridge, tmp_path, held):
    sim.set("mode", "scope")
    sim.set("held", held)
    for name, options in (("halvren-capture", ["--full"] if held else []), ("halvren-view", ["--frames", 3])):
        output = tmp_path / (name + ".png")
        p = pyclient.program(name, "--address", pyclient.address(bridge), "--output", output, *options)
        assert p.returncode == 0, p.stderr
        rgb = image.imread(str(output))[..., :3]
        assert rgb.shape[0] >= 300 and rgb.shape[1] >= 600
        for channel, colour in TRACES.items():
            assert pixels_near(rgb, colour) >= 500, (name, channel)
        assert pixels_near(rgb, (0.839, 0.153, 0.157)) >= 100, name  # tab:red: the trigger marker
    assert "wrote %s: 3 updates in " % output in p.stdout


def test_view_shows_the_reading_and_its_trend_in_multimeter_mode(bridge, tmp_path):
    output = tmp_path / "dmm.png"
    p = pyclient.program("halvren-view", "--address", pyclient.address(bridge), "--frames", 10, "--output", output)
    assert p.returncode == 0, p.stderr
    rgb = image.imread(str(output))[..., :3]
    top, bottom = rgb[:rgb.shape[0] // 2], rgb[rgb.shape[0] // 2:]
    assert np.count_nonzero(top.sum(axis=-1) < 0.5) > 4000  # the reading, large
    assert pixels_near(bottom, TRACES["CHAN2"]) > 20  # the trend of ten readings (tab:blue)
    assert pixels_near(rgb, TRACES["CHAN1"]) == 0


def test_faults_are_one_line_and_no_traceback(make_sim, make_bridge, clients, tmp_path):
    gone = harness.Bridge(make_sim())
    port = gone.port
    gone.stop()
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim)
    holder = clients(bridge)
    assert holder.query("*IDN?").startswith("Halvren,")
    cases = []
    for name in PROGRAMS:
        args = ["--output", tmp_path / (name + ".png"), "--frames", 1] if name == "halvren-view" else []
        cases.append((name, ["--address", "127.0.0.1:%d" % port] + args,
                      "%s: no bridge at 127.0.0.1:%d: connection refused (is halvren-scpi running?)" % (name, port)))
        cases.append((name, ["--address", pyclient.address(bridge)] + args,
                      "%s: the bridge at %s is busy: another client holds its connection (ours was closed at once)"
                      % (name, pyclient.address(bridge))))
    cases.append(("halvren-capture", ["--resource", "TCPIP::127.0.0.1::%d::SOCKET" % port, "--output", tmp_path / "x.txt"],
                  None))  # a usage error: argparse's own two lines, exit 2
    for name, args, line in cases:
        p = pyclient.program(name, *args)
        assert "Traceback" not in p.stderr, (name, p.stderr)
        if line is None:
            assert p.returncode == 2 and "the extension must be one of .csv, .npz, .h5, .sr, .png" in p.stderr
        else:
            assert (p.returncode, p.stderr) == (1, line + "\n"), name
    holder.close()
    # a broken meter link: -310 and the hint
    sim.fault("silent")
    p = harness.wait_until(lambda: _not_busy(pyclient.program("halvren-log", "--address", pyclient.address(bridge), "--count", 1)))
    assert p.returncode == 1 and p.stderr.count("\n") == 1 and "Traceback" not in p.stderr
    assert '-310 "Serial Debug transport error": the meter link failed; restart the bridge to reconnect' in p.stderr


def _not_busy(p):
    return None if "busy" in p.stderr else p


USAGE_ERRORS = [  # checked before any connection: argparse's two lines and exit 2
    ("halvren-capture", ["--points", 65537], "--points must be 0 to 65536, not 65537"),
    ("halvren-capture", ["--points", -1], "--points must be 0 to 65536, not -1"),
    ("halvren-capture", ["--duration", "nan"], "argument --duration: 'nan' is not a finite number"),
    ("halvren-capture", ["--trigger-timeout", "-1"], "argument --trigger-timeout: '-1' is negative"),
    ("halvren-capture", ["--trigger-timeout", "inf"], "argument --trigger-timeout: 'inf' is not a finite number"),
    ("halvren-capture", ["--timeout", "0"], "argument --timeout: '0' is not above 0"),
    ("halvren-capture", ["--count", 0], "argument --count: '0' is below 1"),
    ("halvren-capture", ["--count", 2], "a series of records goes into one .npz or .h5, or one file per record with --split"),
    ("halvren-capture", ["--continuous", "--output", "c.sr"], "a series of records goes into one .npz or .h5"),
    ("halvren-capture", ["--split", "--output", "c.h5"], "--split: an .h5 series is one file, written record by record"),
    ("halvren-capture", ["--split"], "--split needs --output NAME.EXT"),
    ("halvren-capture", ["--peak"], "--peak needs --points N"),
    ("halvren-capture", ["--format", "json"], "--format is for --measure"),
    ("halvren-capture", ["--measure", "frequency,bogus"], "--measure: "),
    ("halvren-view", ["--output", "v.png"], "--output needs --frames N"),
    ("halvren-view", ["--frames", 1, "--output", "v.bmp"], "--output: the extension must be one of .eps, "),
    ("halvren-view", ["--frames", 1, "--output", "v.pgf"], "--output: the extension must be one of .eps, "),
    ("halvren-view", ["--frames", 0], "argument --frames: '0' is below 1"),
    ("halvren-view", ["--frames", -3], "argument --frames: '-3' is below 1"),
    ("halvren-log", ["--function", "volt:dcx"], "unknown meter function 'volt:dcx'"),
    ("halvren-log", ["--measure", "frequency,bogus"], "--measure: no measurement 'bogus'"),
]


@pytest.mark.parametrize("name,args,message", USAGE_ERRORS)
def test_usage_errors(name, args, message):
    p = pyclient.program(name, "--address", "127.0.0.1:1", *args)
    assert p.returncode == 2 and p.stderr.startswith("usage: " + name), p.stderr
    assert p.stderr.splitlines()[-1].startswith("%s: error: %s" % (name, message)), p.stderr


def test_log_takes_scpi_paths_in_any_case_and_view_other_picture_formats(make_sim, make_bridge, tmp_path):
    bridge = make_bridge(make_sim(mode="scope", settle=10))
    p = pyclient.program("halvren-view", "--address", pyclient.address(bridge), "--frames", 1,
                         "--output", tmp_path / "v.SVG")
    assert p.returncode == 0, p.stderr
    assert (tmp_path / "v.SVG").read_text().startswith("<?xml")
    p = pyclient.program("halvren-log", "--address", pyclient.address(bridge), "--function", "res",
                         "--count", 1, "--interval", 0)
    assert p.returncode == 0, p.stderr
    assert rows(p.stdout)[0][1:4] == ["resistance", "4700.0", "ohm"]


def test_capture_switches_to_oscilloscope_mode_only_when_needed(make_sim, make_bridge, tmp_path):
    sim = make_sim()  # in multimeter mode
    bridge = make_bridge(sim)
    for switches in (1, 0):  # then already there
        sim.clear_log()
        p = pyclient.program("halvren-capture", "--address", pyclient.address(bridge), "--source", "chan1",
                             "--output", tmp_path / "c.NPZ")
        assert p.returncode == 0, p.stderr
        assert sim.get("mode") == "scope"
        assert np.load(tmp_path / "c.NPZ")["CHAN1_codes"].shape == (1, 300)
        assert harness.opcodes(sim.log()).count(harness.OP_SET_MODE) == switches
    assert sorted(f.name for f in tmp_path.iterdir()) == ["c.NPZ"]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_capture_interrupted_by_a_signal_leaves_no_file(make_sim, make_bridge, tmp_path, sig):
    bridge = make_bridge(make_sim(mode="scope", single_delay=60000))
    p = subprocess.Popen([pyclient.path("halvren-capture"), "--address", pyclient.address(bridge),
                          "--single", "--output", str(tmp_path / "c.csv")], stderr=subprocess.PIPE, text=True)
    assert p.stderr.readline() == "halvren-capture: record 1: waiting for the trigger (1 s)\n"
    p.send_signal(sig)
    _, err = p.communicate(timeout=10)
    assert (p.returncode, err) == (1, "halvren-capture: interrupted\n")
    assert list(tmp_path.iterdir()) == []


def _caught(pid, sig):
    """True once the process has a handler of its own for sig (SigCgt in /proc)."""
    with open("/proc/%d/status" % pid) as f:
        mask = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
    return bool(mask >> (sig - 1) & 1)


def _mapped(pid, name):
    with open("/proc/%d/maps" % pid) as f:
        return name in f.read()


EARLY = [  # program, options, signal, exit status, standard error
    ("halvren-log", [], signal.SIGINT, 0, ""),
    ("halvren-log", [], signal.SIGTERM, 0, ""),
    ("halvren-capture", [], signal.SIGINT, 1, "halvren-capture: interrupted\n"),
    ("halvren-capture", [], signal.SIGTERM, 1, "halvren-capture: interrupted\n"),
    ("halvren-view", [], signal.SIGINT, 0, ""),
    ("halvren-view", [], signal.SIGTERM, 0, ""),
    ("halvren-view", ["--frames", 3, "--output", "v.png"], signal.SIGTERM, 1,
     "halvren-view: stopped before the first update: no picture written\n"),
]


@pytest.mark.parametrize("name,options,sig,status,err", EARLY)
def test_a_signal_while_the_program_loads_ends_it_as_one_a_moment_later(tmp_path, name, options, sig, status, err):
    # no bridge at port 1: a signal that were lost would show as "no bridge" instead
    p = subprocess.Popen([pyclient.path(name), "--address", "127.0.0.1:1"] + [str(o) for o in options],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    try:
        # SIGTERM caught (SIGINT is the interpreter's own from the start): the program's first lines
        # have run; NumPy not yet mapped: its imports, a fifth of a second, are still ahead
        assert harness.wait_until(lambda: _caught(p.pid, signal.SIGTERM), interval=0.001)
        assert not _mapped(p.pid, "_multiarray_umath")
        p.send_signal(sig)
        out, error = p.communicate(timeout=30)
    finally:
        p.kill()
    assert (p.returncode, out, error) == (status, "", err)
    assert list(tmp_path.iterdir()) == []


def test_capture_replaces_its_file_only_once_written(tmp_path, monkeypatch):
    from halvren.programs import capture_files
    target = tmp_path / "c.csv"
    target.write_text("before")
    target.chmod(0o640)

    def full(fd):
        raise OSError(28, "No space left on device")

    with monkeypatch.context() as m:
        m.setattr(capture_files.os, "fsync", full)
        with pytest.raises(OSError) as failed:
            capture_files.write_whole(str(target), b"partial")
    assert failed.value.filename == str(target) and failed.value.errno == 28
    assert [f.name for f in tmp_path.iterdir()] == ["c.csv"] and target.read_text() == "before"
    capture_files.write_whole(str(target), b"after")
    assert [f.name for f in tmp_path.iterdir()] == ["c.csv"] and target.read_text() == "after"
    assert target.stat().st_mode & 0o777 == 0o640  # an existing file keeps its mode
    fresh = tmp_path / "d.csv"
    capture_files.write_whole(str(fresh), b"new")
    assert fresh.stat().st_mode & 0o777 == 0o666 & ~_umask()


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_cmake_install_of_the_python_component(tmp_path):
    build = os.path.dirname(harness.SCPI)
    if not os.path.exists(os.path.join(build, "cmake_install.cmake")):
        pytest.skip("no CMake build beside the bridge")
    p = subprocess.run(["cmake", "--install", build, "--prefix", str(tmp_path), "--component", "python"],
                       capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    site = tmp_path / "lib" / ("python%d.%d" % sys.version_info[:2]) / "dist-packages"
    package = site / "halvren"
    assert (package / "__init__.py").is_file() and (package / "programs" / "view.py").is_file()
    assert not list(package.rglob("__pycache__"))
    env = dict(os.environ, PYTHONPATH=str(site))
    for name in PROGRAMS:
        installed = tmp_path / "bin" / name
        assert installed.read_text().startswith("#!/usr/bin/python3\n") and os.access(installed, os.X_OK)
        p = subprocess.run([str(installed), "--help"], capture_output=True, text=True, timeout=60,
                           env=env)
        assert p.returncode == 0 and p.stdout.startswith("usage: " + name), p.stderr
