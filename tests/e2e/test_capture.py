"""halvren-capture as a user runs it: series of records with their settings, sigrok session files
read back by the real sigrok-cli, measurements, outputs checked before the transfer and written
whole, Ctrl-C that keeps what is complete and resets an abandoned transfer."""

import datetime
import io
import json
import math
import os
import re
import shutil
import signal
import subprocess
import time
import zipfile

import pytest

import harness
import pyclient

np = pytest.importorskip("numpy")

PROGRAM = os.path.join(pyclient.PYTHON, "bin", "halvren-capture")


def capture(bridge, *args, **kw):
    return pyclient.program("halvren-capture", "--address", pyclient.address(bridge), *args, **kw)


def loaded(path):
    import halvren
    return halvren.load(path)


def start(bridge, *args):
    return subprocess.Popen([PROGRAM, "--address", pyclient.address(bridge)] + [str(a) for a in args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_a_series_into_one_npz_carries_its_settings_and_every_record(make_sim, make_bridge, tmp_path):
    sim = make_sim(mode="scope", single_delay=50)
    sim.set("level", 500)
    sim.set("position", 30)
    bridge = make_bridge(sim)
    out = tmp_path / "s.npz"
    before = datetime.datetime.now(datetime.timezone.utc)
    p = capture(bridge, "--single", "--count", 3, "--points", 1000, "--output", out)
    assert p.returncode == 0, p.stderr
    assert p.stdout == "wrote %s: 3 records, CHAN1, CHAN2, 993 points each\n" % out
    data = np.load(out)
    for name in ("CHAN1_codes", "CHAN2_codes"):
        assert data[name].shape == (3, 993) and data[name].dtype == np.uint8
    assert list(data["points"]) == [993] * 3
    assert data["CHAN1_preamble"].shape == (3,) and list(data["record"]) == [1, 2, 3]
    assert len(set(data["sequence"])) == 3  # three acquisitions, not one read three times
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+00:00", str(t)) for t in data["record_time"])
    stamps = [datetime.datetime.fromisoformat(t) for t in data["record_time"]]
    assert before <= stamps[0] <= stamps[1] <= stamps[2] and stamps[0].utcoffset() == datetime.timedelta(0)
    meta = json.loads(str(data["metadata"]))
    import halvren
    assert {k: meta[k] for k in ("program", "version", "instrument", "mode", "trigger_source", "trigger_slope",
                                 "trigger_level_V", "trigger_position_pct", "trigger_sweep", "data", "points")} == {
        "program": "halvren-capture", "version": halvren.__version__, "instrument": "Halvren,HM-200,,1.0.3",
        "mode": "SCOP", "trigger_source": "CHAN1", "trigger_slope": "POS", "trigger_level_V": 0.5,
        "trigger_position_pct": 30, "trigger_sweep": "SING", "data": "full record", "points": 993}
    assert meta["timebase_s_per_div"] == 0.001 and meta["sample_interval_s"] < meta["x_increment_s"]
    assert meta["decimation"].startswith("1 sample in 66 of the record kept")
    assert [r["sequence"] for r in meta["records"]] == list(data["sequence"])
    assert meta["records"][2]["preambles"]["CHAN2"] == str(data["CHAN2_preamble"][2])


def test_split_records_are_numbered_files_with_their_settings(make_sim, make_bridge, tmp_path):
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim)
    p = capture(bridge, "--count", 2, "--split", "--points", 5, "--source", "chan2", "--output", tmp_path / "d.csv")
    assert p.returncode == 0, p.stderr
    assert sorted(f.name for f in tmp_path.iterdir()) == ["d-0001.csv", "d-0002.csv"]
    for n, name in enumerate(["d-0001.csv", "d-0002.csv"], 1):
        text = (tmp_path / name).read_text()
        keys = pyclient.csv_comments(text)
        assert keys["record"] == str(n) and keys["channels"] == "CHAN2" and keys["data"] == "screen preview"
        # a preview series asks the state once, before its first record
        assert keys["trigger_state"] == (keys["trigger_state_before"] if n == 1 else "null")
        assert datetime.datetime.fromisoformat(keys["time"]).utcoffset() == datetime.timedelta(0)
        # five points of the 500 Hz square: the file says the record is thinned and what aliases
        assert keys["decimation"] == "1 sample in 60 of the record kept: signals above 249.167 Hz alias"
        assert text.splitlines()[len(keys)] == "time_s,CHAN2_V"
        assert np.loadtxt(io.StringIO(text), delimiter=",", skiprows=len(keys) + 1).shape == (5, 2)


def test_peak_points_keep_what_thinning_hides(make_sim, make_bridge, tmp_path):
    bridge = make_bridge(make_sim(mode="scope"))
    p = capture(bridge, "--points", 5, "--peak", "--source", "chan2")  # 500 Hz square, 2 ms per point
    assert p.returncode == 0, p.stderr
    keys = pyclient.csv_comments(p.stdout)
    assert keys["decimation"] == "minimum and maximum of every 60 samples of the record (peak): no excursion is lost"
    assert p.stdout.splitlines()[len(keys)] == "time_s,CHAN2_min_V,CHAN2_max_V"
    table = np.loadtxt(io.StringIO(p.stdout), delimiter=",", skiprows=len(keys) + 1)
    assert table.shape == (5, 3) and np.all(table[:, 1] < -0.9) and np.all(table[:, 2] > 0.9)
    p = capture(bridge, "--points", 5, "--peak", "--output", tmp_path / "p.npz")
    assert p.returncode == 0, p.stderr
    assert np.load(tmp_path / "p.npz")["CHAN2_codes"].shape == (1, 5, 2)


SIGROK = [  # options, files, samples per channel
    (["--full"], ["f.sr"], 65536),
    (["--full", "--points", 100, "--peak"], ["f.sr"], 100),  # min and max as channels of their own
    (["--full", "--points", 1000, "--count", 2, "--split"], ["f-0001.sr", "f-0002.sr"], 993),
]


@pytest.mark.skipif(shutil.which("sigrok-cli") is None, reason="sigrok-cli is not installed")
@pytest.mark.parametrize("options,files,samples", SIGROK)
def test_sigrok_cli_reads_the_session_files_back(make_sim, make_bridge, tmp_path, options, files, samples):
    sim = make_sim(mode="scope")
    sim.set("held", 1)  # one fixed acquisition, so the .sr and the .npz hold the same record
    bridge = make_bridge(sim)
    plain = [o for o in options if o not in ("--count", 2, "--split")]
    p = capture(bridge, *plain, "--output", tmp_path / "ref.npz")
    assert p.returncode == 0, p.stderr
    ref = np.load(tmp_path / "ref.npz")
    volts = {c: loaded(tmp_path / "ref.npz").volts(c) for c in ("CHAN1", "CHAN2")}
    p = capture(bridge, *options, "--output", tmp_path / "f.sr")
    assert p.returncode == 0, p.stderr
    for name in files:
        path = str(tmp_path / name)
        show = subprocess.run(["sigrok-cli", "-i", path, "--show"], capture_output=True, text=True, timeout=60)
        assert show.returncode == 0, show.stderr
        names = [n for c in ("CHAN1", "CHAN2") for n in ([c + "_min", c + "_max"] if volts[c].ndim == 3 else [c])]
        assert re.findall(r"^- (\S+): analog$", show.stdout, re.M) == names
        assert "Analog sample count: %d" % samples in show.stdout
        rate = int(re.search(r"^Samplerate: (\d+)$", show.stdout, re.M).group(1))
        assert rate == round(1 / float(str(ref["CHAN1_preamble"][0]).split(",")[4]))
        out = subprocess.run(["sigrok-cli", "-i", path, "-O", "csv"], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        rows = [line for line in out.stdout.splitlines() if re.match(r"^-?[0-9.]+(e[-+]\d+)?,", line)]
        read = np.loadtxt(rows, delimiter=",")
        want = np.column_stack([volts[c][0].reshape(samples, -1) for c in ("CHAN1", "CHAN2")])
        assert read.shape == want.shape
        assert np.allclose(read, want, rtol=2e-6, atol=1e-6)  # float32 rounding
        with zipfile.ZipFile(path) as z:
            meta = json.loads(z.read("halvren-capture.json"))
        assert meta["instrument"] == "Halvren,HM-200,,1.0.3" and meta["points"] == samples


TRIGGER_WAITS = [  # --trigger-timeout (None: the default), trigger after ms, seconds allowed
    (None, 6500, (6.5, 10)),  # the default 10 s reaches past the bridge's 5 s *OPC? bound
    ("0", 1500, (1.5, 10)),   # no limit: not a limit of 0 s
    ("0", 6500, (6.5, 10)),
    ("1", None, (1, 1.6)),    # ends within a fraction of a second of the limit,
    ("6", None, (6, 6.6)),    # also past the bridge's bound, not at its next 5 s
]


@pytest.mark.parametrize("limit,delay,seconds", TRIGGER_WAITS)
def test_single_waits_for_the_trigger_up_to_the_trigger_timeout(make_sim, make_bridge, tmp_path, limit, delay, seconds):
    sim = make_sim(mode="scope", single_delay=delay or 600000)
    bridge = make_bridge(sim)
    out = tmp_path / "t.npz"
    options = [] if limit is None else ["--trigger-timeout", limit]
    started = time.monotonic()
    p = capture(bridge, "--single", "--points", 100, "--output", out, *options)
    took = time.monotonic() - started
    if delay is None:
        assert (p.returncode, p.stderr.splitlines()[-1]) == (
            1, "halvren-capture: no trigger within %s s (--trigger-timeout)" % limit), p.stderr
        assert not out.exists()
    else:
        assert p.returncode == 0, p.stderr
        assert np.load(out)["CHAN1_codes"].shape == (1, 100)
    assert seconds[0] <= took < seconds[1] + 1.0, took  # the program's own start besides


ENDS = [  # options, what ends the series during record 3, exit status, last line on stderr
    (["--continuous"], signal.SIGINT, 0, None),
    (["--continuous"], signal.SIGTERM, 0, None),
    (["--count", 5], signal.SIGINT, 1, "halvren-capture: interrupted after 2 complete records, kept"),
    (["--count", 5], signal.SIGTERM, 1, "halvren-capture: interrupted after 2 complete records, kept"),
    (["--continuous"], "bridge stops", 1, "(after 2 complete records, kept)"),
]


@pytest.mark.parametrize("options,end,status,last", ENDS)
def test_a_series_cut_short_keeps_every_complete_record(make_sim, make_bridge, tmp_path, options, end, status, last):
    bridge = make_bridge(make_sim(mode="scope", single_delay=1500))
    out = tmp_path / "c.npz"
    p = start(bridge, "--single", "--points", 50, "--output", out, *options)
    seen = ""
    while "record 3: waiting for the trigger" not in seen:  # records 1 and 2 are complete
        line = p.stderr.readline()
        assert line, seen
        seen += line
    if end == "bridge stops":
        bridge.stop()
    else:
        p.send_signal(end)
    stdout, err = p.communicate(timeout=10)
    assert p.returncode == status and "Traceback" not in err, err
    if last:
        assert err.splitlines()[-1].endswith(last), err
    assert stdout == "wrote %s: 2 records, CHAN1, CHAN2, 50 points each\n" % out
    assert np.load(out)["CHAN1_codes"].shape == (2, 50) and sorted(f.name for f in tmp_path.iterdir()) == ["c.npz"]


def test_a_split_file_made_read_only_during_the_series_ends_it_and_is_kept(make_sim, make_bridge, tmp_path):
    bridge = make_bridge(make_sim(mode="scope", single_delay=1500))
    p = start(bridge, "--single", "--points", 10, "--split", "--continuous", "--output", tmp_path / "c.csv")
    seen = ""
    while "record 3: waiting for the trigger" not in seen:  # past the check of every file
        line = p.stderr.readline()
        assert line, seen
        seen += line
    third = tmp_path / "c-0003.csv"
    third.write_text("keep")
    third.chmod(0o444)
    _, err = p.communicate(timeout=20)
    assert p.returncode == 1 and err.splitlines()[-1] == (
        "halvren-capture: %s: read-only file (after 2 complete records, kept)" % third), err
    assert third.read_text() == "keep"
    assert sorted(f.name for f in tmp_path.iterdir()) == ["c-0001.csv", "c-0002.csv", "c-0003.csv"]


def test_duration_starts_no_record_after_its_end(make_sim, make_bridge, tmp_path):
    bridge = make_bridge(make_sim(mode="scope"))
    out = tmp_path / "d.npz"
    p = capture(bridge, "--duration", 0.5, "--points", 10, "--output", out)
    assert p.returncode == 0, p.stderr
    stamps = [datetime.datetime.fromisoformat(t) for t in np.load(out)["record_time"]]
    assert len(stamps) > 1 and (stamps[-1] - stamps[0]).total_seconds() <= 0.501  # stamps keep whole ms


def test_ctrl_c_of_a_paced_full_transfer_resets_and_frees_the_bridge(make_sim, make_bridge, tmp_path):
    bridge = make_bridge(make_sim(mode="scope", baud=115200), "-verbose")
    p = start(bridge, "--full", "--output", tmp_path / "c.npz")
    assert p.stderr.readline() == "halvren-capture: record 1: transferring the full record (1 s)\n"
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=10)
    assert (p.returncode, err) == (1, "halvren-capture: interrupted\n")
    bridge.wait_stderr("client disconnected")  # the reset ends the session, not the end of the transfer
    p = capture(bridge, "--output", tmp_path / "next.csv")  # the slot is free again: no "busy"
    assert p.returncode == 0, p.stderr
    assert list(tmp_path.iterdir()) == [tmp_path / "next.csv"]


LEFT = [  # held before, options, TRIG:STAT? and TRIG:SWE? afterwards
    (0, ["--full"], "TD", "AUTO"),      # running: runs again
    (1, ["--full"], "STOP", "AUTO"),    # stopped: stays stopped
    (0, ["--single"], "STOP", "SING"),  # on the single acquisition, as after the scope's Single key
]


@pytest.mark.parametrize("held,options,state,sweep", LEFT)
def test_the_scope_is_left_as_a_user_expects(make_sim, make_bridge, clients, tmp_path, held, options, state, sweep):
    sim = make_sim(mode="scope", single_delay=50)
    sim.set("held", held)
    sim.set("level", 500)  # a level the signal crosses: running means triggered
    bridge = make_bridge(sim)
    p = capture(bridge, *options, "--points", 10, "--output", tmp_path / "c.csv")
    assert p.returncode == 0, p.stderr
    assert pyclient.csv_comments((tmp_path / "c.csv").read_text())["trigger_state"] == "STOP"  # taken while held
    c = clients(bridge)
    assert (c.query("TRIG:STAT?"), c.query("TRIG:SWE?")) == (state, sweep)


def _closed_stdout():
    return ["sh", "-c", 'exec "$0" "$@" >&-', PROGRAM]


def test_the_output_is_checked_before_the_bridge_is_asked(tmp_path):
    read_only = ["ro.csv", "s-0002.csv", "c-0007.csv", "f-0004.csv", "s-00002.csv", "l-10000.csv", "z-0000.csv"]
    for name in read_only:
        (tmp_path / name).write_text("keep")
        (tmp_path / name).chmod(0o444)
    (tmp_path / "dir.csv").mkdir()
    (tmp_path / "d-0003.csv").mkdir()
    long_name = "x" * 252 + ".csv"  # 256 bytes
    longest = "y" * (os.pathconf(tmp_path, "PC_NAME_MAX") - len("-0001.csv"))
    at = str(tmp_path) + "/"
    no_bridge = "no bridge at 127.0.0.1:1: connection refused (is halvren-scpi running?)"
    split = ["--split", "--count", 3]
    cases = [  # output, options, command prefix, the one line
        (at + "missing/c.csv", [], [PROGRAM], at + "missing/c.csv: No such file or directory"),
        (at + "ro.csv", [], [PROGRAM], at + "ro.csv: read-only file"),
        (at + "dir.csv", [], [PROGRAM], at + "dir.csv: Is a directory"),
        (at + long_name, [], [PROGRAM], at + long_name + ": File name too long"),
        ("-", [], _closed_stdout(), "standard output: Bad file descriptor"),
        # every file of a split series, not only its first
        (at + "s.csv", split, [PROGRAM], at + "s-0002.csv: read-only file"),
        (at + "d.csv", split, [PROGRAM], at + "d-0003.csv: Is a directory"),
        (at + "c.csv", ["--split", "--continuous"], [PROGRAM], at + "c-0007.csv: read-only file"),
        (at + "l.csv", ["--split", "--count", 10000], [PROGRAM], at + "l-10000.csv: read-only file"),
        (at + "f.csv", split, [PROGRAM], no_bridge),  # f-0004.csv is past the series
        (at + "s.csv", ["--split", "--count", 1], [PROGRAM], no_bridge),  # s-00002.csv is no number of it
        (at + "z.csv", ["--split", "--continuous"], [PROGRAM], no_bridge),  # nor is z-0000.csv
        # the first name fits, the last is one digit longer than the file system takes
        (at + longest + ".csv", ["--split", "--count", 10000], [PROGRAM], at + longest + "-10000.csv: File name too long"),
    ]
    for output, options, command, line in cases:
        # no bridge at port 1: a file problem must show before any connection is tried
        p = subprocess.run(command + ["--address", "127.0.0.1:1", "--full", "--output", str(output)]
                           + [str(o) for o in options], capture_output=True, text=True, timeout=60)
        assert (p.returncode, p.stderr) == (1, "halvren-capture: %s\n" % line), output
    for name in read_only:
        assert (tmp_path / name).read_text() == "keep"
    assert sorted(f.name for f in tmp_path.iterdir()) == sorted(read_only + ["dir.csv", "d-0003.csv"])


def test_a_file_made_read_only_meanwhile_is_not_replaced(tmp_path):
    from halvren.programs import capture_files
    target = tmp_path / "c.csv"
    target.write_text("keep")
    target.chmod(0o444)
    with pytest.raises(PermissionError, match="read-only file"):
        capture_files.write_whole(str(target), b"new")
    assert target.read_text() == "keep" and list(tmp_path.iterdir()) == [target]


def test_writes_through_a_symlink_and_takes_names_up_to_the_limit(make_sim, make_bridge, tmp_path):
    bridge = make_bridge(make_sim(mode="scope"))
    real = tmp_path / "real.csv"
    real.write_text("old")
    (tmp_path / "link.csv").symlink_to("real.csv")
    longest = "x" * (os.pathconf(tmp_path, "PC_NAME_MAX") - 4) + ".npz"
    for name in ("link.csv", longest):
        p = capture(bridge, "--output", tmp_path / name)
        assert p.returncode == 0, p.stderr
    assert (tmp_path / "link.csv").is_symlink() and real.read_text().startswith("# program: halvren-capture")
    assert np.load(tmp_path / longest)["CHAN1_codes"].shape == (1, 300)
    assert sorted(f.name for f in tmp_path.iterdir()) == sorted(["real.csv", "link.csv", longest])


def test_a_full_file_system_is_one_line_naming_the_file(make_sim, make_bridge, tmp_path):
    small = tmp_path / "small"
    small.mkdir()
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "-m", "mount", "-t", "tmpfs", "-o", "size=16k", "none", str(small)],
            capture_output=True).returncode != 0:
        pytest.skip("no private mount namespace with a tmpfs here")
    bridge = make_bridge(make_sim(mode="scope"))
    out = small / "c.npz"
    script = 'mount -t tmpfs -o size=16k none "$1" && shift && "$@"; s=$?; ls -A "$0"; exit $s'
    p = subprocess.run(["unshare", "-m", "sh", "-c", script, str(small), str(small), PROGRAM,
                        "--address", pyclient.address(bridge), "--full", "--output", str(out)],
                       capture_output=True, text=True, timeout=60)
    assert (p.returncode, p.stderr) == (1, "halvren-capture: %s: No space left on device\n" % out)
    assert p.stdout == ""  # nothing left in the directory: no temporary, no part of the file


