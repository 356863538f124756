"""halvren-capture as a user runs it: series of records with their settings, sigrok session files
read back by the real sigrok-cli, measurements, outputs checked before the transfer and written
whole, Ctrl-C that keeps what is complete and resets an abandoned transfer."""

import datetime
import io
import json
import os
import re
import shutil
import signal
import subprocess
import zipfile

import pytest

import harness
import pyclient

np = pytest.importorskip("numpy")

PROGRAM = os.path.join(pyclient.PYTHON, "bin", "halvren-capture")


def capture(bridge, *args, **kw):
    return pyclient.program("halvren-capture", "--address", pyclient.address(bridge), *args, **kw)


def comments(text):
    """The "# key: value" lines above a CSV's header, as a dictionary."""
    out = {}
    for line in text.splitlines():
        if not line.startswith("# "):
            break
        key, _, value = line[2:].partition(": ")
        out[key] = value
    return out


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
    for name in ("time", "CHAN1", "CHAN2"):
        assert data[name].shape == (3, 993)
    assert data["CHAN1_preamble"].shape == (3,) and list(data["record"]) == [1, 2, 3]
    assert len(set(data["sequence"])) == 3  # three acquisitions, not one read three times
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
        keys = comments(text)
        assert keys["record"] == str(n) and keys["channels"] == "CHAN2" and keys["data"] == "screen preview"
        assert datetime.datetime.fromisoformat(keys["time"]).utcoffset() == datetime.timedelta(0)
        # five points of the 500 Hz square: the file says the record is thinned and what aliases
        assert keys["decimation"] == "1 sample in 60 of the record kept: signals above 249.167 Hz alias"
        assert text.splitlines()[len(keys)] == "time_s,CHAN2_V"
        assert np.loadtxt(io.StringIO(text), delimiter=",", skiprows=len(keys) + 1).shape == (5, 2)


