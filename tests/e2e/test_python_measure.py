"""halvren.measure on the simulator's signals through the real bridge: the 1 kHz 1.5 V sine on
CHAN1 and the 500 Hz +-1 V square on CHAN2, as a preview (300 points) and as a full capture
(65536 points): frequency within 1 % and 0.05 %, levels within one code."""

import pytest

import pyclient

np = pytest.importorskip("numpy")
halvren = pytest.importorskip("halvren")
measure = pytest.importorskip("halvren.measure")


@pytest.fixture
def meter(bridge):
    with halvren.Meter(pyclient.address(bridge)) as m:
        m.mode = "scope"
        yield m


def by_name(w):
    return {m.name: m for m in measure.measure_all(w)}


# where the trigger puts the samples on the signals' phase: the levels must not depend on it
TRIGGERS = [("CHAN1", 0.0, "POS"), ("CHAN1", 0.7, "NEG"), ("CHAN2", 0.0, "NEG")]


@pytest.mark.parametrize("full", [False, True], ids=["preview", "full"])
@pytest.mark.parametrize("trigger", TRIGGERS, ids=["%s %g %s" % t for t in TRIGGERS])
def test_the_simulators_signals(meter, full, trigger):
    meter.trigger_source, meter.trigger_level, meter.trigger_slope = trigger
    if full:
        meter.stop()
    f = meter.frame(full=full)
    sine, square = f.channels["CHAN1"], f.channels["CHAN2"]
    assert sine.volts.size == (65536 if full else 300)
    rel = 5e-4 if full else 1e-2
    code = sine.preamble.y_increment
    assert code == square.preamble.y_increment

    s = by_name(sine)
    assert all(m.ok for m in s.values()), [(m.name, m.reason) for m in s.values() if not m.ok]
    assert s["frequency"].value == pytest.approx(1000, rel=rel) and s["frequency"].unit == "Hz"
    assert s["period"].value == pytest.approx(1e-3, rel=rel) and s["period"].unit == "s"
    assert s["top"].value == pytest.approx(1.5, abs=code) and s["top"].unit == "V"
    assert s["base"].value == pytest.approx(-1.5, abs=code)
    assert s["rms"].value == pytest.approx(1.5 / np.sqrt(2), rel=0.01)
    assert s["mean"].value == pytest.approx(0, abs=code)
    assert s["duty_cycle"].value == pytest.approx(50, abs=2)

    q = by_name(square)
    assert q["frequency"].value == pytest.approx(500, rel=rel)
    assert q["top"].value == pytest.approx(1.0, abs=code)
    assert q["base"].value == pytest.approx(-1.0, abs=code)
    assert q["amplitude"].value == pytest.approx(2.0, abs=code)
    assert q["duty_cycle"].value == pytest.approx(50, abs=100 * sine.preamble.x_increment / 2e-3)
    assert q["rise_time"].reason == "transition faster than one sample"

    sp = measure.spectrum(sine)
    assert sp.dominant == pytest.approx(1000, rel=rel) and sp.thd is not None and sp.thd < 5
    assert measure.spectrum(square).thd is None


def test_an_envelope_gives_only_its_extremes(meter):
    w = meter.envelope(100).channels["CHAN1"]
    assert w.preamble.peak
    got = by_name(w)
    code = w.preamble.y_increment
    assert got["maximum"].value == pytest.approx(1.5, abs=2 * code)
    assert got["minimum"].value == pytest.approx(-1.5, abs=2 * code)
    assert got["frequency"].reason.startswith("min/max record")