def test_measure_prints_a_table_or_json_of_each_channel(make_sim, make_bridge, tmp_path):
    bridge = make_bridge(make_sim(mode="scope"))
    p = capture(bridge, "--measure")
    assert p.returncode == 0, p.stderr
    head, *lines = p.stdout.splitlines()
    assert head.split() == ["measurement", "CHAN1", "CHAN2"] and lines[0].startswith("frequency ")
    out = tmp_path / "m.npz"
    p = capture(bridge, "--measure", "frequency,peak_to_peak", "--format", "json", "--count", 2, "--output", out)
    assert p.returncode == 0, p.stderr
    assert p.stderr == "wrote %s: 2 records, CHAN1, CHAN2, 300 points each\n" % out  # stdout is the data
    records = json.loads(p.stdout)["records"]
    assert [(r["record"], r["channel"]) for r in records] == [(1, "CHAN1"), (1, "CHAN2"), (2, "CHAN1"), (2, "CHAN2")]
    assert np.load(out)["CHAN1_codes"].shape == (2, 300)


def test_measure_levels_are_those_given_and_the_file_says_so(make_sim, make_bridge, tmp_path):
    sim = make_sim(mode="scope")
    sim.set("held", 1)  # one acquisition for every run
    bridge = make_bridge(sim)
    rise = {}
    for levels, want in [((), "10%,90%"), (("--levels", "20,80"), "20%,80%"), (("--levels", "-500mV,0.5V"), "-0.5V,0.5V")]:
        out = tmp_path / ("m%d.npz" % len(rise))
        p = capture(bridge, "--measure", "rise_time", "--format", "json", "--source", "CHAN1", *levels, "--output", out)
        assert p.returncode == 0, p.stderr
        assert json.loads(str(np.load(out)["metadata"]))["measure_levels"] == want
        [m] = json.loads(p.stdout)["CHAN1"]
        assert m["value"] is not None, m
        rise[want] = m["value"]
    # the 1 kHz 1.5 V sine: 10-90 % spans 2 asin(0.8) of its phase, 20-80 % 2 asin(0.6), +-0.5 V 2 asin(1/3)
    assert rise["20%,80%"] / rise["10%,90%"] == pytest.approx(math.asin(0.6) / math.asin(0.8), rel=0.05)
    assert rise["-0.5V,0.5V"] / rise["10%,90%"] == pytest.approx(math.asin(1 / 3) / math.asin(0.8), rel=0.05)
    p = capture(bridge, "--measure", "rise_time", "--levels", "20,80", "--output", tmp_path / "m.csv")
    assert p.returncode == 0, p.stderr
    assert pyclient.csv_comments((tmp_path / "m.csv").read_text())["measure_levels"] == "20%,80%"


