"""Automatic measurements on a Waveform, each a row of one table (name, unit, how it is taken),
from which NAMES and UNITS follow.

Levels come from the histogram of the codes: top and base are the modes of the upper and lower
halves (the extremes when a half has no state that holds most of it, as on a sine). Edges are
crossings of the mid reference (50 %), interpolated between samples, counted only once the
signal has left a hysteresis band around it, so quantisation and noise make no false edges; where
the record's two halves are not clearly apart for its noise, it has no states and no edges.
Rise and fall times run from 10 % to 90 % of the amplitude by default, or between other
reference levels (Levels): percentages of the amplitude (20 % to 80 %) or volts. Mean and RMS
are taken over whole periods when the record has at least one, over the whole record otherwise.

A measurement the record cannot support has value None and a reason: fewer than two edges, no
states distinguishable from the noise, a transition faster than one sample, a clipped trace
(codes at 0 or 255: everything but frequency and period, which do not depend on the levels), a
min/max record. On a min/max (peak) record only maximum, minimum and peak-to-peak are measured,
from the envelope: its pairs hide the samples every other measurement needs.

    from halvren import measure
    for m in measure.measure_all(meter.waveform("CHAN1")):
        print(m.name, measure.format_value(m))
    measure.measure(w, "rise_time", levels=measure.Levels.parse("20,80"))
    print(measure.format_table(measure.measure_channels(meter.frame())))

The spectrum (halvren.fourier) and the output formats (halvren.report) are modules of their own;
their names can be imported from here as well.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass
from functools import cached_property
from typing import Callable, Iterable, Mapping, Sequence

import numpy as np

from .report import (CSV_FIELDS, Rows, format_readout, format_table, format_value, to_csv,
                     to_json)
from .fourier import WINDOWS, Spectrum, spectrum
from .waveforms import Frame, Waveform

__all__ = ["NAMES", "UNITS", "ENVELOPE_NAMES", "STATELESS_NAMES", "DEFAULT_LEVELS", "Levels",
           "Measurement", "measure", "measure_all", "measure_channels", "parse_names",
           # halvren.fourier
           "WINDOWS", "Spectrum", "spectrum",
           # halvren.report
           "CSV_FIELDS", "Rows", "format_readout", "format_table", "format_value", "to_csv",
           "to_json"]

# Codes at the ends of the 8-bit range: the trace may have gone beyond them.
CLIP_CODES = (0, 255)
# Half the hysteresis band around the mid reference: a fraction of the amplitude, at least this
# many codes, so one code of quantisation noise never makes an edge, and at least NOISE_BAND
# times the noise, so a sample in a state must stray 2 * NOISE_BAND sigmas to make one.
HYSTERESIS = 0.1
HYSTERESIS_CODES = 2.0
NOISE_BAND = 2.5
# The means of the record's two halves must lie this many noise sigmas apart: there the band of
# NOISE_BAND sigmas either side of the mid reference reaches the states, and closer ones are
# not told from the noise.
SEPARATION = 2 * NOISE_BAND
NOISE = "no states distinguishable from the noise"
# A state level: the codes within STATE_CODES (or STATE_SPAN of the record's range) of a
# histogram half's mode hold at least STATE_SHARE of that half. A pulse's noisy state does; a
# sine's or a triangle's crest does not, and its extreme is used instead.
STATE_CODES = 3
STATE_SPAN = 0.05
STATE_SHARE = 0.5


@dataclass(frozen=True)
class Measurement:
    """One result: value in unit, or None with the reason the record cannot support it."""
    name: str
    value: float | None
    unit: str
    reason: str | None = None

    @property
    def ok(self) -> bool:
        return self.value is not None


@dataclass(frozen=True)
class Levels:
    """The reference levels of rise and fall times: low and high in percent of the amplitude
    (from base to top), or in volts when volts is set."""
    low: float = 10.0
    high: float = 90.0
    volts: bool = False

    def __post_init__(self) -> None:
        if not (math.isfinite(self.low) and math.isfinite(self.high)):
            raise ValueError("levels must be finite numbers")
        if self.volts:
            if not self.low < self.high:
                raise ValueError("the low level must be below the high one: %s" % self.text)
        elif not 0.0 <= self.low < self.high <= 100.0:
            raise ValueError("percentages must satisfy 0 <= low < high <= 100: %s" % self.text)

    @property
    def text(self) -> str:
        """As --levels takes it, with its unit: "10%,90%", "0.2V,1.5V"."""
        unit = "V" if self.volts else "%"
        return "%s%s,%s%s" % (_number(self.low), unit, _number(self.high), unit)

    def references(self, top: float, base: float) -> tuple[float, float]:
        """The low and high levels in volts for a record of this top and base."""
        if self.volts:
            return self.low, self.high
        return (base + self.low / 100.0 * (top - base), base + self.high / 100.0 * (top - base))

    @classmethod
    def parse(cls, text: str) -> "Levels":
        """LOW,HIGH in percent ("20,80", "20%,80%") or in volts with a unit ("0.2V,1.5V",
        "200mV,1.5V"); ValueError saying what is wrong."""
        items = [s.strip() for s in text.split(",")]
        if len(items) != 2:
            raise ValueError("expected LOW,HIGH, not %r" % text)
        values, units = [], []
        for item in items:
            match = _LEVEL.fullmatch(item)
            if match is None:
                raise ValueError("not a level: %r (percent, or volts with V or mV)" % item)
            values.append(float(match.group(1)) * (1e-3 if match.group(2) == "mV" else 1.0))
            units.append("V" if match.group(2) in ("V", "mV") else "%")
        if units[0] != units[1]:
            raise ValueError("both levels in percent or both in volts, not %r" % text)
        return cls(values[0], values[1], units[0] == "V")


_LEVEL = re.compile(r"([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s*(%|V|mV)?")


def _number(x: float) -> str:
    return "%.12g" % x


DEFAULT_LEVELS = Levels()


class _NotSupported(Exception):
    """The record cannot support a measurement; the text says why."""


def _levels(codes: np.ndarray) -> tuple[float, float]:
    """Top and base codes from the histogram: in each half, the mean of the codes near the mode
    when they hold most of that half (a state), else the half's extreme (a sine, a triangle: no
    state, and a sparse record's mode can sit anywhere on the slope)."""
    counts = np.bincount(codes, minlength=256).astype(np.float64)
    lo, hi = int(codes.min()), int(codes.max())
    if hi - lo < 2:
        return float(hi), float(lo)
    split = (lo + hi) / 2.0
    near = max(STATE_CODES, int(round(STATE_SPAN * (hi - lo))))

    def level(a: int, b: int, extreme: int) -> float:
        part = counts[a:b]
        k = int(np.argmax(part))
        s, e = max(k - near, 0), min(k + near + 1, part.size)
        w = part[s:e]
        if w.sum() < STATE_SHARE * part.sum():
            return float(extreme)
        return a + float(np.dot(np.arange(s, e), w) / w.sum())

    return (level(int(math.floor(split)) + 1, hi + 1, hi),
            level(lo, int(math.ceil(split)), lo))


