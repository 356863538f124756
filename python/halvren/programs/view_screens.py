"""The screens of halvren-view: the scope's previews on the meter's divisions with a readout, and
the meter's reading with its trend, drawn in full only when the layout changes and otherwise by
blitting what changed (Blitter)."""

from __future__ import annotations

import math

from ..plot import COLOURS

DIVISIONS_X = 10  # a preview spans the screen's 10 divisions
DIVISIONS_Y = 4   # signed code 127 lies 4 divisions above 0 V
_TIME_UNITS = ((1.0, "s"), (1e-3, "ms"), (1e-6, "µs"), (1e-9, "ns"))
_SHOWN_UNITS = {"ohm": "Ω", "degC": "°C"}
MEASURED = ("frequency", "peak_to_peak", "mean", "rms", "rise_time", "fall_time")
TRANSITIONS = ("rise_time", "fall_time")  # measured between the reference levels
_SLOPES = {"POS": "rising", "NEG": "falling"}
_READING_SIZE, _NOTICE_SIZE = 60, 26  # points: the reading, a line of text in its place
# The reading and its trend keep their prefix while the reading stays within this much of it,
# so that a value at a prefix's edge (1 µF and noise) does not flip between two (999.97 nF).
_HOLD = (0.9, 1100.0)
_DIGITS = 5  # of the reading
_MEASURED_LABELS = {"frequency": "freq", "peak_to_peak": "pk-pk", "mean": "mean", "rms": "rms",
                    "rise_time": "rise", "fall_time": "fall"}
_TREND_BINS = 1000  # about the trend's width in pixels: more points than twice this draw as bands


def live_figure(headless: bool):
    """An empty figure for the live view: Agg without a window, else the interactive backend's."""
    import matplotlib
    if headless:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig = plt.figure(figsize=(11, 5.5), dpi=100)
    if fig.canvas.manager is not None:
        fig.canvas.manager.set_window_title("halvren-view")
    return fig


def si(value: float, unit: str, digits: int = 3) -> str:
    """value with an SI prefix: si(0.001, "s") is "1.00 ms"."""
    from ..measure import Measurement, format_value
    return format_value(Measurement("", value, unit), digits)


_SCALES = {"G": 1e9, "M": 1e6, "k": 1e3, "": 1.0, "m": 1e-3, "µ": 1e-6, "n": 1e-9, "p": 1e-12}


def si_unit(value: float, unit: str, digits: int = 3) -> tuple[float, str]:
    """The scale and the prefixed unit that si() shows value in: (1e-6, "µF") for 2.2e-6 F."""
    shown = si(value, unit, digits).partition(" ")[2]
    return _SCALES.get(shown[:len(shown) - len(unit)], 1.0), shown


def in_unit(value: float, scale: float, shown: str, digits: int) -> str:
    """value in a given prefixed unit, digits significant: in_unit(0.99997e-6, 1e-6, "µF", 5)
    is "0.99997 µF"."""
    x = float("%.*g" % (digits, value / scale))
    decimals = digits - 1 - (math.floor(math.log10(abs(x))) if x else 0)
    return "%.*f %s" % (max(decimals, 0), x, shown)


class Blitter:
    """Redraws a figure's animated artists over a background saved at its last full draw.

    A full draw (canvas.draw, also the one the window system asks for on a resize) saves the
    background without the animated artists and draws them on top; update() then costs the
    restore, the changed artists and one blit, not the axes, ticks and labels again."""

    def __init__(self, fig):
        self.fig = fig
        self.canvas = fig.canvas
        self.artists: list = []
        self._background = None
        self.canvas.mpl_connect("draw_event", self._drawn)
        self.canvas.mpl_connect("resize_event", self._resized)

    def _resized(self, _event) -> None:
        self._background = None  # of the old size: the next update draws in full

    def _drawn(self, event) -> None:
        if event.canvas is not self.canvas or self.canvas.is_saving():
            return  # savefig draws everything itself, perhaps through another canvas
        self._background = self.canvas.copy_from_bbox(self.fig.bbox)
        self._draw_artists()

    def _draw_artists(self) -> None:
        for a in self.artists:
            if a.get_visible():
                self.fig.draw_artist(a)

    def update(self, full: bool) -> None:
        if full or self._background is None:
            self.canvas.draw()  # the draw event saves the background and draws the artists
            return
        self.canvas.restore_region(self._background)
        self._draw_artists()
        self.canvas.blit(self.fig.bbox)


