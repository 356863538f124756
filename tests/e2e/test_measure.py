"""halvren.measure on synthetic records quantised to 8 bits as the meter's are, against answers
known from how each record was made: sines, squares and pulse trains of 10 % to 90 % duty, known
rise times and overshoot, added noise; what the record cannot support; the spectrum; the output
helpers. No bridge."""

import csv
import io
import json
import math
import re

import pytest


np = pytest.importorskip("numpy")
measure = pytest.importorskip("halvren.measure")
waveforms = pytest.importorskip("halvren.waveforms")
errors = pytest.importorskip("halvren.errors")

Q = 0.02  # volts per code, as at 500 mV per division and 25 codes per division
N = 20000
DT = 1e-6


def record(volts, dt=DT, q=Q, peak=False, channel="CHAN1"):
    """A Waveform of volts quantised the meter's way: to the nearest code, 128 at 0 V, clamped
    to 0..255."""
    codes = np.clip(np.round(np.asarray(volts) / q) + 128, 0, 255).astype(np.uint8)
    points = codes.size // 2 if peak else codes.size
    pre = waveforms.Preamble(0, 1 if peak else 0, points, 1, dt, -points * dt / 2, 0, q, 0.0, 128,
                             "")
    return waveforms.Waveform.decode(channel, pre, codes.tobytes())


def values(w, names=measure.NAMES):
    ms = measure.measure_all(w, names)
    assert [m.name for m in ms] == list(names)
    bad = {m.name: m.reason for m in ms if not m.ok}
    assert not bad, bad
    return {m.name: m.value for m in ms}


def pulse_train(period, duty, high, low, rise=0, fall=0, phase=0.3, n=N):
    """A trapezoid pulse train in samples: 0-100 % ramps of rise and fall samples, the high part
    (from the start of the rise to the start of the fall) duty * period long."""
    k = (np.arange(n) + phase * period) % period
    up = np.clip(k / rise, 0, 1) if rise else (k >= 0).astype(float)
    width = duty * period
    down = np.clip((k - width) / fall, 0, 1) if fall else (k >= width).astype(float)
    return low + (high - low) * np.clip(up - down, 0, 1)


SINES = [  # frequency Hz, amplitude V, offset V, phase rad, noise V rms
    (1000.0, 1.5, 0.0, 0.3, 0.0),
    (1234.5, 2.4, 0.1, 2.0, 0.0),
    (317.0, 0.8, -0.5, 1.0, 0.02),
    (5000.0, 2.0, 0.0, 0.0, 0.04),
    (1e6 / 30, 1.5, 0.0, 0.1, 0.0),  # 30 samples a period, each period the same: a sparse histogram
]


@pytest.mark.parametrize("freq,amp,offset,phase,noise", SINES)
def test_sines(freq, amp, offset, phase, noise):
    rng = np.random.default_rng(7)
    t = np.arange(N) * DT
    v = offset + amp * np.sin(2 * np.pi * freq * t + phase) + rng.normal(0, noise, N)
    got = values(record(v))
    # noise moves each crossing by noise / slope; a few periods average it down to this
    rel = 2e-4 if not noise else 1e-3
    assert got["frequency"] == pytest.approx(freq, rel=rel)
    assert got["period"] == pytest.approx(1 / freq, rel=rel)
    slack = Q + 4 * noise  # one code, and the noise's extremes
    for name, want in [("maximum", offset + amp), ("minimum", offset - amp), ("top", offset + amp),
                       ("base", offset - amp)]:
        assert got[name] == pytest.approx(want, abs=slack), name
    assert got["peak_to_peak"] == pytest.approx(2 * amp, abs=2 * slack)
    assert got["amplitude"] == pytest.approx(2 * amp, abs=2 * slack)
    # over whole periods: the mean is the offset, the RMS that of offset and sine
    assert got["mean"] == pytest.approx(offset, abs=Q / 4)
    want_rms = math.sqrt(offset ** 2 + amp ** 2 / 2 + noise ** 2)
    assert got["rms"] == pytest.approx(want_rms, abs=Q / 4)
    assert got["duty_cycle"] == pytest.approx(50, abs=0.5)
    # a sine's 10-90 % time: from asin(-0.8) to asin(0.8) of its phase; noise on so slow an edge
    # recrosses the 10 % and 90 % levels, and the crossings nearest the middle shorten it
    if noise:
        return
    assert got["rise_time"] == pytest.approx(2 * math.asin(0.8) / (2 * np.pi * freq), rel=0.03)
    assert got["fall_time"] == pytest.approx(got["rise_time"], rel=0.03)


