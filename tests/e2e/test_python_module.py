"""The halvren package against the real bridge on the simulator: identity, modes, the error queue
and strict mode, the nine meter functions, scope control and settings, and waveforms decoded
into volts and seconds checked against the simulator's signals and its own bytes; and the
package's public names."""

import datetime
import importlib
import threading
import time

import pytest

import harness
import pyclient

np = pytest.importorskip("numpy")
halvren = pytest.importorskip("halvren")


@pytest.fixture
def meter(bridge):
    with halvren.Meter(pyclient.address(bridge)) as m:
        yield m


@pytest.fixture
def quick_sim(make_sim):
    """Function changes settle in 20 ms instead of 300, singles complete in 50 ms."""
    return make_sim(settle=10, single_delay=50)


@pytest.fixture
def quick_meter(make_bridge, quick_sim):
    with halvren.Meter(pyclient.address(make_bridge(quick_sim))) as m:
        yield m


@pytest.mark.parametrize("name", ["halvren", "halvren.errors", "halvren.dmm", "halvren.sigrok",
                                  "halvren.measure", "halvren.fourier", "halvren.report",
                                  "halvren.meter", "halvren.scpi", "halvren.waveforms",
                                  "halvren.plot", "halvren.instrument", "halvren.load",
                                  "halvren.metrics"])
def test_every_public_name_is_there(name):
    """What a module lists in __all__ (halvren's own imported on first use) exists, so that
    "from halvren.measure import *" works; measure keeps the spectrum's and the formats' names."""
    module = importlib.import_module(name)
    missing = [n for n in module.__all__ if not hasattr(module, n)]
    assert not missing
    assert len(set(module.__all__)) == len(module.__all__)
    if name == "halvren.measure":
        from halvren import fourier, report
        assert {n: getattr(module, n) for n in fourier.__all__ + report.__all__} == {
            **{n: getattr(fourier, n) for n in fourier.__all__},
            **{n: getattr(report, n) for n in report.__all__}}


def test_identity_modes_and_the_error_queue(meter):
    assert meter.identity() == halvren.Identity("Halvren", "HM-200", "", "1.0.3")
    assert meter.mode == "dmm"
    meter.mode = "scope"
    assert meter.mode == "scope"
    meter.write("TRIG:POS 101")
    meter.write("NO:SUCH")
    assert [(e.code, e.message) for e in meter.errors()] == [(-222, "Invalid parameter"), (-113, "Undefined header")]
    assert meter.errors() == []
    meter.strict = True
    with pytest.raises(halvren.ScpiError) as e:
        meter.write("TRIG:POS 101")
    assert (e.value.code, e.value.message, e.value.command) == (-222, "Invalid parameter", "TRIG:POS 101")
    with pytest.raises(ValueError, match="0 to 100"):  # refused before sending: nothing queued
        meter.trigger_position = 101
    assert meter.errors() == []
    meter.trigger_position = 30  # strict and fine: no raise
    meter.mode = "dmm"
    with pytest.raises(halvren.ScpiError) as e:  # a failed query raises in either mode
        meter.trigger_level
    assert e.value.code == -221 and "TRIG:EDGE:LEV?" in str(e.value)


NOMINAL = [  # name, value, unit, reported function code
    ("voltage-dc", 1.234, "V", 0), ("voltage-ac", 230.1, "V", 1), ("resistance", 4700, "ohm", 2),
    ("continuity", 0.8, "ohm", 3), ("diode", 0.612, "V", 4), ("capacitance", 1e-6, "F", 5),
    ("current-dc", 12.3e-3, "A", 6), ("current-ac", 0.456, "A", 7), ("temperature", 23.0, "degC", 12),
]


