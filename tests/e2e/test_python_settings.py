"""The meter's settings as options of halvren-capture, halvren-log and halvren-view: the units
users type, checked before anything is sent, applied before the first record, read back into
the output, a refused one ending the program before any record, and --restore."""

import signal
import subprocess

import pytest

import harness
import pyclient

np = pytest.importorskip("numpy")

PROGRAMS = ["halvren-capture", "halvren-log", "halvren-view"]


@pytest.mark.parametrize("name, text, parameter", [
    ("timebase", "500us", "0.0005"), ("timebase", "500µs", "0.0005"), ("timebase", "500 μs", "0.0005"),
    ("timebase", "1ms", "0.001"), ("timebase", "2e-3", "0.002"), ("timebase", "5ns", "5e-09"),
    ("timebase", "4.294967295s", "4.294967295"), ("timebase", "0.5", "0.5"),
    ("trigger_level", "0.5", "0.5"), ("trigger_level", "500mV", "0.5"), ("trigger_level", "-1.25V", "-1.25"),
    ("trigger_level", "500mv", "0.5"), ("timebase", "2 mS", "0.002"),
    ("trigger_position", "30", "30.0"), ("trigger_position", "30%", "30.0"),
    ("trigger_slope", "rising", "POS"), ("trigger_slope", "FALLING", "NEG"), ("trigger_slope", "neg", "NEG"),
    ("trigger_source", "2", "CHAN2"), ("trigger_sweep", "normal", "NORM"), ("trigger_sweep", "SING", "SING"),
    ("mode", "scope", "SCOP"), ("mode", "DMM", "DMM"), ("function", "RES", "RES"),
    ("function", "voltage-ac", "VOLT:AC"),
])
def test_option_text_in_the_units_users_type(name, text, parameter):
    from halvren.meter import SETTINGS
    assert SETTINGS[name].parameter(text) == parameter


BAD = [  # option, value, what stderr says after "argument OPTION: "
    ("--timebase", "5s", "timebase '5s' is outside 1 ns to 4.294967295 s per division"),
    ("--timebase", "0.4ns", "timebase '0.4ns' is outside 1 ns"),
    ("--timebase", "1ks", "timebase '1ks' is not a finite number of s (s, ms, us, ns)"),
    ("--timebase", "nan", "timebase 'nan' is not a finite number"),
    ("--trigger-level", "-3000000V", "trigger level '-3000000V' is outside -2147483.648 V to 2147483.647 V"),
    ("--trigger-level", "-1 volt", "trigger level '-1 volt' is not a finite number of V"),
    ("--trigger-position", "101", "trigger position '101' is outside 0 to 100 percent"),
    ("--trigger-position", "-1%", "trigger position '-1%' is outside 0 to 100 percent"),
    ("--trigger-position", "half", "trigger position 'half' is not a finite number of %\n"),
    ("--trigger-slope", "up", "unknown trigger slope 'up': one of rising (POS), falling (NEG)"),
    ("--trigger-source", "3", "unknown channel '3': 1, 2, CHAN1 or CHAN2"),
    ("--sweep", "once", "unknown trigger sweep 'once': one of auto (AUTO), normal (NORM), single (SING)"),
]


@pytest.mark.parametrize("name", PROGRAMS)
def test_bad_values_exit_2_naming_the_option_and_the_range_with_nothing_sent(fake, name):
    f = fake()
    extra = ["--measure", "frequency"] if name == "halvren-log" else []
    for option, value, message in BAD:
        p = pyclient.program(name, "--address", f.address, option, value, *extra)
        assert p.returncode == 2, (option, value, p.stderr)
        assert "%s: error: argument %s: %s" % (name, option, message) in p.stderr, p.stderr
        assert "Traceback" not in p.stderr
    assert f.received == []  # not even a connection's *IDN?


@pytest.mark.parametrize("name, args, message", [
    ("halvren-log", ["--timebase", "1ms"], "--timebase sets the oscilloscope: it needs --measure"),
    ("halvren-view", ["--mode", "dmm", "--sweep", "auto"], "--sweep sets the oscilloscope: not with --function"),
    ("halvren-view", ["--function", "resistance", "--trigger-level", "1"], "--trigger-level sets the oscilloscope"),
    ("halvren-view", ["--function", "resistance", "--mode", "scope"], "--function switches to dmm mode"),
    ("halvren-view", ["--mode", "osc"], "unknown mode 'osc': one of dmm (DMM), scope (SCOP), gen (GEN)"),
    ("halvren-view", ["--function", "volts"], "unknown meter function 'volts'"),
])
def test_settings_that_cannot_go_together_exit_2(fake, name, args, message):
    f = fake()
    p = pyclient.program(name, "--address", f.address, *args)
    assert p.returncode == 2 and message in p.stderr, p.stderr
    assert f.received == []


SCOPE_OPTIONS = ["--timebase", "500us", "--trigger-level", "250mV", "--trigger-position", "30%",
                 "--trigger-source", "2", "--trigger-slope", "falling", "--sweep", "normal"]
# what the simulator then holds, and what the file says
SIM_HOLDS = {"timebase": "500000", "level": "250", "position": "30", "source": "1", "slope": "1",
             "sweep": "1"}  # the meter's codes: CHAN2, NEG, NORM
FILE_SAYS = {"timebase_s_per_div": "0.0005", "trigger_level_V": "0.25", "trigger_position_pct": "30",
             "trigger_source": "CHAN2", "trigger_slope": "NEG", "trigger_sweep": "NORM"}


def sim_holds(sim):
    return {k: sim.get(k) for k in SIM_HOLDS}


