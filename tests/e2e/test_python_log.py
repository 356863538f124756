"""halvren-log as a user runs it, where it fails: option values, signals while a reply is pending,
readings that fail once or for good, a full disk, symlinks, read-only files, long names, a closed
standard output, and a channel measurement per acquisition."""

import csv
import datetime
import io
import json
import math
import os
import signal
import subprocess

import pytest

import harness
import pyclient
from fakebridge import queue

LOG = os.path.join(pyclient.PYTHON, "bin", "halvren-log")
COLUMNS = ["time", "function", "value", "unit", "status", "overload", "error", "acquisition", "repeat"]
RESULT = b"0,1.5,0,NAN,0,0,-1,0,0,%d,1797600000000\n"


def rows(text):
    table = list(csv.reader(io.StringIO(text)))
    assert table[0] == COLUMNS and all(len(r) == len(COLUMNS) for r in table), table
    return table[1:]


def one_line(p):
    """The program failed in one line on stderr, no traceback."""
    assert p.stderr.count("\n") == 1 and "Traceback" not in p.stderr, p.stderr
    return p.stderr


@pytest.mark.parametrize("option, value", [
    ("--interval", "inf"), ("--interval", "-1"), ("--interval", "nan"),
    ("--duration", "nan"), ("--duration", "-0.5"), ("--duration", "1e999"),
    ("--timeout", "-1"), ("--timeout", "0"), ("--timeout", "inf"),
    ("--count", "0"), ("--count", "1.5"),
    # finite, but past what the platform's waits take (OverflowError in a lock or socket wait)
    ("--interval", "1e10"), ("--timeout", "1e10"), ("--duration", "1e10"),
])
def test_option_values_that_are_not_finite_or_negative_exit_2(option, value):
    p = pyclient.program("halvren-log", option + "=" + value)
    assert p.returncode == 2 and "argument %s: " % option in p.stderr, p.stderr


@pytest.mark.parametrize("name, option, value, message", [
    ("halvren-capture", "--timeout", "nan", "'nan' is not a finite number"),
    ("halvren-view", "--timeout", "nan", "'nan' is not a finite number"),
    ("halvren-log", "--interval", "9223372037", "'9223372037' is above 9223372036, the longest wait"),
    ("halvren-capture", "--timeout", "1e10", "'1e10' is above 9223372036, the longest wait"),
    ("halvren-capture", "--trigger-timeout", "1e10", "'1e10' is above 9223372036, the longest wait"),
    ("halvren-capture", "--duration", "1e10", "'1e10' is above 9223372036, the longest wait"),
    ("halvren-view", "--timeout", "1e10", "'1e10' is above 9223372036, the longest wait"),
])
def test_the_programs_share_the_checks_of_seconds(name, option, value, message):
    p = pyclient.program(name, option, value)
    assert p.returncode == 2 and "%s: error: argument %s: %s" % (name, option, message) in p.stderr, p.stderr
    assert "Traceback" not in p.stderr


@pytest.mark.parametrize("name", ["halvren-capture", "halvren-log"])
@pytest.mark.parametrize("value, message", [
    ("80,20", "percentages must satisfy 0 <= low < high <= 100: 80%,20%"),
    ("10,101", "percentages must satisfy 0 <= low < high <= 100: 10%,101%"),
    ("1.5V,200mV", "the low level must be below the high one: 1.5V,0.2V"),
    ("20,0.8V", "both levels in percent or both in volts, not '20,0.8V'"),
    ("20", "expected LOW,HIGH, not '20'"),
    ("20,eighty", "not a level: 'eighty' (percent, or volts with V or mV)"),
])
def test_bad_reference_levels_exit_2_naming_the_option(name, value, message):
    p = pyclient.program(name, "--measure", "rise_time", "--levels", value)
    assert p.returncode == 2 and "%s: error: argument --levels: %s\n" % (name, message) in p.stderr, p.stderr
    assert "Traceback" not in p.stderr