def test_every_meter_function_reads_and_results_are_typed(quick_meter, quick_sim):
    m = quick_meter
    m.mode = "scope"
    before = int(time.time() * 1000)
    count = 0
    for name, value, unit, code in NOMINAL:
        assert m.measure(name) == pytest.approx(value, rel=1e-6), name
        r = m.result()
        assert (r.function.name, r.function_code, r.unit, r.status, r.valid) == (name, code, unit, 0, True)
        assert r.value == pytest.approx(value, rel=1e-6) and r.reserved == ("NAN", "0", "0", "-1")
        count += 2 if name == "temperature" else 1  # measure("temperature") reads a result too
        assert r.count == count
        assert before - 1000 <= r.milliseconds <= int(time.time() * 1000) + 1000
        assert r.time.tzinfo == datetime.timezone.utc
    assert m.mode == "dmm"
    quick_sim.set("dmm.status", 2)  # overload
    r = m.result()
    assert (r.status, r.overload, r.valid) == (6, True, False) and np.isnan(r.value)
    assert m.read() == 9.9e37
    quick_sim.set("dmm.status", "auto")
    quick_sim.set("dmm.flags", 1)
    quick_sim.set("settle", 0)  # no settling records between the reads below, however slow they are
    m.configure("TEMP")  # the SCPI path works as a name too
    m.query("*OPC?")
    assert m.query("READ?") == "296.1499938964844"  # the meter's kelvin...
    assert m.read() == m.read("temperature") == pytest.approx(23.0, abs=1e-4)  # ...read in degC
    r = m.result()
    assert (r.value, r.flag_bit0, r.flag_bit1) == (pytest.approx(23.0, abs=1e-4), True, False)
    with pytest.raises(halvren.HalvrenError, match="shows temperature, not voltage-dc"):
        m.read("voltage-dc")
    quick_sim.set("dmm.value", "nan")  # no temperature: fails like any reading that is not there
    with pytest.raises(halvren.ScpiError) as e:
        m.measure("temperature")
    assert e.value.code == -230
    quick_sim.set("dmm.value", "auto")
    with pytest.raises(halvren.HalvrenError, match="unknown meter function 'frequency'"):
        m.configure("frequency")


def test_scope_control_and_settings_as_the_bridge_rounds_them(quick_meter, quick_sim):
    m = quick_meter
    m.mode = "scope"
    m.timebase = 2.5e-9
    assert m.timebase == 3e-9
    m.timebase = 1e-3
    m.trigger_level = 1.2345
    assert m.trigger_level == 1.235
    m.trigger_position = 50.5
    assert m.trigger_position == 51
    m.trigger_source = "2"
    m.trigger_slope = "NEG"
    m.trigger_sweep = "NORM"
    assert (m.trigger_source, m.trigger_slope, m.trigger_sweep) == ("CHAN2", "NEG", "NORM")
    m.stop()
    assert m.trigger_state == "STOP"
    m.run()
    m.single()  # arms and waits
    assert quick_sim.get("state") == "5" and m.trigger_sweep == "SING"
    m.run()
    assert m.trigger_sweep == "AUTO"
    quick_sim.set("single-delay", 60000)
    m.single(wait=False)
    m.force()
    m.query("*OPC?")
    assert quick_sim.get("state") == "5"


# setting, value, what the bridge keeps (ns, mV, percent; None: -222): the edges of each range, the
# rounding of halves away from zero on both sides of them, and values that are not numbers.
NOT_NUMBERS = [float("nan"), float("inf"), float("-inf"), "1MS", None, True, 10 ** 400]
SETTING_CASES = [
    ("timebase", 1e-9, 1), ("timebase", 5e-10, 1), ("timebase", 4.999999999999999e-10, None),
    ("timebase", 2.5e-9, 3), ("timebase", 1e-3, 1000000), ("timebase", 4.294967295, 4294967295),
    ("timebase", 4.294967295499999, 4294967295), ("timebase", 4.2949672955, None),
    ("timebase", 4.294967296, None), ("timebase", 4.3, None), ("timebase", 5, None), ("timebase", 0, None),
    ("timebase", -1e-3, None), ("timebase", 1e-10, None), ("timebase", 1e308, None),
    ("trigger_level", 0, 0), ("trigger_level", 1.2345, 1235), ("trigger_level", -0.0005, -1),
    ("trigger_level", 2147483.647, 2147483647), ("trigger_level", 2147483.6474, 2147483647),
    ("trigger_level", 2147483.6475, None), ("trigger_level", 2147483.648, None),
    ("trigger_level", -2147483.648, -2147483648), ("trigger_level", -2147483.6484, -2147483648),
    ("trigger_level", -2147483.6485, None), ("trigger_level", -2147483.649, None), ("trigger_level", 1e7, None),
    ("trigger_level", 1e308, None),  # a finite value whose millivolts are not
    ("trigger_position", 0, 0), ("trigger_position", 100, 100), ("trigger_position", 50.5, 51),
    ("trigger_position", 100.4, 100), ("trigger_position", 100.5, None), ("trigger_position", 101, None),
    ("trigger_position", -0.4, 0), ("trigger_position", -0.49999999999999994, 0),
    ("trigger_position", -0.5, None), ("trigger_position", -1, None),
] + [(name, x, None) for name in ("timebase", "trigger_level", "trigger_position") for x in NOT_NUMBERS]
UNIT = {"timebase": 1e9, "trigger_level": 1000, "trigger_position": 1}