def test_a_picture_carries_the_settings(make_sim, make_bridge, tmp_path):
    pil = pytest.importorskip("PIL.Image")
    sim = make_sim(mode="scope")
    sim.set("level", -250)
    bridge = make_bridge(sim)
    p = capture(bridge, "--points", 100, "--output", tmp_path / "c.png")
    assert p.returncode == 0, p.stderr
    with pil.open(tmp_path / "c.png") as picture:
        text = picture.text
    import halvren
    assert text["Software"] == "halvren-capture " + halvren.__version__
    meta = json.loads(text["Description"])
    assert (meta["trigger_level_V"], meta["points"], meta["data"]) == (-0.25, 100, "screen preview")
    assert text["Title"].startswith("Halvren acquisition %d, " % meta["records"][0]["sequence"])


@pytest.mark.parametrize("level_mv,marked", [(500, True), (5000, False)])  # triggered, AUTO untriggered
def test_a_picture_marks_the_trigger_only_for_an_acquisition_that_has_one(make_sim, make_bridge, tmp_path, level_mv, marked):
    image = pytest.importorskip("matplotlib.image")
    sim = make_sim(mode="scope")
    sim.set("level", level_mv)
    bridge = make_bridge(sim)
    p = capture(bridge, "--output", tmp_path / "c.png")
    assert p.returncode == 0, p.stderr
    rgb = image.imread(str(tmp_path / "c.png"))[..., :3]
    red = int(np.count_nonzero(np.all(np.abs(rgb - np.array((0.839, 0.153, 0.157))) < 0.08, axis=-1)))
    assert (red >= 100) == marked, red  # tab:red: the dashed instant and the dotted level