def _median_of_integers(a: np.ndarray) -> float:
    """The median of |a| for integer samples of a continuous variable, each integer k taken as
    spread over k - 0.5 to k + 0.5 (0 over 0 to 0.5): np.median would round it to an integer."""
    counts = np.bincount(np.abs(a))
    cdf = np.cumsum(counts) / a.size
    k = int(np.searchsorted(cdf, 0.5))
    below = float(cdf[k - 1]) if k else 0.0
    start, width = (k - 0.5, 1.0) if k else (0.0, 0.5)
    return start + width * (0.5 - below) / (float(cdf[k]) - below)


def _separation(codes: np.ndarray, clipped: bool) -> tuple[float, float]:
    """The distance between the means of the record's two halves (split half way between its
    extremes) and the noise sigma, both in codes. The noise is estimated twice: from the spread
    within each half (which slopes and edges widen) and from the second differences (which edges,
    and a curve sampled a few times a period, widen); both overestimate it, so the smaller holds.
    On a clipped trace the first is left out: the samples beyond a rail are not there to spread."""
    counts = np.bincount(codes, minlength=256).astype(np.float64)
    split = (int(codes.min()) + int(codes.max())) / 2.0
    x = np.arange(256, dtype=np.float64)
    means, spreads = [], []
    # a code on the split is half in each half: noise of a code or two is mostly that code
    for side in (1.0, -1.0):
        w = counts * np.where(x == split, 0.5, (side * (x - split) > 0).astype(np.float64))
        n = w.sum()  # never 0: each half holds an extreme, or both hold the split
        mean = float(np.dot(x, w) / n)
        means.append(mean)
        spreads.append(math.sqrt(float(np.dot((x - mean) ** 2, w) / n)))
    c = codes.astype(np.int16)
    d2 = c[:-2] - 2 * c[1:-1] + c[2:]
    # white noise of sigma s gives second differences of sigma s * sqrt(6); a normal variable's
    # median absolute value is 0.6745 sigmas
    noise = _median_of_integers(d2) / (0.6745 * math.sqrt(6.0)) if d2.size else 0.0
    if not clipped:
        noise = min(noise, max(spreads))
    return means[0] - means[1], noise