@pytest.mark.parametrize("name", ["halvren-capture", "halvren-log"])
def test_levels_need_measure(name):
    p = pyclient.program(name, "--levels", "20,80")
    assert p.returncode == 2 and "%s: error: --levels is for --measure\n" % name in p.stderr, p.stderr


def test_the_longest_wait_the_platform_takes_is_taken():
    p = pyclient.program("halvren-log", "--interval", "9223372036", "--timeout", "9223372036", "--help")
    assert p.returncode == 0, p.stderr


@pytest.mark.parametrize("args, message", [
    (["--address", "[::1]:5025"], "IPv6 address '\\[::1\\]:5025': pyvisa-py connects over IPv4 only"),
    (["--resource", "ASRL/dev/ttyUSB0::INSTR"], "is not a TCP socket"),
])
def test_addresses_the_client_cannot_use_are_refused_up_front(args, message):
    p = pyclient.program("halvren-log", *args)
    assert p.returncode == 1
    assert pytest.importorskip("re").search("^halvren-log: .*" + message, one_line(p))


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_while_a_reply_is_pending_ends_the_log_at_once(fake, sig, tmp_path):
    answers = iter([RESULT % 1, RESULT % 2])  # then none
    bridge = fake({"*OPC?": b"1\n", "SYST:DMM:RES?": lambda conn: next(answers, None)})
    out = tmp_path / "log.csv"
    p = subprocess.Popen([LOG, "--address", bridge.address, "--interval", "0", "--output", str(out)],
                         stderr=subprocess.PIPE, text=True)
    # the third result goes unanswered: the log waits on it (20 s timeout) when the signal comes
    harness.wait_until(lambda: bridge.received.count("SYST:DMM:RES?") == 3)
    p.send_signal(sig)
    _, err = p.communicate(timeout=5)
    assert p.returncode == 0 and err == "", err
    assert len(rows(out.read_text())) == 2
    assert bridge.reset_seen.wait(5)  # the abandoned reply: a reset, so the bridge lets go at once


def fake_meter(fake, mode_reply):
    """A bridge whose first result fails with -310; the link check answers mode_reply."""
    results = iter([b"NAN\n", RESULT % 2, RESULT % 3])
    return fake({"*OPC?": b"1\n", "SYST:DMM:RES?": lambda conn: next(results, RESULT % 9),
                 # the first check: CONF was taken
                 "SYST:ERR?": queue('0,"No error"', '-310,"Serial Debug transport error"',
                                    '-310,"Serial Debug transport error"'),
                 "SYST:MODE?": mode_reply})


def test_a_transient_error_is_a_row_and_the_log_goes_on(fake):
    p = pyclient.program("halvren-log", "--address", fake_meter(fake, b"DMM\n").address, "--count", 3, "--interval", 0)
    assert p.returncode == 0, p.stderr
    table = rows(p.stdout)
    assert table[0][1:6] == ["voltage-dc", "", "V", "", ""] and "-310" in table[0][6] and table[0][7:] == ["", ""]
    # the same record again (only the bridge's line count differs): a repeat
    assert [r[2:] for r in table[1:]] == [["1.5", "V", "0", "0", "", "", "0"], ["1.5", "V", "0", "0", "", "", "1"]]


def test_a_reply_outside_the_protocol_ends_the_log_with_status_1(fake):
    bridge = fake({"*OPC?": b"1\n", "SYST:DMM:RES?": b"0,1.5,0\n"})
    p = pyclient.program("halvren-log", "--address", bridge.address, "--count", 3, "--interval", 0)
    assert p.returncode == 1 and one_line(p) == "halvren-log: SYST:DMM:RES?: 3 fields, not 11: '0,1.5,0'\n"
    assert rows(p.stdout) == []


def test_stop_on_error_and_a_dead_link_end_the_log(fake):
    p = pyclient.program("halvren-log", "--address", fake_meter(fake, b"DMM\n").address, "--count", 3,
                         "--interval", 0, "--stop-on-error")
    assert p.returncode == 1 and "transient" in one_line(p)
    assert rows(p.stdout) == []
    p = pyclient.program("halvren-log", "--address", fake_meter(fake, b"NAN\n").address, "--count", 3, "--interval", 0)
    assert p.returncode == 1 and "restart the bridge" in one_line(p)