def _options(text):
    return set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", text))


def test_help_man_page_and_docs_name_the_same_options():
    helptext = pyclient.program("halvren-capture", "--help").stdout
    with open(os.path.join(harness.SOURCE, "packaging", "man", "halvren-capture.1")) as f:
        man = f.read().replace("\\-", "-").replace("\\fB", "").replace("\\fR", "")
    man = man[man.index(".SH SYNOPSIS"):man.index(".SH OUTPUT")]
    with open(os.path.join(harness.SOURCE, "docs", "programs.md")) as f:
        readme = f.read()
    section = readme[readme.index("## halvren-capture"):]
    table = "\n".join(line.split(" | ")[0] for line in section.splitlines() if line.startswith("| `-"))
    assert _options(helptext) == _options(man) == _options(table)


def test_csv_times_and_volts_are_those_of_every_sample_of_a_full_record(make_sim, make_bridge, tmp_path):
    sim = make_sim(mode="scope")
    sim.set("held", 1)  # one fixed acquisition for both files
    bridge = make_bridge(sim)
    for name in ("ref.npz", "c.csv"):
        p = capture(bridge, "--full", "--output", tmp_path / name)
        assert p.returncode == 0, p.stderr
    ref = np.load(tmp_path / "ref.npz")
    text = (tmp_path / "c.csv").read_text()
    table = np.loadtxt(io.StringIO(text), delimiter=",", skiprows=len(pyclient.csv_comments(text)) + 1)
    times = loaded(tmp_path / "ref.npz").time()[0]
    interval = float(str(ref["CHAN1_preamble"][0]).split(",")[4])
    assert table.shape == (65536, 3) and times.shape == (65536,)
    assert float(pyclient.csv_comments(text)["sample_interval_s"]) == interval  # undecimated: the points' own
    # each time is its own sample's, to a millionth of the interval, across the whole record
    assert np.max(np.abs(table[:, 0] - times)) <= 1e-6 * interval
    for column, channel in ((1, "CHAN1"), (2, "CHAN2")):
        assert np.allclose(table[:, column], loaded(tmp_path / "ref.npz").volts(channel)[0], rtol=1e-11, atol=1e-12)