STATELESS = {  # no level holds most of either half: top and base are the extremes
    "triangle": 2 * np.abs((np.arange(N) / 700) % 1 - 0.5) * 3 - 0.9,
    "sawtooth": ((np.arange(N) / 700) % 1) * 1.5 - 0.9,
}


@pytest.mark.parametrize("volts", STATELESS.values(), ids=STATELESS.keys())
def test_levels_without_a_state(volts):
    got = values(record(volts), ["top", "base", "maximum", "minimum", "frequency"])
    assert got["top"] == got["maximum"] == pytest.approx(volts.max(), abs=Q / 2)
    assert got["base"] == got["minimum"] == pytest.approx(volts.min(), abs=Q / 2)
    assert got["frequency"] == pytest.approx(1 / (700 * DT), rel=1e-4)


def test_three_levels_have_the_outer_ones_for_top_and_base():
    # half the time on a middle step, at the histogram's split: it belongs to neither half
    k = np.arange(N) % 400
    v = np.select([k < 100, k < 300], [0.8, 0.0], -0.8)
    got = values(record(v), ["top", "base", "frequency"])
    assert got["top"] == pytest.approx(0.8, abs=Q / 4)
    assert got["base"] == pytest.approx(-0.8, abs=Q / 4)
    assert got["frequency"] == pytest.approx(1 / (400 * DT), rel=1e-4)


DUTIES = [0.1, 0.25, 0.5, 0.75, 0.9]


@pytest.mark.parametrize("duty", DUTIES)
@pytest.mark.parametrize("noise", [0.0, 0.04], ids=["clean", "noisy"])
def test_pulse_trains(duty, noise):
    period = 1000.0 / 3  # not a whole number of samples
    high, low = 1.0, -0.6
    v = pulse_train(period, duty, high, low)
    v = v + np.random.default_rng(3).normal(0, noise, v.size) if noise else v
    got = values(record(v), [n for n in measure.NAMES if n not in ("rise_time", "fall_time")])
    assert got["frequency"] == pytest.approx(1 / (period * DT), rel=1e-4)
    assert got["top"] == pytest.approx(high, abs=Q)
    assert got["base"] == pytest.approx(low, abs=Q)
    assert got["amplitude"] == pytest.approx(high - low, abs=Q)
    # crossings are placed between the two samples of a step: half a sample off at most
    assert got["duty_cycle"] == pytest.approx(100 * duty, abs=100 / period)
    assert got["positive_width"] == pytest.approx(duty * period * DT, abs=DT)
    assert got["negative_width"] == pytest.approx((1 - duty) * period * DT, abs=DT)
    assert got["mean"] == pytest.approx(duty * high + (1 - duty) * low, abs=0.01)
    want_rms = math.sqrt(duty * high ** 2 + (1 - duty) * low ** 2)
    assert got["rms"] == pytest.approx(want_rms, abs=0.01)
    if not noise:
        assert got["overshoot"] == got["undershoot"] == 0


@pytest.mark.parametrize("rise,fall", [(10, 10), (40, 7), (5, 120)])
def test_rise_and_fall_times(rise, fall):
    period, duty = 1000.0, 0.4
    v = pulse_train(period, duty, 1.2, -1.2, rise=rise, fall=fall)
    v = v + np.random.default_rng(5).normal(0, 0.01, v.size)
    got = values(record(v), ["rise_time", "fall_time", "duty_cycle", "frequency"])
    # 10-90 % of a linear ramp is 80 % of it
    assert got["rise_time"] == pytest.approx(0.8 * rise * DT, abs=0.3 * DT)
    assert got["fall_time"] == pytest.approx(0.8 * fall * DT, abs=0.3 * DT)
    # mid crossings: half way up each ramp
    assert got["duty_cycle"] == pytest.approx(100 * (duty + (fall - rise) / 2 / period), abs=0.1)
    assert got["frequency"] == pytest.approx(1 / (period * DT), rel=1e-4)


# reference levels, and the share of a 0-100 % linear ramp between them, on a -1.2 V to 1.2 V pulse
LEVELS = [
    (None, 0.8),  # the default: 10-90 %
    ("10,90", 0.8),
    ("20,80", 0.6),  # 0.75 times the 10-90 % time
    ("20%,80%", 0.6),
    ("30,70", 0.4),
    ("-0.6V,0.6V", 0.5),
    ("-600mV,600mV", 0.5),
    ("0V,960mV", 0.4),
]