def _time_unit(span: float) -> tuple[float, str]:
    return next(((s, u) for s, u in _TIME_UNITS if span >= s), _TIME_UNITS[-1])


def shown_unit(unit: str) -> str:
    return _SHOWN_UNITS.get(unit, unit)


class ScopeScreen:
    """Both previews on a grid of the meter's divisions, the axes following timebase and
    volts/div, and a readout beside them: acquisition, timebase, volts/div, trigger, the
    reference levels of rise and fall times, and measurements of each channel in its trace's
    colour."""

    def __init__(self, fig, levels=None):
        from ..measure import DEFAULT_LEVELS
        self.levels = levels or DEFAULT_LEVELS
        self.ax = fig.add_axes([0.065, 0.12, 0.64, 0.80])
        self.ax.grid(True, alpha=0.3)
        self.ax.set_ylabel("voltage (V)")
        self.lines = {name: self.ax.plot([], [], color=colour, linewidth=0.8, animated=True,
                                         label=name)[0]
                      for name, colour in COLOURS.items()}
        self.instant = self.ax.axvline(0, color="tab:red", linestyle="--", linewidth=1,
                                       animated=True)
        self.level = self.ax.axhline(0, color="tab:red", linestyle=":", linewidth=1,
                                     animated=True)
        self.panel = fig.add_axes([0.725, 0.04, 0.27, 0.92])
        self.panel.axis("off")
        text = dict(transform=self.panel.transAxes, va="top", family="monospace",
                    fontsize="medium", animated=True)
        self.status = self.panel.text(0, 1, "", **text)
        self.measured = {name: self.panel.text(0, 0.60 - 0.30 * i, "", color=colour, **text)
                         for i, (name, colour) in enumerate(COLOURS.items())}
        self.artists = [*self.lines.values(), self.instant, self.level, self.status,
                        *self.measured.values()]
        self.layout = None
        self._last = None

    def axes(self) -> list:
        return [self.ax, self.panel]

    def show(self, update, paused: bool) -> bool:
        """Sets the artists from a ScopeUpdate; True when the axes changed (a full draw)."""
        from ..measure import measure_all
        frame, trigger = update.frame, update.trigger
        first = next(iter(frame.channels.values()))
        pre = first.preamble
        timebase = pre.x_increment * (pre.points - 1) / DIVISIONS_X
        scale = pre.y_increment * 127 / DIVISIONS_Y
        layout = (pre.x_origin, pre.x_increment, pre.points, pre.y_increment, pre.y_origin,
                  pre.triggered)
        full = layout != self.layout
        if full:
            self._lay_out(pre, timebase)
            self.layout = layout
        factor = self._factor
        for name, line in self.lines.items():
            w = frame.channels.get(name)
            line.set_visible(w is not None)
            if w is not None:
                t, v = w.time, w.volts
                if w.preamble.peak:  # min/max pairs: the band's two edges as one line
                    t, v = t.repeat(2), v.reshape(-1)
                line.set_data(t / factor, v)
        self.instant.set_visible(pre.triggered)
        shown_level = trigger is not None and trigger.source in frame.channels
        self.level.set_visible(shown_level)
        if shown_level:
            self.level.set_ydata([trigger.level, trigger.level])
        lines = ["acquisition %d%s" % (frame.sequence, "  PAUSED" if paused else ""),
                 "space: %s" % ("resume" if paused else "pause"), "",
                 "timebase  %s/div" % si(timebase, "s"),
                 "vertical  %s/div" % si(scale, "V"),
                 "state     %s" % ("triggered" if pre.triggered else "not triggered")]
        if trigger is None:
            lines.append("trigger   …")
        else:
            slope = _SLOPES.get(trigger.slope, trigger.slope)
            lines += ["trigger   %s %s %s" % (trigger.source, slope, si(trigger.level, "V")),
                      "          at %d %%, %s sweep" % (trigger.position, trigger.sweep)]
        lines.append("rise/fall %s" % self.levels.text)  # the levels of the rise and fall below
        self.status.set_text("\n".join(lines))
        for name, text in self.measured.items():
            w = frame.channels.get(name)
            if w is None:
                text.set_text("%s\n  not shown" % name)
                continue
            rows = ["%-6s %s" % (_MEASURED_LABELS[m.name],
                                 si(m.value, m.unit, 4) if m.ok else "--")
                    for m in measure_all(w, MEASURED, levels=self.levels)]
            text.set_text("\n".join([name, *("  " + r for r in rows)]))
        self._last = update
        return full

    def _lay_out(self, pre, timebase: float) -> None:
        import numpy as np
        span = timebase * DIVISIONS_X
        self._factor, unit = _time_unit(span)
        left = pre.x_origin / self._factor
        self.ax.set_xlim(left, left + span / self._factor)
        step = timebase / self._factor
        ticks = left + np.arange(DIVISIONS_X + 1) * step
        ticks[np.abs(ticks) < step * 1e-6] = 0.0  # not -1.75e-12 for the trigger instant
        self.ax.set_xticks(ticks)
        self.ax.set_ylim((0 - pre.y_origin - pre.y_reference) * pre.y_increment,
                         (255 - pre.y_origin - pre.y_reference) * pre.y_increment)
        scale = pre.y_increment * 127 / DIVISIONS_Y
        self.ax.set_yticks(np.arange(-DIVISIONS_Y, DIVISIONS_Y + 1) * scale)
        self.ax.set_xlabel("time from trigger (%s)" % unit if pre.triggered
                           else "time (%s)" % unit)
        self.ax.xaxis.set_major_formatter("{x:.4g}")
        self.ax.yaxis.set_major_formatter("{x:.4g}")

    def repaint(self, paused: bool) -> bool:
        return self.show(self._last, paused) if self._last is not None else False