def test_a_preview_series_asks_one_view_per_record(make_sim, make_bridge, tmp_path):
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim)
    views = {}
    for count in (1, 6):
        sim.clear_log()
        p = capture(bridge, "--count", count, "--output", tmp_path / ("c%d.npz" % count))
        assert p.returncode == 0, p.stderr
        views[count] = harness.opcodes(sim.log()).count(harness.OP_VIEW)
    assert views[6] - views[1] == 5  # the frame's own view exchange: no trigger query per record
    meta = json.loads(str(np.load(tmp_path / "c6.npz")["metadata"]))
    assert [r["trigger_state"] for r in meta["records"]] == [meta["trigger_state_before"]] + [None] * 5
    assert {r["trigger_sweep"] for r in meta["records"]} == {meta["trigger_sweep"]} == {"AUTO"}


SLOW = [  # timebase (ns), --points, time axis error in the warning (None: exact to 0.1 %)
    (4000000000, 0, "+6.79 %"),   # 7.475 Hz written as 7
    (1300000000, 7, "-46.5 %"),   # 0.535 Hz written as 1
    (1000000, 0, None),           # 29900 Hz exactly
    (1000000, 7, None),           # 695.3 Hz written as 695: 0.05 %
]


@pytest.mark.skipif(shutil.which("sigrok-cli") is None, reason="sigrok-cli is not installed")
@pytest.mark.parametrize("timebase,points,error", SLOW)
def test_a_session_file_whose_rate_misstates_the_interval_says_so(make_sim, make_bridge, tmp_path, timebase, points, error):
    sim = make_sim(mode="scope")
    sim.set("timebase", timebase)
    bridge = make_bridge(sim)
    out = tmp_path / "s.sr"
    p = capture(bridge, "--points", points, "--output", out)
    assert p.returncode == 0, p.stderr
    with zipfile.ZipFile(out) as z:
        meta = json.loads(z.read("halvren-capture.json"))
        ini = z.read("metadata").decode()
    rate = int(re.search(r"^samplerate=(\d+)$", ini, re.M).group(1))
    assert meta["sr_samplerate_Hz"] == rate
    if error is None:
        assert p.stderr == "" and meta["sr_time_axis"] == "exact to 0.1 %" and "#" not in ini
        assert abs(1 / (rate * meta["x_increment_s"]) - 1) <= 1e-3
    else:
        warning = "the time axis is %s off: the session format holds the sample rate in whole hertz, %d Hz for " % (
            error, rate)
        assert p.stderr.startswith("halvren-capture: warning: %s: %s" % (out, warning)) and p.stderr.count("\n") == 1
        assert meta["sr_time_axis"].startswith(warning) and ini.startswith("# " + warning)
    show = subprocess.run(["sigrok-cli", "-i", str(out), "--show"], capture_output=True, text=True, timeout=60)
    assert show.returncode == 0 and "Samplerate: %d\n" % rate in show.stdout, show.stderr
    assert "Analog sample count: %d" % meta["points"] in show.stdout