def test_meter_settings_refuse_exactly_what_the_bridge_refuses_before_sending(quick_meter):
    m = quick_meter
    m.mode = "scope"
    for name, value, want in SETTING_CASES:
        case = "%s %r" % (name, value)
        # the bridge's own verdict on the same text
        m.write(halvren.SETTINGS[name].command % (repr(value) if isinstance(value, float) else value))
        assert [e.code for e in m.errors()] == ([] if want is not None else [-222]), case
        if want is None:
            m.trigger_position, m.timebase, m.trigger_level = 50, 1e-3, 0.5  # not the edges
            with pytest.raises(halvren.BadValue, match="is not a (finite )?number$" if value in NOT_NUMBERS
                               else "^%s .* is outside " % name.replace("_", " ")):
                setattr(m, name, value)
            assert m.errors() == [], case  # nothing sent
            assert (m.trigger_position, m.timebase, m.trigger_level) == (50, 1e-3, 0.5), case
        else:
            m.trigger_position, m.timebase, m.trigger_level = 50, 1e-3, 0.5
            setattr(m, name, value)
            assert m.errors() == [] and getattr(m, name) == want / UNIT[name], case


def test_single_that_never_completes_is_the_bridges_5_s_bound(make_sim, make_bridge):
    sim = make_sim(mode="scope", single_delay=60000)
    with halvren.Meter(pyclient.address(make_bridge(sim))) as m:
        with pytest.raises(halvren.AcquisitionTimeout, match="did not complete within the bridge's 5 s bound") as e:
            m.single()
        assert e.value.code == -230


def crossing_ok(w, level, slope, delta):
    """The source channel passes level with slope within delta seconds of t = 0."""
    before, after = np.interp([-delta, delta], w.time, w.volts)
    return before < level < after if slope == "POS" else before > level > after


# source, level, slope: the trigger instant must be where the frame says (t = 0)
TRIGGERS = [("CHAN1", 0.5, "POS"), ("CHAN1", -1.0, "NEG"), ("CHAN2", 0.0, "POS"), ("CHAN2", 0.0, "NEG")]


@pytest.mark.parametrize("full", [False, True], ids=["preview", "full"])
def test_frames_decode_to_the_simulators_signals(meter, sim, full):
    meter.mode = "scope"
    # a frame: 1 kHz sine of 1.5 V, 500 Hz square of +-1 V; frequency within 1 % (preview, 300
    # points over 10 ms) or 0.1 % (full, 65536), amplitude within 2 % / 0.03 V
    for source, level, slope in TRIGGERS:
        meter.run()
        meter.trigger_source, meter.trigger_level, meter.trigger_slope = source, level, slope
        if full:
            meter.stop()
        f = meter.frame(full=full)
        assert list(f.channels) == ["CHAN1", "CHAN2"]
        sine, square = f.channels["CHAN1"], f.channels["CHAN2"]
        points = 65536 if full else 300
        assert sine.volts.shape == sine.time.shape == square.volts.shape == (points,)
        assert sine.sequence == f.sequence
        tolerance = 1e-3 if full else 1e-2
        assert pyclient.frequency(sine.time, sine.volts) == pytest.approx(1000, rel=tolerance)
        assert pyclient.frequency(square.time, square.volts) == pytest.approx(500, rel=tolerance)
        assert np.sqrt(2 * np.mean(sine.volts ** 2)) == pytest.approx(1.5, rel=0.02)
        assert np.median(square.volts[square.volts > 0]) == pytest.approx(1.0, abs=0.03)
        assert np.median(square.volts[square.volts < 0]) == pytest.approx(-1.0, abs=0.03)
        # the trigger instant: within 2 samples of the preview, within 20 us of the full record
        delta = 2 * sine.preamble.x_increment if not full else 20e-6
        assert crossing_ok(f.channels[source], level, slope, delta), (source, level, slope)
        assert sine.time[0] == pytest.approx(-0.005) and sine.preamble.triggered