@pytest.mark.parametrize("rise,fall", [(40, 40), (100, 25)])
@pytest.mark.parametrize("text,share", LEVELS)
def test_rise_and_fall_times_between_reference_levels(text, share, rise, fall):
    v = pulse_train(1000.0, 0.4, 1.2, -1.2, rise=rise, fall=fall)
    v = v + np.random.default_rng(5).normal(0, 0.01, v.size)
    w = record(v)
    levels = measure.DEFAULT_LEVELS if text is None else measure.Levels.parse(text)
    got = {m.name: m for m in measure.measure_all(w, ["rise_time", "fall_time", "frequency"],
                                                 levels=levels)}
    assert got["rise_time"].value == pytest.approx(share * rise * DT, abs=0.3 * DT)
    assert got["fall_time"].value == pytest.approx(share * fall * DT, abs=0.3 * DT)
    assert measure.measure(w, "rise_time", levels=levels) == got["rise_time"]
    # the levels move rise and fall times only
    assert got["frequency"] == measure.measure(w, "frequency")
    if levels == measure.DEFAULT_LEVELS:  # every default result exactly as without the keyword
        assert measure.measure_all(w, levels=levels) == measure.measure_all(w)


def test_levels_beyond_the_trace_give_no_transition():
    w = record(pulse_train(1000.0, 0.4, 1.2, -1.2, rise=40, fall=40))
    got = measure.measure_all(w, ["rise_time", "fall_time"], levels=measure.Levels.parse("0.5V,1.5V"))
    assert [(m.value, m.reason) for m in got] == [(None, "no complete rising transition"),
                                                  (None, "no complete falling transition")]


@pytest.mark.parametrize("text,want", [
    ("20,80", measure.Levels(20, 80)), (" 0 , 100 ", measure.Levels(0, 100)),
    ("200mV,1.5V", measure.Levels(0.2, 1.5, volts=True)), ("-1.5V,-0.2V", measure.Levels(-1.5, -0.2, True)),
    ("2e1%,8e1%", measure.Levels(20, 80)),
])
def test_levels_parse(text, want):
    assert measure.Levels.parse(text) == want
    assert measure.Levels.parse(want.text) == want  # the metadata's text reads back


@pytest.mark.parametrize("text,why", [
    ("80,20", "0 <= low < high <= 100"), ("50,50", "0 <= low < high <= 100"),
    ("-10,90", "0 <= low < high <= 100"), ("10,101", "0 <= low < high <= 100"),
    ("1.5V,0.2V", "below the high one"), ("20", "LOW,HIGH"), ("10,20,30", "LOW,HIGH"),
    ("20,0.8V", "both levels in percent or both in volts"), ("10,90 kV", "not a level"),
    ("nan,1", "not a level"), ("", "LOW,HIGH"),
])
def test_bad_levels_are_refused(text, why):
    with pytest.raises(ValueError, match=re.escape(why)):
        measure.Levels.parse(text)


def test_overshoot_and_undershoot():
    period = 500
    v = pulse_train(period, 0.5, 1.0, -1.0, phase=0.1)
    k = (np.arange(N) + 0.1 * period) % period
    v[(k >= 0) & (k < 8)] = 1.3  # a ringing peak after each rise: 15 % of the 2 V amplitude
    v[(k >= 250) & (k < 258)] = -1.1  # 5 % below the base after each fall
    got = values(record(v), ["top", "base", "overshoot", "undershoot"])
    assert got["top"] == pytest.approx(1.0, abs=Q) and got["base"] == pytest.approx(-1.0, abs=Q)
    assert got["overshoot"] == pytest.approx(15, abs=100 * Q / 2)
    assert got["undershoot"] == pytest.approx(5, abs=100 * Q / 2)


@pytest.mark.parametrize("noise,slack", [(0.0, 2), (Q, 10)], ids=["quantised", "one code of noise"])
def test_slow_edges_dwelling_in_a_code(noise, slack):
    # a slow sine: dozens of samples per code step near the mid level; the crossing belongs in the
    # middle of the dwell in the mid code (its end would shorten the high half by a whole dwell,
    # 32 samples here); noise moves each crossing by up to its dwell, slack samples on average
    t = np.arange(N)
    v = 0.5 * np.sin(2 * np.pi * t / 5000) + np.random.default_rng(1).uniform(-noise, noise, N)
    got = values(record(v), ["frequency", "duty_cycle", "positive_width", "negative_width"])
    assert got["frequency"] == pytest.approx(1 / (5000 * DT), rel=2e-4)
    assert got["duty_cycle"] == pytest.approx(50, abs=100 * slack / 5000)
    assert got["positive_width"] == pytest.approx(2500 * DT, abs=slack * DT)
    assert got["negative_width"] == pytest.approx(2500 * DT, abs=slack * DT)