def _record(number, points, peak=False, sequence=1):
    from halvren import waveforms
    from halvren.programs import capture as hcapture
    pre = "0,%d,%d,1,1e-05,-0.001,0,0.01,0,128" % (int(peak), points)
    data = bytes(range(points * (2 if peak else 1)))
    frame = waveforms.Frame(sequence, {c: waveforms.Waveform.decode(c, waveforms.Preamble.parse(pre), data)
                                       for c in ("CHAN1", "CHAN2")})
    return hcapture.Record(number, datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc), "AUTO", "TD", frame)


INFO = {"program": "halvren-capture", "version": "1", "instrument": "i", "mode": "SCOP",
        "timebase_s_per_div": 1e-3, "trigger_source": "CHAN1", "trigger_slope": "POS",
        "trigger_level_V": 0.5, "trigger_position_pct": 50, "trigger_sweep": "AUTO",
        "trigger_state_before": "TD", "data": "screen preview", "single": False,
        "points_requested": 0, "points_mode": "stride"}


@pytest.mark.parametrize("peak", [False, True])
def test_records_of_fewer_points_are_padded_in_an_npz(peak, tmp_path):
    from halvren.programs import capture_files
    records = [_record(1, 5, peak), _record(2, 3, peak, 2)]
    (tmp_path / "p.npz").write_bytes(capture_files.encode(".npz", INFO, records))
    data = np.load(tmp_path / "p.npz")
    assert list(data["points"]) == [5, 3]
    for name in ("CHAN1_codes", "CHAN2_codes"):
        a = data[name]
        assert a.shape == (2, 5) + ((2,) if peak else ()), name
        assert not a[1, 3:].any() and np.array_equal(a[1, :3], records[1].frame.channels[name[:5]].codes), name
    capture = loaded(tmp_path / "p.npz")  # the padding read back as NaN
    for a in (capture.time(), capture.volts("CHAN2")):
        assert np.isnan(a[1, 3:]).all() and not np.isnan(a[1, :3]).any() and not np.isnan(a[0]).any()