@pytest.fixture
def tiny_fs(tmp_path):
    """A 16 KiB tmpfs, or a skip where mounting is not permitted."""
    where = tmp_path / "tiny"
    where.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", str(where)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + r.stderr.strip())
    yield where
    subprocess.run(["umount", "-l", str(where)], check=False)


def test_a_full_disk_leaves_only_whole_rows_and_names_the_file(bridge, tiny_fs):
    out = tiny_fs / "log.csv"
    p = pyclient.program("halvren-log", "--address", pyclient.address(bridge), "--interval", 0, "--output", out)
    assert p.returncode == 1
    assert one_line(p).startswith("halvren-log: %s: No space left on device" % out)
    text = out.read_text()
    assert text.endswith("\n") and len(rows(text)) > 50  # rows() checks every row is whole


def test_output_through_a_symlink_refusing_read_only_files_and_long_names(bridge, tmp_path):
    target = tmp_path / "target.csv"
    target.write_text("old\n")
    link = tmp_path / "link.csv"
    link.symlink_to(target)
    args = ["--address", pyclient.address(bridge), "--count", 1, "--output"]
    p = pyclient.program("halvren-log", *args, link)
    assert p.returncode == 0, p.stderr
    assert link.is_symlink() and len(rows(target.read_text())) == 1
    target.chmod(0o444)
    p = pyclient.program("halvren-log", *args, target)
    assert p.returncode == 1 and "%s: the file is read-only" % target in one_line(p)
    assert len(rows(target.read_text())) == 1  # left as it was
    longest = tmp_path / ("n" * (os.statvfs(tmp_path).f_namemax - 4) + ".csv")
    p = pyclient.program("halvren-log", *args, longest)
    assert p.returncode == 0, p.stderr
    assert p.stderr == "halvren-log: %s.json: File name too long: the settings are not recorded\n" % longest
    assert len(rows(longest.read_text())) == 1
    p = pyclient.program("halvren-log", *args, tmp_path / "no" / "such.csv")
    assert p.returncode == 1 and "no/such.csv: No such file or directory" in one_line(p)


def test_a_closed_standard_output_is_one_line(bridge):
    p = subprocess.run(["sh", "-c", 'exec "$0" --address "$1" --count 1 >&-', LOG, pyclient.address(bridge)],
                       capture_output=True, text=True, timeout=pyclient.PROGRAM_TIMEOUT)
    assert p.returncode == 1 and one_line(p) == "halvren-log: standard output is closed\n"


def test_a_channel_measurement_per_acquisition(make_sim, make_bridge):
    sim = make_sim()
    bridge = make_bridge(sim)  # in DMM mode: the log switches to the scope
    p = pyclient.program("halvren-log", "--address", pyclient.address(bridge), "--measure", "frequency",
                         "--source", 2, "--count", 3, "--interval", 0)
    assert p.returncode == 0, p.stderr
    table = rows(p.stdout)
    assert [r[1] for r in table] == ["CHAN2:frequency"] * 3 and {r[3] for r in table} == {"Hz"}
    assert all(float(r[2]) == pytest.approx(500, rel=0.02) and r[4] == "0" for r in table), table
    assert [r[7] for r in table] == ["1", "2", "3"] and {r[8] for r in table} == {"0"}  # the previews' numbers
    sim.set("sig1.amp", 0)  # a flat line: no frequency, and the row says why
    p = pyclient.program("halvren-log", "--address", pyclient.address(bridge), "--measure", "frequency",
                         "--count", 1)
    assert p.returncode == 0, p.stderr
    [r] = rows(p.stdout)
    assert r[1:8] == ["CHAN1:frequency", "", "Hz", "1", "0", "no states distinguishable from the noise", "1"], r