def test_decoding_follows_the_preamble_rule_exactly(meter, sim):
    meter.mode = "scope"
    sim.set("held", 1)
    w = meter.waveform("CHAN2")  # the preview of the held view (NORM)
    codes = np.frombuffer(harness.view_codes(sim.view())[1], dtype=np.uint8)
    p = w.preamble
    assert np.array_equal(w.codes, codes)
    assert np.array_equal(w.volts, (codes - p.y_origin - p.y_reference) * p.y_increment)
    assert np.array_equal(w.time, p.x_origin + np.arange(p.points) * p.x_increment)
    full = meter.waveform("CHAN1", full=True, start=101, stop=1100, points=100, peak=True)
    record = np.frombuffer(harness.record_codes(sim.capture())[0], dtype=np.uint8)
    window = record[100:1100].reshape(100, 10)
    assert full.preamble.peak and full.codes.shape == full.volts.shape == (100, 2)
    assert np.array_equal(full.codes[:, 0], window.min(axis=1))
    assert np.array_equal(full.codes[:, 1], window.max(axis=1))
    assert full.preamble.x_increment == pytest.approx(10 * 10e-3 / 65536)  # the stride's, over 10 ms
    assert full.time[1] - full.time[0] == pytest.approx(full.preamble.x_increment)


def test_envelope_view_and_sequence(meter):
    meter.mode = "scope"
    meter.trigger_level = 3  # outside both signals: AUTO runs free, the preview has no trigger
    assert meter.trigger_state == "AUTO"
    free = meter.frame()
    assert [w.preamble.triggered for w in free.channels.values()] == [False, False]
    assert free.channels["CHAN1"].time[0] == 0
    meter.trigger_level = 0
    first = meter.snapshot()
    w = meter.waveform()  # keeps using fresh acquisitions: preview numbers grow
    assert w.sequence > first
    env = meter.envelope(50)
    view = meter.view_frame(20)
    assert env.sequence > w.sequence and view.sequence > env.sequence
    for f, points in ((env, 50), (view, 20)):
        assert [c.volts.shape for c in f.channels.values()] == [(points, 2), (points, 2)]
        assert all((c.volts[:, 0] <= c.volts[:, 1]).all() for c in f.channels.values())


def test_the_window_settings_keep_a_held_acquisition_but_a_new_window_drops_it(meter):
    meter.mode = "scope"
    assert str(meter.identity()) == meter.query("*IDN?")  # what the programs' files record
    meter.set_window()
    meter.keep_acquisition()
    held = int(meter.query("WAV:SEQ?"))
    assert meter.preamble(2).points == meter.preamble("CHAN1").points > 50
    meter.set_points(50, peak=True)
    f = meter.read_frame()
    assert f.sequence == held  # through both preambles and the points: the same acquisition
    assert [(w.preamble.peak, w.codes.shape) for w in f.channels.values()] == [(True, (50, 2))] * 2
    meter.keep_acquisition()
    held = int(meter.query("WAV:SEQ?"))
    meter.set_window(points=50)
    assert meter.read_frame().sequence > held
    with pytest.raises(halvren.BadValue, match="points -1: a whole number from 0"):
        meter.set_points(-1)


def test_faults_are_exceptions_that_say_what_happened(make_sim, make_bridge, clients):
    # not running: the address is named
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim)
    closed = harness.Bridge(make_sim())
    port = closed.port
    closed.stop()
    with pytest.raises(halvren.NotRunning, match=r"no bridge at 127\.0\.0\.1:%d: connection refused" % port):
        halvren.Meter("127.0.0.1:%d" % port)
    # busy: another client holds the slot
    holder = clients(bridge)
    assert holder.query("*IDN?").startswith("Halvren,")
    with pytest.raises(halvren.Busy, match="is busy: another client holds its connection"):
        halvren.Meter(pyclient.address(bridge))
    holder.close()
    # a query that times out names the command and the time, and closes the connection
    sim.set("single-delay", 1500)
    m = harness.wait_until(lambda: _try_open(bridge, timeout=0.5))
    m.single(wait=False)
    with pytest.raises(halvren.ReplyTimeout, match=r"^no answer from 127\.0\.0\.1:\d+ to \*OPC\? within 0\.5 s$"):
        m.query("*OPC?")
    with pytest.raises(halvren.ConnectionLost):
        m.identity()
    # a broken meter link: -310 with the hint to restart the bridge
    # the bridge finishes the old *OPC? and its session first: busy until then
    m = harness.wait_until(lambda: _try_open(bridge))
    sim.fault("silent")
    with pytest.raises(halvren.LinkDown, match="-310 \"Serial Debug transport error\": the meter link failed; restart the bridge"):
        m.measure("voltage-dc")
    m.close()


