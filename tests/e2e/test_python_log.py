"""halvren-log as a user runs it, where it fails: option values, signals while a reply is pending,
readings that fail once or for good, a full disk, symlinks, read-only files, long names, a closed
standard output, and a channel measurement per acquisition."""

import csv
import io
import os
import signal
import subprocess

import pytest

import harness
import pyclient
from fakebridge import fake, queue  # noqa: F401  (fake: a fixture)

LOG = os.path.join(pyclient.PYTHON, "bin", "halvren-log")
COLUMNS = ["time", "function", "value", "unit", "status", "overload", "error"]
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
])
def test_option_values_that_are_not_finite_or_negative_exit_2(option, value):
    p = pyclient.program("halvren-log", option + "=" + value)
    assert p.returncode == 2 and "argument %s: " % option in p.stderr, p.stderr


@pytest.mark.parametrize("name", ["halvren-capture", "halvren-view"])
def test_the_other_programs_share_the_timeout_check(name):
    p = pyclient.program(name, "--timeout", "nan")
    assert p.returncode == 2 and "argument --timeout: 'nan' is not a finite number" in p.stderr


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
                 "SYST:ERR?": queue('-310,"Serial Debug transport error"', '-310,"Serial Debug transport error"'),
                 "SYST:MODE?": mode_reply})


def test_a_transient_error_is_a_row_and_the_log_goes_on(fake):
    p = pyclient.program("halvren-log", "--address", fake_meter(fake, b"DMM\n").address, "--count", 3, "--interval", 0)
    assert p.returncode == 0, p.stderr
    table = rows(p.stdout)
    assert table[0][1:6] == ["voltage-dc", "", "V", "", ""] and "-310" in table[0][6]
    assert [r[2:] for r in table[1:]] == [["1.5", "V", "0", "0", ""]] * 2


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
    assert len(rows(longest.read_text())) == 1
    p = pyclient.program("halvren-log", *args, tmp_path / "no" / "such.csv")
    assert p.returncode == 1 and "no/such.csv: No such file or directory" in one_line(p)


def test_a_closed_standard_output_is_one_line(bridge):
    p = subprocess.run(["sh", "-c", 'exec "$0" --address "$1" --count 1 >&-', LOG, pyclient.address(bridge)],
                       capture_output=True, text=True, timeout=pyclient.PROGRAM_TIMEOUT)
    assert p.returncode == 1 and one_line(p) == "halvren-log: standard output is closed\n"


def test_a_channel_measurement_per_acquisition(make_sim, make_bridge):
    bridge = make_bridge(make_sim())  # in DMM mode: the log switches to the scope
    p = pyclient.program("halvren-log", "--address", pyclient.address(bridge), "--measure", "frequency",
                         "--source", 2, "--count", 3, "--interval", 0)
    assert p.returncode == 0, p.stderr
    table = rows(p.stdout)
    assert [r[1] for r in table] == ["CHAN2:frequency"] * 3 and {r[3] for r in table} == {"Hz"}
    assert all(float(r[2]) == pytest.approx(500, rel=0.02) and r[4] == "0" for r in table), table


def test_a_channel_of_noise_alone_logs_no_frequency_and_says_why(make_sim, make_bridge):
    sim = make_sim()
    sim.set("sig2.amp", 0)
    sim.set("noise", 200)  # volts: every sample at one rail or the other, at random
    p = pyclient.program("halvren-log", "--address", pyclient.address(make_bridge(sim)), "--measure",
                         "frequency", "--source", 2, "--count", 2, "--interval", 0)
    assert p.returncode == 0, p.stderr
    assert [r[1:] for r in rows(p.stdout)] == \
        [["CHAN2:frequency", "", "Hz", "1", "0", "no states distinguishable from the noise"]] * 2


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