def test_peak_points_keep_what_thinning_hides(make_sim, make_bridge, tmp_path):
    bridge = make_bridge(make_sim(mode="scope"))
    p = capture(bridge, "--points", 5, "--peak", "--source", "chan2")  # 500 Hz square, 2 ms per point
    assert p.returncode == 0, p.stderr
    keys = comments(p.stdout)
    assert keys["decimation"] == "minimum and maximum of every 60 samples of the record (peak): no excursion is lost"
    assert p.stdout.splitlines()[len(keys)] == "time_s,CHAN2_min_V,CHAN2_max_V"
    table = np.loadtxt(io.StringIO(p.stdout), delimiter=",", skiprows=len(keys) + 1)
    assert table.shape == (5, 3) and np.all(table[:, 1] < -0.9) and np.all(table[:, 2] > 0.9)
    p = capture(bridge, "--points", 5, "--peak", "--output", tmp_path / "p.npz")
    assert p.returncode == 0, p.stderr
    assert np.load(tmp_path / "p.npz")["CHAN2"].shape == (1, 5, 2)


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
    p = capture(bridge, *options, "--output", tmp_path / "f.sr")
    assert p.returncode == 0, p.stderr
    for name in files:
        path = str(tmp_path / name)
        show = subprocess.run(["sigrok-cli", "-i", path, "--show"], capture_output=True, text=True, timeout=60)
        assert show.returncode == 0, show.stderr
        names = [n for c in ("CHAN1", "CHAN2") for n in ([c + "_min", c + "_max"] if ref[c].ndim == 3 else [c])]
        assert re.findall(r"^- (\S+): analog$", show.stdout, re.M) == names
        assert "Analog sample count: %d" % samples in show.stdout
        rate = int(re.search(r"^Samplerate: (\d+)$", show.stdout, re.M).group(1))
        assert rate == round(1 / float(str(ref["CHAN1_preamble"][0]).split(",")[4]))
        out = subprocess.run(["sigrok-cli", "-i", path, "-O", "csv"], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        rows = [line for line in out.stdout.splitlines() if re.match(r"^-?[0-9.]+(e[-+]\d+)?,", line)]
        volts = np.loadtxt(rows, delimiter=",")
        want = np.column_stack([ref[c][0].reshape(samples, -1) for c in ("CHAN1", "CHAN2")])
        assert volts.shape == want.shape
        assert np.allclose(volts, want, rtol=2e-6, atol=1e-6)  # float32 rounding
        with zipfile.ZipFile(path) as z:
            meta = json.loads(z.read("halvren-capture.json"))
        assert meta["instrument"] == "Halvren,HM-200,,1.0.3" and meta["points"] == samples


def test_single_waits_past_the_bridge_bound_up_to_the_trigger_timeout(make_sim, make_bridge, tmp_path):
    sim = make_sim(mode="scope", single_delay=6500)  # beyond the bridge's 5 s *OPC? bound
    bridge = make_bridge(sim)
    p = capture(bridge, "--single", "--points", 100, "--output", tmp_path / "late.npz")
    assert p.returncode == 0, p.stderr
    assert np.load(tmp_path / "late.npz")["CHAN1"].shape == (1, 100)
    sim.set("single-delay", 60000)
    p = capture(bridge, "--single", "--trigger-timeout", 1, "--output", tmp_path / "never.npz")
    assert (p.returncode, p.stderr.splitlines()[-1]) == (
        1, "halvren-capture: no trigger within 1 s (--trigger-timeout)"), p.stderr
    assert not (tmp_path / "never.npz").exists()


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
    assert np.load(out)["CHAN1"].shape == (2, 50) and sorted(f.name for f in tmp_path.iterdir()) == ["c.npz"]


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
    assert comments((tmp_path / "c.csv").read_text())["trigger_state"] == "STOP"  # taken while held
    c = clients(bridge)
    assert (c.query("TRIG:STAT?"), c.query("TRIG:SWE?")) == (state, sweep)


def _closed_stdout():
    return ["sh", "-c", 'exec "$0" "$@" >&-', PROGRAM]


def test_the_output_is_checked_before_the_bridge_is_asked(tmp_path):
    (tmp_path / "ro.csv").write_text("keep")
    (tmp_path / "ro.csv").chmod(0o444)
    (tmp_path / "dir.csv").mkdir()
    long_name = "x" * 252 + ".csv"  # 256 bytes
    cases = [  # output, command prefix, the one line
        (tmp_path / "missing" / "c.csv", [PROGRAM], "%s: No such file or directory" % (tmp_path / "missing" / "c.csv")),
        (tmp_path / "ro.csv", [PROGRAM], "%s: read-only file" % (tmp_path / "ro.csv")),
        (tmp_path / "dir.csv", [PROGRAM], "%s: Is a directory" % (tmp_path / "dir.csv")),
        (tmp_path / long_name, [PROGRAM], "%s: File name too long" % (tmp_path / long_name)),
        ("-", _closed_stdout(), "standard output: Bad file descriptor"),
    ]
    for output, command, line in cases:
        # no bridge at port 1: a file problem must show before any connection is tried
        p = subprocess.run(command + ["--address", "127.0.0.1:1", "--full", "--output", str(output)],
                           capture_output=True, text=True, timeout=60)
        assert (p.returncode, p.stderr) == (1, "halvren-capture: %s\n" % line), output
    assert (tmp_path / "ro.csv").read_text() == "keep"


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
    assert np.load(tmp_path / longest)["CHAN1"].shape == (1, 300)
    assert sorted(f.name for f in tmp_path.iterdir()) == sorted(["real.csv", "link.csv", longest])


def test_a_full_file_system_is_one_line_naming_the_file(make_sim, make_bridge, tmp_path):
    small = tmp_path / "small"
    small.mkdir()
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "-m", "mount", "-t", "tmpfs", "-o", "size=64k", "none", str(small)],
            capture_output=True).returncode != 0:
        pytest.skip("no private mount namespace with a tmpfs here")
    bridge = make_bridge(make_sim(mode="scope"))
    out = small / "c.npz"
    script = 'mount -t tmpfs -o size=64k none "$1" && shift && "$@"; s=$?; ls -A "$0"; exit $s'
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
    rows = json.loads(p.stdout)
    text = json.dumps(rows)
    assert "CHAN1 #2" in text and "CHAN2 #1" in text
    assert np.load(out)["CHAN1"].shape == (2, 300)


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


def _options(text):
    return set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", text))


def test_help_man_page_and_readme_name_the_same_options():
    helptext = pyclient.program("halvren-capture", "--help").stdout
    with open(os.path.join(harness.SOURCE, "packaging", "man", "halvren-capture.1")) as f:
        man = f.read().replace("\\-", "-").replace("\\fB", "").replace("\\fR", "")
    man = man[man.index(".SH SYNOPSIS"):man.index(".SH OUTPUT")]
    with open(os.path.join(harness.SOURCE, "README.md")) as f:
        readme = f.read()
    section = readme[readme.index("### halvren-capture"):]
    table = "\n".join(line.split(" | ")[0] for line in section.splitlines() if line.startswith("| `-"))
    assert _options(helptext) == _options(man) == _options(table)