def test_rise_and_fall_times_at_other_levels_say_so_in_their_rows(make_sim, make_bridge):
    sim = make_sim(mode="scope")
    sim.set("held", 1)  # one acquisition for both logs
    bridge = make_bridge(sim)
    log = ["halvren-log", "--address", pyclient.address(bridge), "--measure", "rise_time,fall_time,frequency",
           "--count", 1]
    values = {}
    for levels, names in [((), ["rise_time", "fall_time", "frequency"]),
                          (("--levels", "20,80"), ["rise_time(20%,80%)", "fall_time(20%,80%)", "frequency"])]:
        p = pyclient.program(*log, *levels)
        assert p.returncode == 0, p.stderr
        table = rows(p.stdout)
        assert [r[1] for r in table] == ["CHAN1:" + n for n in names] and {r[4] for r in table} == {"0"}, table
        values[levels] = [float(r[2]) for r in table]
    default, narrow = values.values()
    # the 1 kHz sine: 10-90 % spans 2 asin(0.8) of its phase, 20-80 % 2 asin(0.6)
    for d, n in zip(default[:2], narrow[:2]):
        assert n / d == pytest.approx(math.asin(0.6) / math.asin(0.8), rel=0.05)
    assert narrow[2] == default[2]


def test_a_stopped_scope_is_one_row_per_acquisition_it_shows(make_sim, make_bridge, tmp_path):
    sim = make_sim(mode="scope")
    sim.set("held", 1)
    bridge = make_bridge(sim)
    out = tmp_path / "log.csv"
    p = subprocess.Popen([LOG, "--address", pyclient.address(bridge), "--measure", "frequency", "--source", "2",
                          "--interval", "0", "--count", "3", "--output", str(out)], stderr=subprocess.PIPE, text=True)

    def logged(n):
        assert harness.wait_until(lambda: out.exists() and len(rows(out.read_text())) >= n)
        sim.control("log clear")
        assert harness.wait_until(lambda: sim.control("log").count(" ") > 20)  # many views since
        return len(rows(out.read_text()))

    try:
        assert logged(1) == 1  # the held acquisition, once
        sim.set("capture.sequence", 1000)  # another acquisition while the scope stays stopped
        assert logged(2) == 2
        sim.set("held", 0)  # running: every preview is a new acquisition
        _, err = p.communicate(timeout=10)
    finally:
        p.kill()
    assert p.returncode == 0, err
    table = rows(out.read_text())
    assert [float(r[2]) for r in table] == [pytest.approx(500, rel=0.02)] * 3
    numbers = [int(r[7]) for r in table]
    assert numbers[0] + 1 < numbers[1] and numbers[1] + 1 < numbers[2]  # previews of a held one between


def test_a_meter_reading_that_has_not_changed_is_marked_a_repeat(make_sim, make_bridge):
    sim = make_sim(settle=0)
    sim.set("dmm.noise", 0.01)  # each new meter reading differs
    bridge = make_bridge(sim)
    log = ["halvren-log", "--address", pyclient.address(bridge), "--interval", 0, "--count", 4]
    p = pyclient.program(*log)
    assert p.returncode == 0, p.stderr
    table = rows(p.stdout)
    assert [r[8] for r in table] == ["0"] * 4 and len({r[2] for r in table}) == 4
    sim.set("held", 1)  # the display hold: the meter shows one reading
    p = pyclient.program(*log)
    assert p.returncode == 0, p.stderr
    table = rows(p.stdout)
    assert [r[8] for r in table] == ["0", "1", "1", "1"] and len({r[2] for r in table}) == 1
    assert {r[7] for r in table} == {""}  # the meter numbers no readings
    sim.set("held", 0)
    sim.set("dmm.noise", 0)
    p = pyclient.program(*log[:-2], "--function", "temperature", "--count", 1)
    assert rows(p.stdout)[0][2:4] == ["23.0", "degC"]  # 296.15 K as the meter's float32, less 273.15