def test_capture_applies_every_option_before_the_first_record_and_the_file_reads_them_back(make_sim, make_bridge, tmp_path):
    sim = make_sim(mode="dmm")
    bridge = make_bridge(sim)
    out = tmp_path / "c.csv"
    p = pyclient.program("halvren-capture", "--address", pyclient.address(bridge), "--output", out,
                         *SCOPE_OPTIONS)
    assert p.returncode == 0, p.stderr
    meta = pyclient.csv_comments(out.read_text())
    assert {k: meta[k] for k in FILE_SAYS} == FILE_SAYS
    assert sim_holds(sim) == SIM_HOLDS and sim.get("mode") == "scope"  # they stay on the meter
    c = bridge.connect()
    try:
        assert [c.query(q) for q in ("TIM:SCAL?", "TRIG:EDGE:LEV?", "TRIG:EDGE:SOUR?", "TRIG:SWE?")] == \
            ["0.0005", "0.25", "CHAN2", "NORM"]
    finally:
        c.close()


def test_log_measures_with_the_settings_it_made(make_sim, make_bridge):
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim)
    p = pyclient.program("halvren-log", "--address", pyclient.address(bridge), "--measure", "frequency",
                         "--count", 1, "--interval", 0, *SCOPE_OPTIONS[:4])
    assert p.returncode == 0, p.stderr
    assert (sim.get("timebase"), sim.get("level")) == ("500000", "250")


def test_view_sets_the_scope_or_the_multimeter_and_its_picture_reads_them_back(make_sim, make_bridge, tmp_path):
    pytest.importorskip("PIL.Image")
    sim = make_sim(mode="dmm")
    bridge = make_bridge(sim)
    out = tmp_path / "v.png"
    p = pyclient.program("halvren-view", "--address", pyclient.address(bridge), "--frames", 1,
                         "--output", out, *SCOPE_OPTIONS)
    assert p.returncode == 0, p.stderr
    assert sim_holds(sim) == SIM_HOLDS and sim.get("mode") == "scope"
    meta = pyclient.png_metadata(out)
    assert meta == {"timebase": 0.0005, "trigger_level": 0.25, "trigger_position": 30,
                    "trigger_source": "CHAN2", "trigger_slope": "NEG", "trigger_sweep": "NORM"}
    p = pyclient.program("halvren-view", "--address", pyclient.address(bridge), "--frames", 1,
                         "--output", out, "--function", "resistance")
    assert p.returncode == 0, p.stderr
    assert (sim.get("mode"), sim.get("dmm.function")) == ("dmm", "2")  # resistance
    assert pyclient.png_metadata(out) == {"function": "resistance"}
    p = pyclient.program("halvren-view", "--address", pyclient.address(bridge), "--frames", 1,
                         "--output", out, "--mode", "gen")
    assert p.returncode == 0, p.stderr
    assert sim.get("mode") == "gen"
    assert pyclient.png_metadata(out) == {"mode": "gen"}


@pytest.mark.parametrize("name, args", [
    ("halvren-capture", []), ("halvren-log", ["--measure", "frequency"]), ("halvren-view", ["--frames", 1]),
])
def test_a_setting_the_meter_refuses_ends_the_program_before_any_record(make_sim, make_bridge, tmp_path, name, args):
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim)
    sim.fault("refuse %d" % harness.OP_SET_TIMEBASE)
    out = tmp_path / "out.png" if name == "halvren-view" else tmp_path / "out.csv"
    p = pyclient.program(name, "--address", pyclient.address(bridge), "--timebase", "1ms",
                         "--output", out, *args)
    assert p.returncode == 1, p.stderr
    assert p.stderr.count("\n") == 1 and "Settings conflict or control unavailable" in p.stderr, p.stderr
    assert "TIM:SCAL 0.001" in p.stderr
    assert not out.exists()


def test_restore_puts_back_what_the_options_and_the_mode_switch_changed(make_sim, make_bridge, tmp_path):
    sim = make_sim(mode="dmm")
    bridge = make_bridge(sim)
    before = sim_holds(sim)
    p = pyclient.program("halvren-capture", "--address", pyclient.address(bridge), "--output",
                         tmp_path / "c.csv", "--restore", *SCOPE_OPTIONS)
    assert p.returncode == 0, p.stderr
    assert pyclient.csv_comments((tmp_path / "c.csv").read_text())["timebase_s_per_div"] == "0.0005"
    assert sim_holds(sim) == before and sim.get("mode") == "dmm"
    sim.set("dmm.function", 1)  # voltage-ac
    p = pyclient.program("halvren-view", "--address", pyclient.address(bridge), "--frames", 1,
                         "--output", tmp_path / "v.png", "--function", "resistance", "--restore")
    assert p.returncode == 0, p.stderr
    assert (sim.get("mode"), sim.get("dmm.function")) == ("dmm", "1")


@pytest.mark.parametrize("name, args", [
    ("halvren-capture", ["--continuous", "--output", "c.npz"]),
    ("halvren-log", ["--measure", "frequency", "--interval", "0", "--output", "l.csv"]),
    ("halvren-view", ["--frames", "100000", "--output", "v.png"]),
])
def test_restore_on_ctrl_c(make_sim, make_bridge, tmp_path, name, args):
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim)
    before = sim_holds(sim)
    p = subprocess.Popen([pyclient.path(name), "--address", pyclient.address(bridge), "--restore"]
                         + SCOPE_OPTIONS + args, cwd=tmp_path, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        harness.wait_until(lambda: sim.get("timebase") == "500000")
        harness.wait_until(lambda: len(sim.log_hex()) > 3)  # past the settings, into the records
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
    assert "Traceback" not in err, err
    assert sim_holds(sim) == before, err