def _try_open(bridge, timeout=halvren.DEFAULT_TIMEOUT):
    try:
        return halvren.Meter(pyclient.address(bridge), timeout=timeout)
    except halvren.Busy:
        return None


def test_a_failed_query_raises_the_error_it_caused_with_the_earlier_ones(meter):
    meter.mode = "scope"
    meter.write("TRIG:POS 101")  # refused: -222 stays queued (not strict)
    meter.mode = "dmm"
    with pytest.raises(halvren.ScpiError) as e:
        meter.query("WAV:PRE?")  # in DMM mode: -221
    assert (e.value.code, e.value.command) == (-221, "WAV:PRE?")
    assert [(x.code, x.message) for x in e.value.others] == [(-222, "Invalid parameter")]
    assert 'also queued: -222 "Invalid parameter"' in str(e.value)
    assert meter.errors() == []


def test_one_invalid_meter_record_is_transient_a_dead_link_is_not(make_sim, make_bridge):
    sim = make_sim(settle=0)
    with halvren.Meter(pyclient.address(make_bridge(sim))) as m:
        assert m.result().valid
        sim.fault("meter-invalid once")
        with pytest.raises(halvren.TransientError) as e:
            m.result()
        assert e.value.code == -310 and "restart" not in str(e.value)
        assert m.result().valid  # the next reading works
        sim.fault("silent")
        with pytest.raises(halvren.LinkDown, match="restart the bridge"):
            m.result()


def test_a_bridge_stopped_while_a_reply_is_pending_is_lost_at_once(make_sim, make_bridge):
    sim = make_sim(mode="scope", single_delay=60000)
    bridge = make_bridge(sim, "-verbose")
    m = halvren.Meter(pyclient.address(bridge), timeout=20)
    m.single(wait=False)
    stopper = threading.Thread(target=lambda: bridge.wait_stderr(r"\*OPC\?") and bridge.stop(), daemon=True)
    stopper.start()
    # the bridge would answer -230 after its 5 s bound; stopped meanwhile, the connection ends
    with pytest.raises(halvren.ConnectionLost, match="lost the connection to 127.0.0.1:%d" % bridge.port):
        m.query("*OPC?")
    stopper.join(10)
    assert bridge.proc.poll() is not None


def test_an_abandoned_command_ends_the_bridge_session_at_once(make_sim, make_bridge):
    sim = make_sim(mode="scope", single_delay=60000)
    bridge = make_bridge(sim, "-verbose")
    cancel = threading.Event()
    m = halvren.Meter(pyclient.address(bridge), cancel=cancel)
    m.single(wait=False)
    threading.Thread(target=lambda: bridge.wait_stderr(r"\*OPC\?") and cancel.set(), daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        m.query("*OPC?")
    assert m.closed
    bridge.wait_stderr("client disconnected")  # the reset ended the session amid its 5 s wait
    with halvren.Meter(pyclient.address(bridge)) as again:  # admitted, not busy
        assert again.identity().maker == "Halvren"


def test_full_record_while_running_and_trigger_marks(quick_meter):
    m = quick_meter
    m.mode = "scope"
    m.run()
    with pytest.raises(halvren.HalvrenError, match="the scope is running"):
        m.waveform(1, full=True)
    m.trigger_position = 0  # a trigger at the left edge: x origin +0, marked all the same
    m.trigger_sweep = "NORM"
    w = m.waveform(2)
    assert w.channel == "CHAN2" and w.preamble.x_origin == 0 and w.preamble.triggered
    m.trigger_sweep = "AUTO"
    with m.stopped():  # held for the full record, then running again
        assert m.trigger_state == "STOP" and m.waveform(1, full=True).preamble.points > 300
    assert m.trigger_state != "STOP"
    with pytest.raises(ValueError, match="unknown trigger slope 'rising'"):
        m.trigger_slope = "rising"
    with pytest.raises(ValueError, match="unknown mode 'oscilloscope'"):
        m.mode = "oscilloscope"
    assert m.errors() == []  # refused before sending