def test_a_channel_of_noise_alone_logs_no_frequency_and_says_why(make_sim, make_bridge):
    sim = make_sim()
    sim.set("sig2.amp", 0)
    sim.set("noise", 200)  # volts: every sample at one rail or the other, at random
    p = pyclient.program("halvren-log", "--address", pyclient.address(make_bridge(sim)), "--measure",
                         "frequency", "--source", 2, "--count", 2, "--interval", 0)
    assert p.returncode == 0, p.stderr
    table = rows(p.stdout)
    assert [r[1:7] + r[8:] for r in table] == \
        [["CHAN2:frequency", "", "Hz", "1", "0", "no states distinguishable from the noise", "0"]] * 2
    assert int(table[0][7]) < int(table[1][7])  # two acquisitions, each with its number


def test_a_bridge_that_goes_away_ends_the_log_at_once_in_one_line(make_sim, make_bridge, tmp_path):
    bridge = make_bridge(make_sim(settle=0))
    out = tmp_path / "log.csv"
    p = subprocess.Popen([LOG, "--address", pyclient.address(bridge), "--interval", "0.05", "--output", str(out)],
                         stderr=subprocess.PIPE, text=True)
    harness.wait_until(lambda: out.exists() and out.read_text().count("\n") >= 4)
    bridge.stop()
    _, err = p.communicate(timeout=10)  # not the 20 s --timeout
    assert p.returncode == 1 and err.startswith("halvren-log: lost the connection to 127.0.0.1:%d" % bridge.port), err
    assert err.count("\n") == 1 and len(rows(out.read_text())) >= 3


def test_the_settings_read_back_go_beside_the_csv(make_sim, make_bridge, tmp_path):
    sim = make_sim(mode="scope")
    sim.set("slope", 1)  # NEG, given by no option: the file says what the meter holds
    bridge = make_bridge(sim)
    out = tmp_path / "m.csv"
    p = pyclient.program("halvren-log", "--address", pyclient.address(bridge), "--measure", "frequency,rise_time",
                         "--source", 2, "--levels", "20,80", "--count", 1, "--interval", 0, "--output", out,
                         "--timebase", "500us", "--trigger-level", "0.2504", "--trigger-position", "30%")
    assert p.returncode == 0, p.stderr
    assert len(rows(out.read_text())) == 2  # the CSV is as before: its header, then rows
    meta = json.loads((tmp_path / "m.csv.json").read_text())
    assert meta.pop("version") and datetime.datetime.fromisoformat(meta.pop("start_time")).tzinfo
    assert meta == {
        "program": "halvren-log", "instrument": bridge.connect().query("*IDN?"), "mode": "scope",
        "source": "CHAN2", "measurements": ["frequency", "rise_time"], "measure_levels": "20%,80%",
        "timebase_s_per_div": 0.0005, "trigger_source": "CHAN1", "trigger_slope": "NEG",
        "trigger_level_V": 0.25, "trigger_position_pct": 30, "trigger_sweep": "AUTO",
        "interval_s": 0.0, "columns": COLUMNS}
    # a meter function, and its statistics columns
    p = pyclient.program("halvren-log", "--address", pyclient.address(bridge), "--function", "resistance",
                         "--count", 1, "--stats", "--output", out)
    assert p.returncode == 0, p.stderr
    meta = json.loads((tmp_path / "m.csv.json").read_text())
    assert {k: meta[k] for k in ("mode", "function", "interval_s")} == \
        {"mode": "dmm", "function": "resistance", "interval_s": 1.0}
    assert meta["columns"] == COLUMNS + ["count", "mean", "minimum", "maximum", "std"]
    assert "trigger_level_V" not in meta
    # on standard output: rows only, and no file beside anything
    empty = tmp_path / "empty"
    empty.mkdir()
    p = pyclient.program("halvren-log", "--address", pyclient.address(bridge), "--count", 1, cwd=empty)
    assert p.returncode == 0 and len(rows(p.stdout)) == 1, p.stderr
    assert os.listdir(empty) == []