class MeterScreen:
    """The reading large, its function above it, and a trend of the last minute of readings."""

    TREND_SECONDS = 60.0

    def __init__(self, fig):
        self.panel = fig.add_axes([0.0, 0.5, 1.0, 0.5])
        self.panel.axis("off")
        self.function = self.panel.text(0.5, 0.88, "", transform=self.panel.transAxes,
                                        ha="center", va="center", fontsize=18, animated=True)
        self.reading = self.panel.text(0.5, 0.4, "", transform=self.panel.transAxes,
                                       ha="center", va="center", fontsize=_READING_SIZE,
                                       family="monospace", animated=True)
        self.ax = fig.add_axes([0.08, 0.1, 0.89, 0.38])
        self.ax.grid(True, alpha=0.3)
        self.ax.set_xlim(-self.TREND_SECONDS, 0)
        self.ax.set_xlabel("seconds before the latest reading")
        (self.trend,) = self.ax.plot([], [], color="tab:blue", linewidth=1, marker=".",
                                     markersize=3, animated=True)
        # in the reading's unit, as the reading shows it (µF, mA): no offset, no exponent
        from matplotlib.ticker import ScalarFormatter
        ticks = ScalarFormatter(useOffset=False)
        ticks.set_scientific(False)
        self.ax.yaxis.set_major_formatter(ticks)
        self.artists = [self.function, self.reading, self.trend]
        import numpy as np
        self._times = self._values = np.empty(0)  # seconds of the bridge's clock, values
        self._function = None
        self._unit: tuple[float, str] | None = None  # the trend's scale and unit
        self._last = None
        self._notice = None

    def axes(self) -> list:
        return [self.panel, self.ax]

    def show(self, result, paused: bool, readings=()) -> bool:
        """Sets the artists from a MeterResult, readings (result the last of them) into the
        trend; True when the trend's axes changed."""
        import numpy as np
        f = result.function
        full = f.name != self._function
        self._notice = None
        self.ax.set_visible(True)
        self.reading.set_fontsize(_READING_SIZE)
        if full:
            self._function = f.name
            self._times = self._values = np.empty(0)
            self._unit = None
        new = [r for r in readings if r.function.name == f.name] or (
            [result] if self._last is not result else [])
        if new:
            seconds = result.milliseconds / 1000
            times = np.concatenate([self._times, [r.milliseconds / 1000 for r in new]])
            values = np.concatenate([self._values, [r.value if r.valid else np.nan
                                                    for r in new]])
            kept = np.searchsorted(times, seconds - self.TREND_SECONDS)
            self._times, self._values = times[kept:], values[kept:]
        unit, rescale = self._unit, False
        if unit is None or result.valid and not _HOLD[0] <= abs(result.value / unit[0]) < _HOLD[1]:
            unit = si_unit(result.value if result.valid else 1.0, shown_unit(f.unit), _DIGITS)
        if unit != self._unit:  # another prefix: the whole trend in it
            self._unit = unit
            self.ax.set_ylabel("%s (%s)" % (f.name, unit[1]))
            rescale = full = True
        t, v = _bands(self._times - self._times[-1], self._values / unit[0], _TREND_BINS)
        self.trend.set_data(t, v)
        full = self._scale(v, rescale) or full
        self.function.set_text(f.name + ("  (paused: space resumes)" if paused else ""))
        if result.valid:
            self.reading.set_text(in_unit(result.value, *unit, _DIGITS))
        else:
            self.reading.set_text("OVERLOAD" if result.overload else "no reading")
        self._last = result
        return full

    def notice(self, text: str, paused: bool) -> bool:
        """Only a line of text (generator mode: nothing to view); True the first time."""
        import numpy as np
        full = self._function is not None or self._notice is None
        self._function, self._last, self._notice = None, None, text
        self._times = self._values = np.empty(0)
        self.ax.set_visible(False)
        self.function.set_text("(paused: space resumes)" if paused else "")
        self.reading.set_text(text)
        self.reading.set_fontsize(_NOTICE_SIZE)
        return full

    def _scale(self, v, force: bool = False) -> bool:
        """Rescales the trend when a reading leaves it, when the readings fill under a quarter
        of it, or when forced; True when it did."""
        import numpy as np
        v = v[np.isfinite(v)]
        if v.size == 0:
            return False
        lo, hi = float(v.min()), float(v.max())
        pad = (hi - lo) * 0.1 if hi > lo else max(abs(hi) * 0.01, 1e-3)  # in the shown unit
        bottom, top = self.ax.get_ylim()
        if not force and bottom <= lo and hi <= top and top - bottom <= 4 * (hi - lo + 2 * pad):
            return False
        self.ax.set_ylim(lo - pad, hi + pad)
        return True

    def repaint(self, paused: bool) -> bool:
        if self._notice is not None:
            return self.notice(self._notice, paused)
        return self.show(self._last, paused) if self._last is not None else False


def _bands(t, v, bins: int):
    """A series of more than 2 * bins points as the minimum and maximum of each of bins equal
    spans of its time (NaN where a span has only invalid readings): drawn at about a pixel a
    span, the same picture at a fraction of the cost."""
    import numpy as np
    if t.size <= 2 * bins:
        return t, v
    starts = np.unique(np.searchsorted(t, np.linspace(t[0], t[-1], bins, endpoint=False)))
    with np.errstate(invalid="ignore"):
        lo, hi = np.fmin.reduceat(v, starts), np.fmax.reduceat(v, starts)
    return t[starts].repeat(2), np.column_stack([lo, hi]).reshape(-1)