RATES = [  # sample interval (s), whole-hertz rate, time axis error, warned
    (1e-3, 1000, 0.0, False),
    (0.01 / 299, 29900, 0.0, False),
    (1 / 7.475, 7, 7.475 / 7 - 1, True),       # +6.79 %
    (1 / 7.6, 8, 7.6 / 8 - 1, True),           # rounded up: -5 %
    (1.87, 1, 1 / 1.87 - 1, True),             # below 1 Hz: 1 Hz, the least the format holds
    (3.0, 1, 1 / 3 - 1, True),
    (1 / 450.5, 450, 450.5 / 450 - 1, True),   # +0.111 %: just past the tolerance
    (1 / 449.5, 450, 449.5 / 450 - 1, True),   # -0.111 %
    (1 / 500.4, 500, 500.4 / 500 - 1, False),  # +0.08 %
    (1 / 499.6, 500, 499.6 / 500 - 1, False),  # -0.08 %
]


@pytest.mark.parametrize("interval,rate,error,warned", RATES)
def test_the_whole_hertz_rate_and_how_far_it_is_off(interval, rate, error, warned):
    from halvren import sigrok
    assert sigrok.samplerate(interval) == rate
    assert sigrok.time_axis_error(interval) == pytest.approx(error, abs=1e-12)
    warning = sigrok.rate_warning(interval)
    assert (warning is not None) == warned
    if warned:
        assert warning == ("the time axis is %+.3g %% off: the session format holds the sample rate in "
                           "whole hertz, %d Hz for %.6g Hz" % (error * 100, rate, 1 / interval))