@pytest.mark.parametrize("rise", [10, 20])
def test_a_rise_after_a_runt_low_is_not_timed_from_the_low_before(rise):
    # a dip to a quarter of the swing in each high: above the 10 % level, so the rise out of it
    # has no complete transition; timed from the last full low it would span 300 samples
    period = 1000
    v = pulse_train(period, 0.6, 1.2, -1.2, rise=rise, fall=rise)
    v = np.minimum(v, pulse_train(period, 0.9, 1.2, -0.6, rise=rise, fall=rise, phase=1.0))
    got = values(record(v), ["rise_time", "fall_time", "top", "base"])
    assert got["base"] == pytest.approx(-1.2, abs=Q)
    assert got["rise_time"] == pytest.approx(0.8 * rise * DT, abs=0.3 * DT)
    assert got["fall_time"] == pytest.approx(0.8 * rise * DT, abs=0.3 * DT)


def test_rise_times_are_a_mean_and_two_periods_give_a_frequency():
    # every third rise four times as slow: the mean, not the median of 8 us
    n, period = np.arange(N), 1000
    k, slow = n % period, (n // period) % 3 == 2
    up = np.clip(k / np.where(slow, 40, 10), 0, 1)
    v = -1.2 + 2.4 * np.clip(up - np.clip((k - 400) / 10, 0, 1), 0, 1)
    got = values(record(v), ["rise_time", "fall_time"])
    want = 0.8 * np.mean(np.where(np.arange(N // period) % 3 == 2, 40, 10))  # 15.2 samples
    assert got["rise_time"] == pytest.approx(want * DT, abs=0.3 * DT)
    assert got["fall_time"] == pytest.approx(0.8 * 10 * DT, abs=0.3 * DT)
    # two rising and two falling edges: a slope from each polarity's pair
    two = values(record(pulse_train(400, 0.5, 1.0, -1.0, n=800)), ["frequency"])
    assert two["frequency"] == pytest.approx(1 / (400 * DT), rel=1e-4)


def test_ripple_near_the_mid_level_makes_no_edges():
    # 4 codes of ripple on a slow sine of 50 codes: the band of 10 % of the amplitude spans it, and
    # the ripple is no noise (second differences of a fraction of a code) to widen the band
    t = np.arange(N)
    v = 0.5 * np.sin(2 * np.pi * t / 5000) + 4 * Q * np.sin(2 * np.pi * t / 23)
    got = values(record(v), ["frequency", "duty_cycle"])
    assert got["frequency"] == pytest.approx(1 / (5000 * DT), rel=2e-4)
    assert got["duty_cycle"] == pytest.approx(50, abs=0.5)


NOISE = "no states distinguishable from the noise"
FAST = "transition faster than one sample"
WITHOUT_STATES = ("maximum", "minimum", "peak_to_peak", "mean", "rms")


def noisy_square(codes, sigma, period=400, seed=4):
    """A square of codes peak to peak, 2.5 kHz, with normal noise of sigma codes."""
    v = np.where(np.arange(N) % period < period / 2, 0.5, -0.5) * codes * Q
    return v + np.random.default_rng(seed).normal(0, sigma * Q, N)


NOISY = [  # volts, the square in it: (codes peak to peak, samples a period, noise), or None
    ("noise of 1 code", np.random.default_rng(1).normal(0, Q, N), None),
    ("noise of 3 codes", np.random.default_rng(2).normal(0, 3 * Q, N), None),
    ("noise of 25 codes", np.random.default_rng(3).normal(0, 25 * Q, N), None),
    ("uniform noise of 60 codes", np.random.default_rng(4).uniform(-60 * Q, 60 * Q, N), None),
    ("square of 6 codes in noise of 2", noisy_square(6, 2), None),
    ("square of 8 codes in noise of 2", noisy_square(8, 2), None),
    ("square of 10 codes in noise of 2", noisy_square(10, 2), None),
    ("square of 6 codes in noise of 1", noisy_square(6, 1), (6, 400, 1)),
    ("square of 8 codes in noise of 1", noisy_square(8, 1), (8, 400, 1)),
    ("square of 8 codes in noise of 1, 10 samples a period", noisy_square(8, 1, period=10),
     (8, 10, 1)),
    ("square of 8 codes in noise of 1/2", noisy_square(8, 0.5), (8, 400, 0.5)),
    ("square of 8 codes in noise of 1.5", noisy_square(8, 1.5), (8, 400, 1.5)),
    # levels half way between codes: the mean of the state's codes, not its most frequent one
    ("square of 9 codes in noise of 1", noisy_square(9, 1), (9, 400, 1)),
    ("square of 12 codes in noise of 2", noisy_square(12, 2), (12, 400, 2)),
    ("square of 40 codes in noise of 2.5", noisy_square(40, 2.5), (40, 400, 2.5)),
    # a state 10 codes wide (5 % of the range) holds most of its half, 3 codes would not
    ("square of 151 codes in noise of 5", noisy_square(151, 5), (151, 400, 5)),
]


@pytest.mark.parametrize("volts,square", [(v, c) for _, v, c in NOISY], ids=[c[0] for c in NOISY])
def test_noise_makes_no_edges(volts, square):
    # states must stand 5 noise sigmas apart; those that do are measured as on a clean record,
    # with a band of 2.5 sigmas either side of the mid level, which noise in a state does not cross
    got = {m.name: m for m in measure.measure_all(record(volts))}
    assert all(got[n].ok for n in WITHOUT_STATES), [got[n].reason for n in WITHOUT_STATES]
    assert got["mean"].value == pytest.approx(0, abs=Q / 2)
    if square is None:  # no periods: the mean of the whole record
        assert got["mean"].value == pytest.approx(np.mean(record(volts).volts), abs=1e-12)
        assert {n: m.reason for n, m in got.items() if n not in WITHOUT_STATES} == \
            {n: NOISE for n in measure.NAMES if n not in WITHOUT_STATES}
        return
    codes, period, sigma = square
    bad = {n: m.reason for n, m in got.items() if not m.ok}
    assert bad == {"rise_time": FAST, "fall_time": FAST}, bad
    assert got["frequency"].value == pytest.approx(1 / (period * DT), rel=1e-4)
    assert got["duty_cycle"].value == pytest.approx(50, abs=100 / period)
    # a tenth of a code for each code of noise, a quarter of one at least
    slack = Q * max(0.25, sigma / 10)
    assert got["top"].value == pytest.approx(codes / 2 * Q, abs=slack)
    assert got["base"].value == pytest.approx(-codes / 2 * Q, abs=slack)


def test_a_sine_of_10_samples_a_period_is_not_noise():
    # its second differences reach a tenth of its swing: the noise estimate they give must still
    # be taken for what it is, an upper bound, and the states told apart
    v = 1.5 * np.sin(2 * np.pi * np.arange(N) / 10.3 + 0.1)
    got = values(record(v), ["frequency", "top", "base", "duty_cycle"])
    assert got["frequency"] == pytest.approx(1 / (10.3 * DT), rel=2e-4)
    assert got["top"] == pytest.approx(1.5, abs=Q) and got["base"] == pytest.approx(-1.5, abs=Q)
    assert got["duty_cycle"] == pytest.approx(50, abs=1)


def reasons(w):
    return {m.name: m.reason for m in measure.measure_all(w)}


UNSUPPORTED = [  # record, {name: reason expected to contain}
    ("flat", np.full(1000, 0.3), {"frequency": "fewer than two edges", "duty_cycle": "edges",
                                  "rise_time": "no edges", "overshoot": "no edges"}),
    ("one step", np.where(np.arange(1000) < 400, -1.0, 1.0),
     {"frequency": "fewer than two edges", "period": "fewer than two edges",
      "rise_time": "faster than one sample", "fall_time": "no complete falling transition",
      "negative_width": "fewer than two edges"}),
    ("one pulse", np.where((np.arange(1000) > 300) & (np.arange(1000) < 600), 1.0, -1.0),
     {"positive_width": None, "negative_width": "no whole negative pulse",
      "duty_cycle": "fewer than two edges of one direction"}),
    ("square of steps", pulse_train(100, 0.5, 1.0, -1.0, n=1000),
     {"rise_time": "faster than one sample", "fall_time": "faster than one sample"}),
    ("clipped", 3.0 * np.sin(2 * np.pi * np.arange(1000) / 100),
     {name: "clipped" for name in measure.NAMES if name not in ("frequency", "period")}),
    ("clipped at the top", 1.5 + 2.0 * np.sin(2 * np.pi * np.arange(1000) / 100),
     {name: "clipped" for name in measure.NAMES if name not in ("frequency", "period")}),
    ("clipped at the bottom", -1.5 + 2.0 * np.sin(2 * np.pi * np.arange(1000) / 100),
     {name: "clipped" for name in measure.NAMES if name not in ("frequency", "period")}),
    ("clipped noise", np.random.default_rng(5).uniform(-200, 200, 1000),
     {"frequency": NOISE, "period": NOISE, "top": "clipped", "mean": "clipped"}),
    # a sine sampled 6 times a period: its second differences are as large as noise's
    ("sine of 6 samples a period", 1.5 * np.sin(2 * np.pi * np.arange(1000) / 6.1),
     {"frequency": NOISE, "duty_cycle": NOISE, "amplitude": NOISE}),
    ("one point", np.array([0.5]), {name: "record of 1 points" for name in measure.NAMES}),
]


@pytest.mark.parametrize("volts,want", [(v, w) for _, v, w in UNSUPPORTED],
                         ids=[c[0] for c in UNSUPPORTED])
def test_what_a_record_cannot_support_says_why(volts, want):
    got = reasons(record(volts))
    for name, text in want.items():
        assert got[name] == text if text is None else text in got[name], (name, got[name])
    ms = measure.measure_all(record(volts))
    assert all((m.value is None) == (m.reason is not None) == (not m.ok) for m in ms)
    assert [m.unit for m in ms] == [measure.UNITS[n] for n in measure.NAMES]


def test_irregular_records_stay_in_range():
    # noise and random walks: edges at no period (a width can exceed the fitted period);
    # whatever is measured must still make sense
    rng = np.random.default_rng(1)
    for v in [rng.normal(0, 0.5, 700) for _ in range(100)] + \
            [np.cumsum(rng.normal(0, 0.02, 700)) for _ in range(20)]:
        got = {m.name: m.value for m in measure.measure_all(record(v)) if m.ok}
        assert all(math.isfinite(x) for x in got.values())
        assert 0 < got.get("duty_cycle", 50) < 100
        assert min(got.get(n, 1) for n in ("period", "positive_width", "negative_width",
                                           "rise_time", "fall_time")) > 0
        if "top" in got:  # not clipped
            assert got["minimum"] <= got["base"] < got["top"] <= got["maximum"]


def test_clipped_trace_still_gives_its_frequency():
    w = record(3.0 * np.sin(2 * np.pi * np.arange(N) / 400))
    got = {m.name: m for m in measure.measure_all(w)}
    assert got["frequency"].value == pytest.approx(1 / (400 * DT), rel=1e-4)
    assert got["top"].reason == "clipped"


def test_peak_records_measure_the_envelope_only():
    lo = np.sin(np.arange(500) / 30) - 0.2
    pairs = np.stack([lo, lo + 0.4], axis=1).ravel()
    got = {m.name: m for m in measure.measure_all(record(pairs, peak=True))}
    assert got["maximum"].value == pytest.approx(1.2, abs=Q)
    assert got["minimum"].value == pytest.approx(-1.2, abs=Q)
    assert got["peak_to_peak"].value == pytest.approx(2.4, abs=2 * Q)
    assert all(not m.ok and "min/max" in m.reason for n, m in got.items()
               if n not in measure.ENVELOPE_NAMES)
    with pytest.raises(errors.HalvrenError, match="min/max"):
        measure.spectrum(record(pairs, peak=True))
    clipped = {m.name: m.reason for m in measure.measure_all(record(pairs * 3, peak=True))}
    assert clipped["maximum"] == clipped["peak_to_peak"] == "clipped"
    assert clipped["frequency"].startswith("min/max")


def test_measure_channels_of_a_frame():
    sine = record(np.sin(2 * np.pi * np.arange(4000) / 400))
    square = record(pulse_train(250, 0.5, 1.0, -1.0, n=4000), channel="CHAN2")
    frame = waveforms.Frame(7, {"CHAN1": sine, "CHAN2": square})
    rows = measure.measure_channels(frame, ("frequency", "top"))
    assert [(c, [m.name for m in ms]) for c, ms in rows] == [("CHAN1", ["frequency", "top"]),
                                                             ("CHAN2", ["frequency", "top"])]
    assert rows[1][1][0].value == pytest.approx(1 / (250 * DT), rel=1e-4)
    assert measure.measure_channels({"CHAN2": square}, ("top",)) == [("CHAN2", [rows[1][1][1]])]


def test_unknown_names_are_refused():
    w = record(np.zeros(10))
    with pytest.raises(ValueError, match="no measurement 'freq'"):
        measure.measure(w, "freq")
    with pytest.raises(ValueError, match="no measurement 'freq'"):
        measure.parse_names("rms,freq")
    assert measure.parse_names("all") == measure.NAMES
    assert measure.parse_names(" rms, top") == ("rms", "top")
    assert measure.measure(w, "mean") == measure.Measurement("mean", 0.0, "V")
    # no period in three points: RMS over all of them
    assert measure.measure(record(np.array([0.5, -0.5, 0.5])), "rms").value == pytest.approx(0.5)
    with pytest.raises(ValueError, match="no window"):
        measure.spectrum(w, window="kaiser")


def sine_with_harmonics(freq, amp, harmonics, n=8192, dt=1e-5):
    t = np.arange(n) * dt
    v = amp * np.sin(2 * np.pi * freq * t)
    for h, share in harmonics.items():
        v += share * amp * np.sin(2 * np.pi * h * freq * t + h)
    return record(v, dt=dt, q=Q / 4)


@pytest.mark.parametrize("window", list(measure.WINDOWS))
@pytest.mark.parametrize("offset", [0.0, 0.1, 0.5], ids=["on a bin", "near a bin", "between bins"])
def test_spectrum_of_a_sine(window, offset):
    df = 1 / (8192 * 1e-5)
    freq = (101 + offset) * df
    s = measure.spectrum(sine_with_harmonics(freq, 0.4, {2: 0.02, 3: 0.03}), window)
    assert s.window == window and s.frequency.shape == s.dbv.shape == (4097,)
    assert s.frequency[1] == pytest.approx(df)
    assert s.dominant == pytest.approx(freq, abs=0.002 * df)
    if window == "rectangular" and offset == 0.5:
        assert s.thd is None  # leakage spreads the tone beyond its lobe: no THD to stand by
    else:
        assert s.thd == pytest.approx(100 * math.hypot(0.02, 0.03), abs=0.2)
    # the fundamental's level in dBV (re 1 V RMS), fitted between bins under every window
    assert s.dominant_dbv == pytest.approx(20 * math.log10(0.4 / math.sqrt(2)), abs=0.01)


@pytest.mark.parametrize("window", list(measure.WINDOWS))
def test_a_tone_anywhere_between_bins(window):
    n, amp = 8192, 0.6  # 120 codes of Q / 4
    df = 1 / (n * 1e-5)
    for offset in np.arange(0, 1, 0.1) + 0.0037:  # off any grid the fit may try
        freq = (57 + offset) * df
        s = measure.spectrum(record(amp * np.sin(2 * np.pi * freq * np.arange(n) * 1e-5 + offset),
                                   dt=1e-5, q=Q / 4), window)
        assert s.dominant == pytest.approx(freq, abs=0.002 * df), offset
        want = 20 * math.log10(amp / math.sqrt(2))
        assert s.dominant_dbv == pytest.approx(want, abs=0.01), offset


@pytest.mark.parametrize("window", list(measure.WINDOWS))
def test_an_offset_neither_hides_nor_moves_the_tone(window):
    # 0.5 V of DC and a tone a tenth of it 20.3 bins up: DC's lobe is the largest thing below the
    # window's lobe width, and its bin reads the offset itself
    n = 8192
    df = 1 / (n * 1e-5)
    v = 0.5 + 0.05 * np.sin(2 * np.pi * 20.3 * df * np.arange(n) * 1e-5)
    v = v + 0.02 * (-1.0) ** np.arange(n)  # and a tone at half the sample rate, in the last bin
    s = measure.spectrum(record(v, dt=1e-5, q=Q / 4), window)
    assert s.dominant == pytest.approx(20.3 * df, abs=0.002 * df)
    assert s.dominant_dbv == pytest.approx(20 * math.log10(0.05 / math.sqrt(2)), abs=0.05)
    assert s.dbv[0] == pytest.approx(20 * math.log10(0.5), abs=0.05)
    assert s.dbv[-1] == pytest.approx(20 * math.log10(0.02 / math.sqrt(2)), abs=0.05)


FEW_PERIODS = [  # window, periods in a 300-point record, why THD is None (None: it is given)
    ("rectangular", 2.5, "between bins"),
    ("rectangular", 3, None),
    ("rectangular", 3.2, "between bins"),
    ("hann", 2.5, "overlaps DC's and its harmonics'"),
    ("hann", 3, "overlaps"),
    ("hann", 4.5, None),
    ("hamming", 3.5, "overlaps"),
    ("hamming", 4.3, None),
    ("blackman", 4, "overlaps"),
    ("blackman", 5.5, "overlaps"),
    ("blackman", 6.3, None),
    ("flattop", 6, "overlaps"),
    ("flattop", 8, "overlaps"),
    ("flattop", 9.8, "overlaps"),
    ("flattop", 10.2, None),
    ("flattop", 11.55, None),  # its peak bin is the farther one from the tone
]


@pytest.mark.parametrize("window,periods,why", FEW_PERIODS,
                         ids=["%s %g" % c[:2] for c in FEW_PERIODS])
def test_thd_only_where_the_lobes_stand_apart(window, periods, why):
    # a sine on an offset in a preview-sized record: the fundamental's lobe must clear DC's and
    # the second harmonic's, 2 lobe widths from DC; its frequency and level hold either way
    n, q = 300, 0.0315
    for offset in (0.0, 1.0):
        v = offset + 1.5 * np.sin(2 * np.pi * periods * np.arange(n) / n + 4.0)
        s = measure.spectrum(record(v, q=q), window)
        df = s.frequency[1]
        assert s.dominant == pytest.approx(periods * df, abs=0.01 * df), offset
        assert s.dominant_dbv == pytest.approx(20 * math.log10(1.5 / math.sqrt(2)), abs=0.1)
        if why is None:
            # what the 8-bit quantisation itself makes of a sine in 300 points
            assert s.thd is not None and 0.2 < s.thd < 1.2 and s.reason is None, (s.thd, s.reason)
        else:
            assert s.thd is None and why in s.reason, s.reason


def test_a_tone_inside_dcs_lobe_is_not_the_dominant_one():
    v = 1.5 * np.sin(2 * np.pi * 3 * np.arange(300) / 300)
    s = measure.spectrum(record(v, q=0.0315), "flattop")  # a lobe 5 bins wide
    assert (s.dominant, s.dominant_dbv, s.thd) == (None, None, None)
    assert s.reason == "no tone beyond DC's main lobe"
    flat = measure.spectrum(record(np.full(300, 0.5)), "hann")
    assert flat.dominant is None and flat.reason == "no tone beyond DC's main lobe"
    # four lobe widths: the fewest points with a bin beyond DC's lobe and the tone's
    assert measure.spectrum(record(np.sin(np.arange(20) * 2.2)), "flattop").dominant is not None
    with pytest.raises(errors.HalvrenError, match="record of 19 points is too short"):
        measure.spectrum(record(np.sin(np.arange(19) * 2.2)), "flattop")


def test_spectrum_of_a_square_has_no_thd():
    v = pulse_train(200, 0.5, 1.0, -1.0, n=8192)
    s = measure.spectrum(record(v, dt=1e-5))
    assert s.thd is None
    assert s.dominant == pytest.approx(1 / (200 * 1e-5), rel=2e-3)
    third = np.argmin(np.abs(s.frequency - 3 * s.dominant))
    # a square's third harmonic: a third of the fundamental, -9.5 dB
    assert s.dbv[third - 2:third + 3].max() - s.dominant_dbv == pytest.approx(-9.54, abs=1.5)


ROWS = [("CHAN1", [measure.Measurement("frequency", 1000.0, "Hz"),
                   measure.Measurement("rise_time", None, "s", FAST)]),
        ("CHAN2", [measure.Measurement("frequency", 499.97, "Hz"),
                   measure.Measurement("rise_time", 1.5e-7, "s")])]


def test_output_helpers():
    assert measure.format_table(ROWS) == (
        "measurement  CHAN1                                   CHAN2\n"
        "frequency    1.0000 kHz                              499.97 Hz\n"
        "rise_time    -- (transition faster than one sample)  150.00 ns\n")
    lines = list(csv.reader(io.StringIO(measure.to_csv(ROWS))))
    assert lines[0] == ["channel", "name", "value", "unit", "reason"]
    assert lines[2] == ["CHAN1", "rise_time", "", "s", "transition faster than one sample"]
    assert float(lines[4][2]) == 1.5e-7
    assert measure.to_csv(ROWS, header=False).count("\n") == 4
    stamped = list(csv.reader(io.StringIO(measure.to_csv(ROWS, time="2026-12-19T11:00:00Z"))))
    assert stamped[0][0] == "time"
    assert stamped[1][:3] == ["2026-12-19T11:00:00Z", "CHAN1", "frequency"]
    assert measure.format_readout(ROWS[0][1]) == \
        "frequency 1.0000 kHz  rise_time -- (transition faster than one sample)"
    back = json.loads(measure.to_json(ROWS))
    assert list(back) == ["CHAN1", "CHAN2"]
    assert back["CHAN1"][1] == {"name": "rise_time", "value": None, "unit": "s",
                                "reason": "transition faster than one sample"}
    assert [measure.format_value(measure.Measurement("x", v, u)) for v, u in
            [(-0.0123, "V"), (52.0, "%"), (2.5e6, "Hz"), (0.0, "V"), (999.99996, "Hz"),
             (9.99996e-4, "s"), (1.6e-5, "s"), (-2.5e-4, "V")]] == \
        ["-12.300 mV", "52 %", "2.5000 MHz", "0 V", "1.0000 kHz", "1.0000 ms", "16.000 µs",
         "-250.00 µV"]  # µ, as the view writes it