class _Crossings:
    """Crossings of one level, interpolated between the last sample on one side and the first on
    the other. Samples within half a code of the level are neither: where a slow edge dwells
    several samples in the level's code, the crossing falls in the middle of that dwell instead of
    at its end."""

    def __init__(self, v: np.ndarray, level: float, code: float):
        self.v = v
        self.level = level
        self.size = v.size
        self.below = np.flatnonzero(v < level - code / 2)
        self.above = np.flatnonzero(v > level + code / 2)

    def _last(self, side: np.ndarray, at: np.ndarray) -> np.ndarray:
        """The last index of side at or before each of at, -1 where none."""
        k = np.searchsorted(side, at, "right") - 1
        return np.where(k >= 0, side[np.maximum(k, 0)] if side.size else -1, -1)

    def _first(self, side: np.ndarray, at: np.ndarray) -> np.ndarray:
        """The first index of side at or after each of at, the record's length where none."""
        k = np.searchsorted(side, at, "left")
        return np.where(k < side.size, side[np.minimum(k, side.size - 1)] if side.size else 0,
                        self.size)

    def last_below(self, at: np.ndarray) -> np.ndarray:
        return self._last(self.below, at)

    def last_above(self, at: np.ndarray) -> np.ndarray:
        return self._last(self.above, at)

    def first_below(self, at: np.ndarray) -> np.ndarray:
        return self._first(self.below, at)

    def first_above(self, at: np.ndarray) -> np.ndarray:
        return self._first(self.above, at)

    def _time(self, b: np.ndarray, a: np.ndarray) -> np.ndarray:
        ok = (b >= 0) & (a < self.size)
        b, a = np.where(ok, b, 0), np.where(ok, a, 0)
        with np.errstate(divide="ignore", invalid="ignore"):
            return b + (self.level - self.v[b]) * (a - b) / (self.v[a] - self.v[b])

    def before(self, at: np.ndarray, rising: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The last crossing (upward where rising) that has begun by index at: its time and the
        sample it began from (-1 where there is none)."""
        at = np.clip(at, 0, self.size - 1)
        b = np.where(rising, self.last_below(at), self.last_above(at))
        nb = np.clip(b + 1, 0, self.size - 1)
        a = np.where(b < 0, self.size, np.where(rising, self.first_above(nb), self.first_below(nb)))
        return self._time(b, a), b

    def after(self, at: np.ndarray, rising: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The first crossing (upward where rising) that ends at or after index at: its time and
        the sample it ends on (the record's length where there is none)."""
        at = np.clip(at, 0, self.size - 1)
        a = np.where(rising, self.first_above(at), self.first_below(at))
        pa = np.clip(a - 1, 0, self.size - 1)
        b = np.where(a >= self.size, -1, np.where(rising, self.last_below(pa), self.last_above(pa)))
        return self._time(b, a), a


class _Record:
    """What the measurements of one record share, each computed once when first needed."""

    def __init__(self, waveform: Waveform, levels: Levels = DEFAULT_LEVELS):
        pre = waveform.preamble
        self.levels = levels
        self.peak = pre.peak
        self.codes = np.asarray(waveform.codes)
        self.volts = np.asarray(waveform.volts, dtype=np.float64)  # no copy when it is already
        self.dt = pre.x_increment
        self.y_increment = pre.y_increment
        self.offset = pre.y_origin + pre.y_reference
        self.points = self.codes.shape[0]
        self.clipped = bool(self.codes.size) and (int(self.codes.min()) == CLIP_CODES[0]
                                                  or int(self.codes.max()) == CLIP_CODES[1])

    def volts_of(self, code: float) -> float:
        return (code - self.offset) * self.y_increment

    @cached_property
    def noise(self) -> float | None:
        """The noise sigma in volts, or None where the states are not told from it."""
        apart, noise = _separation(self.codes, self.clipped)
        if apart < SEPARATION * noise:
            return None
        return noise * abs(self.y_increment)

    # levels

    @cached_property
    def top_base(self) -> tuple[float, float]:
        top, base = _levels(self.codes)
        return self.volts_of(top), self.volts_of(base)

    @property
    def amplitude(self) -> float:
        top, base = self.top_base
        return top - base

    @cached_property
    def mid(self) -> float:
        return sum(self.top_base) / 2.0

    # edges

    def crossings(self, level: float) -> "_Crossings":
        return _Crossings(self.volts, level, abs(self.y_increment))

    @cached_property
    def edges(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Mid-reference crossings: times in samples, rising flags, and the last sample on the
        far side of each crossing."""
        if self.noise is None:
            raise _NotSupported(NOISE)
        v = self.volts
        mid = self.mid
        h = max(HYSTERESIS * abs(self.amplitude), HYSTERESIS_CODES * abs(self.y_increment),
                NOISE_BAND * self.noise)
        state = np.zeros(v.size, dtype=np.int8)
        state[v > mid + h] = 1
        state[v < mid - h] = -1
        # where the state changes, then the changes between the two sides of the band
        at = np.concatenate(([0], np.flatnonzero(state[1:] != state[:-1]) + 1))
        st = state[at]
        at, st = at[st != 0], st[st != 0]
        change = np.flatnonzero(st[1:] != st[:-1]) + 1
        rising = st[change] == 1
        # the band was left at at[change]: the crossing is the last one before it
        t, start = self.crossings(mid).before(at[change] - 1, rising)
        return t, rising, start

    @cached_property
    def period(self) -> float:
        """Samples per period: one slope fitted to the rising and the falling edges' times
        against their count, each polarity with its own intercept."""
        t, rising, _ = self.edges
        sxy = sxx = 0.0
        for sel in (rising, ~rising):
            ts = t[sel]
            if ts.size < 2:
                continue
            k = np.arange(ts.size) - (ts.size - 1) / 2.0
            sxy += float(np.dot(k, ts - ts.mean()))
            sxx += float(np.dot(k, k))
        if sxx == 0.0:
            raise _NotSupported("fewer than two edges of one direction")
        return sxy / sxx

    @cached_property
    def widths(self) -> tuple[float | None, float | None]:
        """Mean positive and negative width in samples (None where no such pulse is whole)."""
        t, rising, _ = self.edges
        if t.size < 2:
            raise _NotSupported("fewer than two edges")
        d = np.diff(t)
        pos, neg = d[rising[:-1]], d[~rising[:-1]]
        return (float(pos.mean()) if pos.size else None,
                float(neg.mean()) if neg.size else None)

    def whole_periods(self) -> np.ndarray:
        """The samples of the whole periods in the record, or all of them if it has none."""
        try:
            period = self.period
        except _NotSupported:
            return self.volts
        t, rising, _ = self.edges
        ts = t[rising] if np.count_nonzero(rising) >= np.count_nonzero(~rising) else t[~rising]
        periods = round((ts[-1] - ts[0]) / period)
        start = int(math.ceil(ts[0]))
        whole = self.volts[start:start + int(round(periods * period))]
        return whole if whole.size else self.volts  # an irregular record: no period in it

    def transition(self, rising: bool) -> float:
        """Mean time between the reference levels (10 %-90 % by default) of the complete rising
        (or falling) transitions, in samples."""
        _, up, start = self.edges
        if start.size == 0:
            raise _NotSupported("no edges")
        lo, hi = self.levels.references(*self.top_base)
        first_level, last_level = (lo, hi) if rising else (hi, lo)
        sel = up if rising else ~up
        at = start[sel]
        t0, b0 = self.crossings(first_level).before(at, np.full(at.size, rising))
        t1, a1 = self.crossings(last_level).after(at + 1, np.full(at.size, rising))
        # The transition must begin after the previous edge and end before the next.
        prev = np.concatenate(([-1], start[:-1]))[sel]
        nxt = np.concatenate((start[1:], [self.points]))[sel]
        whole = (b0 >= 0) & (b0 > prev) & (a1 < self.points) & (a1 <= nxt)
        if not whole.any():
            raise _NotSupported("no complete %s transition" % ("rising" if rising else "falling"))
        if np.any(a1[whole] - b0[whole] < 2):
            raise _NotSupported("transition faster than one sample")
        return float(np.mean(t1[whole] - t0[whole]))

    # the measurements that take more than a line, each in its unit

    def mean(self) -> float:
        return float(self.whole_periods().mean())

    def rms(self) -> float:
        w = self.whole_periods()
        return float(np.sqrt(np.dot(w, w) / w.size))

    def duty_cycle(self) -> float:
        pos, neg = self.widths
        if pos is None or neg is None:
            raise _NotSupported("fewer than two edges of one direction")
        # the mean period of the same pulses: stays within 0-100 % on irregular records
        return 100.0 * pos / (pos + neg)

    def width(self, positive: bool) -> float:
        pos, neg = self.widths
        width = pos if positive else neg
        if width is None:
            raise _NotSupported("no whole %s pulse" % ("positive" if positive else "negative"))
        return width * self.dt

    def beyond(self, over: bool) -> float:
        """Overshoot (over) or undershoot, in percent of the amplitude."""
        if self.edges[0].size == 0:
            raise _NotSupported("no edges")
        top, base = self.top_base
        beyond = self.volts.max() - top if over else base - self.volts.min()
        return 100.0 * float(beyond) / (top - base)

    def value(self, quantity: _Quantity) -> float:
        if self.points < 2:
            raise _NotSupported("record of %d points" % self.points)
        if self.peak and quantity.envelope is None:
            raise _NotSupported("min/max record: needs a record of samples")
        if self.clipped and not quantity.clipped_ok:
            raise _NotSupported("clipped")
        if not self.peak and quantity.states and self.noise is None:
            raise _NotSupported(NOISE)
        if self.peak:
            return quantity.envelope(self)  # one that has it: it got here
        return quantity.samples(self)


@dataclass(frozen=True)
class _Quantity:
    """One measurement: its name and unit, its value on a record of samples, and on a min/max
    record from the envelope where it has one. clipped_ok: it does not depend on the levels, so a
    clipped trace has it too; states: it needs states told from the noise."""
    name: str
    unit: str
    samples: Callable[[_Record], float]
    envelope: Callable[[_Record], float] | None = None
    clipped_ok: bool = False
    states: bool = True


# The measurements, in the order the programs list them.
_QUANTITIES = (
    _Quantity("frequency", "Hz", lambda r: 1.0 / (r.period * r.dt), clipped_ok=True),
    _Quantity("period", "s", lambda r: r.period * r.dt, clipped_ok=True),
    _Quantity("amplitude", "V", lambda r: r.amplitude),
    _Quantity("top", "V", lambda r: r.top_base[0]),
    _Quantity("base", "V", lambda r: r.top_base[1]),
    _Quantity("maximum", "V", lambda r: float(r.volts.max()),
              envelope=lambda r: float(r.volts[:, 1].max()), states=False),
    _Quantity("minimum", "V", lambda r: float(r.volts.min()),
              envelope=lambda r: float(r.volts[:, 0].min()), states=False),
    _Quantity("peak_to_peak", "V", lambda r: float(r.volts.max() - r.volts.min()),
              envelope=lambda r: float(r.volts[:, 1].max() - r.volts[:, 0].min()), states=False),
    _Quantity("mean", "V", _Record.mean, states=False),
    _Quantity("rms", "V", _Record.rms, states=False),
    _Quantity("duty_cycle", "%", _Record.duty_cycle),
    _Quantity("positive_width", "s", lambda r: r.width(True)),
    _Quantity("negative_width", "s", lambda r: r.width(False)),
    _Quantity("rise_time", "s", lambda r: r.transition(True) * r.dt),
    _Quantity("fall_time", "s", lambda r: r.transition(False) * r.dt),
    _Quantity("overshoot", "%", lambda r: r.beyond(True)),
    _Quantity("undershoot", "%", lambda r: r.beyond(False)),
)
_BY_NAME = {q.name: q for q in _QUANTITIES}
NAMES: tuple[str, ...] = tuple(_BY_NAME)
UNITS: dict[str, str] = {q.name: q.unit for q in _QUANTITIES}
# What a min/max record supports.
ENVELOPE_NAMES = tuple(q.name for q in _QUANTITIES if q.envelope is not None)
# What needs no states: the extremes, and mean and RMS over the whole record.
STATELESS_NAMES = tuple(q.name for q in _QUANTITIES if not q.states)


def _quantity(name: str) -> _Quantity:
    try:
        return _BY_NAME[name]
    except KeyError:
        raise ValueError("no measurement %r (known: %s)" % (name, ", ".join(NAMES))) from None


def _measure(record: _Record, quantity: _Quantity) -> Measurement:
    try:
        return Measurement(quantity.name, record.value(quantity), quantity.unit)
    except _NotSupported as e:
        return Measurement(quantity.name, None, quantity.unit, str(e))


def measure(waveform: Waveform, name: str, *, levels: Levels = DEFAULT_LEVELS) -> Measurement:
    """One measurement by name (one of NAMES); ValueError for an unknown name. levels are the
    reference levels of rise and fall times."""
    quantity = _quantity(name)
    return _measure(_Record(waveform, levels), quantity)


def measure_all(waveform: Waveform, names: Sequence[str] = NAMES, *,
                levels: Levels = DEFAULT_LEVELS) -> list[Measurement]:
    """Several measurements in one pass: levels and edges are found once."""
    record = _Record(waveform, levels)
    return [_measure(record, _quantity(name)) for name in names]


def measure_channels(channels: Frame | Mapping[str, Waveform], names: Sequence[str] = NAMES, *,
                     levels: Levels = DEFAULT_LEVELS) -> list[tuple[str, list[Measurement]]]:
    """measure_all on every channel of a frame (or a {name: Waveform}), as rows for the output
    formats (halvren.report)."""
    if isinstance(channels, Frame):
        channels = channels.channels
    return [(name, measure_all(w, names, levels=levels)) for name, w in channels.items()]


def parse_names(text: str | Iterable[str]) -> tuple[str, ...]:
    """Measurement names from a comma-separated list ("frequency,rms") or "all"; ValueError
    naming the first unknown one."""
    items = [s.strip() for s in text.split(",")] if isinstance(text, str) else list(text)
    if items == ["all"]:
        return NAMES
    for s in items:
        _quantity(s)
    return tuple(items)