@pytest.mark.parametrize("interval", [0.0, -1e-3, float("nan"), float("inf")])
def test_no_session_for_an_interval_that_has_no_rate(interval):
    from halvren import sigrok
    with pytest.raises(halvren_error(), match="no sample rate"):
        sigrok.session(interval, {"CHAN1": np.zeros(3)})


@pytest.mark.parametrize("channels", [{}, {"A": np.zeros(3), "B": np.zeros(4)}, {"A": np.zeros((3, 2))}])
def test_a_session_needs_channels_of_one_length(channels):
    from halvren import sigrok
    with pytest.raises(halvren_error(), match="session file"):
        sigrok.session(1e-3, channels)


def halvren_error():
    from halvren.errors import HalvrenError
    return HalvrenError


DECIMATIONS = [  # points requested, undecimated interval, x increment, mode, decimation
    (0, None, 1e-5, "stride", "none: every sample"),
    (100, None, 1e-5, "stride", "at most 100 points, every stride-th sample (may alias)"),
    (100, 1e-5, 1e-5, "stride", "none: every sample"),
    (100, 1e-5, 1e-5, "peak", "none: every sample"),
    (100, 0.1, 0.3, "stride", "1 sample in 3 of the record kept: signals above 1.66667 Hz alias"),  # 0.3 / 0.1 < 3
    (100, 0.1, 0.3, "peak", "minimum and maximum of every 3 samples of the record (peak): no excursion is lost"),
    (100, 1e-6, 6.6e-5, "stride", "1 sample in 66 of the record kept: signals above 7575.76 Hz alias"),
]


@pytest.mark.parametrize("points,interval,x_increment,mode,want", DECIMATIONS)
def test_the_decimation_a_file_states(points, interval, x_increment, mode, want):
    from halvren.programs import capture_files
    info = {"points_requested": points, "points_mode": mode}
    if interval is not None:
        info["sample_interval_s"] = interval
    assert capture_files.decimation(info, x_increment) == want
