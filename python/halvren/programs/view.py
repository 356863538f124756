"""halvren-view: a live window of the scope previews (both channels on the meter's divisions,
the trigger marked, a readout of timebase, volts/div, trigger, acquisition and measurements) or,
in multimeter mode, of the reading with a trend of the last minute. Space pauses and resumes;
h lists the keys of the front panel (timebase, trigger, run/stop, single, mode, statistics).

With --frames N it stops after N updates and prints the update rate; with --output FILE.png as
well it draws without a window and writes the last picture. A reader thread fetches previews
(WAV:FRAM? in NORM mode, one view exchange each) without ever waiting for the drawing: the
window draws the newest and skips those that arrived meanwhile, and redraws only the traces and
texts unless the axes change. In multimeter mode it asks for each reading as soon as the last
one came, and every reading goes into the trend.
"""

from __future__ import annotations

import dataclasses
import io
import json
import math
import os
import queue
import threading
import time
from dataclasses import dataclass

from .. import dmm, errors, waveforms
from ..meter import MODES, SETTINGS
from . import capture_files, common, launch, statistics

PROG = "halvren-view"
# Each trigger query costs a view exchange like a preview: read them this seldom.
TRIGGER_EVERY = 5.0
# Outside the scope, how often the mode is asked again (one view exchange). Readings are asked
# one after the other: the meter answers each request with the reading it shows then.
MODE_EVERY = 1.0
# With nothing to read (generator mode, a bad record, no preview), how soon the reader looks again.
IDLE_WAIT = 0.1
# After drawing a reading the window waits this long before it draws the newest (every reading
# fetched goes into the trend): drawing each would cost the CPU and show the eye nothing more.
READING_DRAW_PAUSE = 0.05
# How long a stopping reader may finish its exchange before the connection is reset under it.
FINISH_WAIT = 0.5
_POLL = 0.02  # the window's event loop runs at least this often
PAUSE_KEY = " "
HELP_KEYS = ("h", "?")
STATS_KEY, RESET_KEY = "x", "z"
# The front panel: key, what it does (the key list on h or ?).
PANEL = [
    ("right", "timebase: next 1-2-5 step up (slower)"),
    ("left", "timebase: next 1-2-5 step down (faster)"),
    ("up", "trigger level: up a tenth of a division"),
    ("down", "trigger level: down a tenth of a division"),
    ("e", "trigger slope: rising / falling"),
    ("t", "trigger source: CHAN1 / CHAN2"),
    ("w", "sweep: auto, normal, single"),
    ("r", "run / stop"),
    ("s", "single acquisition"),
    ("f", "force a trigger"),
    ("m", "mode: scope, dmm, gen"),
    ("x", "statistics of the measurements: show / hide"),
    ("z", "statistics: start again"),
    (" ", "pause / resume the view"),
    ("h", "this key list (also ?)"),
]
VIEW_SETTINGS = ("mode", "function") + common.SCOPE_SETTINGS


def arguments(argv=None):
    p = common.parser(PROG, __doc__.split("\n\n")[0], "ample for a preview or a reading")
    p.add_argument("--frames", type=common.count, metavar="N",
                   help="stop after N updates and print the update rate")
    p.add_argument("--output", metavar="FILE.png",
                   help="only with --frames: draw without a window and write the last picture "
                        "here, as .png or any other format matplotlib writes (.svg, .pdf, ...)")
    common.add_levels(p)
    common.add_settings(p, VIEW_SETTINGS)
    args = p.parse_args(argv)
    args.settings = common.wanted_settings(args)
    scope = [n for n in args.settings if n in common.SCOPE_SETTINGS]
    mode = args.settings.get("mode")
    if scope and (mode not in (None, MODES["scope"]) or "function" in args.settings):
        p.error("%s sets the oscilloscope: not with --function or --mode dmm or gen"
                % SETTINGS[scope[0]].option.flag)
    if "function" in args.settings and mode not in (None, MODES["dmm"]):
        p.error("--function switches to dmm mode: not with --mode scope or gen")
    if args.output is not None:
        if not args.frames:
            p.error("--output needs --frames N")
        formats = picture_formats()
        if os.path.splitext(args.output)[1].lower().lstrip(".") not in formats:
            p.error("--output: the extension must be one of %s" % ", ".join("." + f for f in formats))
    return args


def picture_formats() -> list:
    """The extensions matplotlib's savefig writes (imported only when a picture is asked for);
    not .pgf, which needs a LaTeX installation."""
    from matplotlib.backend_bases import FigureCanvasBase
    return sorted(set(FigureCanvasBase.get_supported_filetypes()) - {"pgf"})


@dataclass(frozen=True)
class Trigger:
    source: str
    slope: str
    level: float
    position: int
    sweep: str

    @classmethod
    def read(cls, m) -> "Trigger":
        return cls(m.trigger_source, m.trigger_slope, m.trigger_level, m.trigger_position,
                   m.trigger_sweep)


@dataclass(frozen=True)
class ScopeUpdate:
    frame: waveforms.Frame
    trigger: Trigger | None  # None until first read
    # the trigger state, read where the preview repeats the one before (None where it does not)
    state: str | None = None


def same_acquisition(a: waveforms.Frame, b: waveforms.Frame) -> bool:
    """The same channels, preambles and codes: the preview's number counts previews read, not
    acquisitions."""
    import numpy as np
    return a.channels.keys() == b.channels.keys() and all(
        w.preamble == b.channels[name].preamble and np.array_equal(w.codes, b.channels[name].codes)
        for name, w in a.channels.items())


@dataclass(frozen=True)
class Notice:
    text: str


def step_125(value: float, up: bool) -> float:
    """The next value of the 1-2-5 sequence above (or below) value: 1 ms -> 2 ms, 2 ms -> 5 ms,
    and from between two steps to the nearer one in that direction."""
    exponent = math.floor(math.log10(value))
    candidates = [m * 10.0 ** e for e in (exponent - 1, exponent, exponent + 1)
                  for m in (1, 2, 5)]
    # rounded so that 0.005 and 5 * 10 ** -3 are the same step
    candidates = sorted({float("%.6g" % c) for c in candidates})
    if up:
        return next(c for c in candidates if c > value * (1 + 1e-9))
    return next(c for c in reversed(candidates) if c < value * (1 - 1e-9))


_MODE_CYCLE = {"scope": "dmm", "dmm": "gen", "gen": "scope"}
_SWEEP_CYCLE = {"AUTO": "NORM", "NORM": "SING", "SING": "AUTO"}


def preview_timebase(pre) -> float:
    """Seconds per division of a preview, to the meter's whole nanoseconds: its points span the
    screen's divisions."""
    from .view_screens import DIVISIONS_X
    return round(pre.x_increment * (pre.points - 1) / DIVISIONS_X * 1e9) / 1e9


class Panel:
    """What the keys act on: the connection, and what the view knows of the meter without asking
    it, so that a key costs the link its setting alone and the previews keep their rate while
    the knobs turn. The trigger is the one read last (every TRIGGER_EVERY) as the keys changed
    it since; the timebase that of the newest preview, or the one a key set after it."""

    def __init__(self, m):
        self.m = m
        self.scope: ScopeUpdate | None = None
        self.trigger: Trigger | None = None
        self.timebase: float | None = None

    def preview(self, update: "ScopeUpdate") -> None:
        self.scope = update
        self.timebase = None  # the preview shows it

    def known_trigger(self) -> Trigger:
        if self.trigger is None:
            self.trigger = Trigger.read(self.m)
        return self.trigger

    def set_trigger(self, field: str, value) -> None:
        """One trigger field set, checked, and known from then on."""
        known = self.known_trigger()
        setattr(self.m, "trigger_" + field, value)
        self.m.check()
        self.trigger = dataclasses.replace(known, **{field: value})

    def known_timebase(self) -> float:
        channels = self.scope.frame.channels if self.scope is not None else {}
        if self.timebase is None:
            self.timebase = (preview_timebase(next(iter(channels.values())).preamble)
                             if channels else self.m.timebase)
        return self.timebase

    def step_timebase(self, up: bool) -> None:
        value = step_125(self.known_timebase(), up)
        self.m.timebase = value
        self.m.check()
        self.timebase = value

    def step_level(self, up: bool) -> None:
        """A tenth of a division of the trigger source's volts/div, in whole millivolts."""
        t = self.known_trigger()
        channels = self.scope.frame.channels if self.scope is not None else {}
        w = channels.get(t.source) or next(iter(channels.values()), None)
        if w is None:
            raise errors.HalvrenError("no preview yet to tell a division")
        from .view_screens import DIVISIONS_Y
        division = w.preamble.y_increment * 127 / DIVISIONS_Y
        step = max(round(division / 10, 3), 0.001)
        self.set_trigger("level", round(t.level + (step if up else -step), 3))

    def run_stop(self) -> None:
        if self.m.trigger_state == "STOP":
            self.m.run()
            self.m.check()
            if self.trigger is not None and self.trigger.sweep == "SING":
                self.trigger = dataclasses.replace(self.trigger, sweep="AUTO")  # as RUN leaves it
        else:
            self.m.stop()

    def single(self) -> None:
        self.m.single(wait=False)
        self.m.check()
        if self.trigger is not None:
            self.trigger = dataclasses.replace(self.trigger, sweep="SING")  # as SING leaves it


def _toggled(panel: Panel, field: str, a: str, b: str) -> None:
    panel.set_trigger(field, b if getattr(panel.known_trigger(), field) == a else a)


# The knobs: keys that change what the scope shows, not whether it runs (the others may run,
# stop or switch it: after them a repeated preview asks the state again).
KNOBS = ("right", "left", "up", "down", "e", "t", "w")
# key: what it does on the meter
ACTIONS: dict = {
    "right": lambda p: p.step_timebase(True),
    "left": lambda p: p.step_timebase(False),
    "up": lambda p: p.step_level(True),
    "down": lambda p: p.step_level(False),
    "e": lambda p: _toggled(p, "slope", "POS", "NEG"),
    "t": lambda p: _toggled(p, "source", "CHAN1", "CHAN2"),
    "w": lambda p: p.set_trigger("sweep", _SWEEP_CYCLE[p.known_trigger().sweep]),
    "r": lambda p: p.run_stop(),
    "s": lambda p: p.single(),
    "f": lambda p: p.m.force(),
    "m": lambda p: setattr(p.m, "mode", _MODE_CYCLE[p.m.mode]),
}


class Latest:
    """The newest item, replaced by every put, so the reader never waits for the drawing; or the
    failure that ended the reader."""

    def __init__(self):
        self._cond = threading.Condition()
        self._item = None
        self._failure: BaseException | None = None
        self._readings: list = []  # every reading put since the last take, for the trend
        self.readings: list = []  # those of the last take, the item taken the last of them
        self.fetched = 0
        self.newest = None

    def put(self, item) -> None:
        with self._cond:
            self._item = self.newest = item
            self.fetched += 1
            if isinstance(item, dmm.MeterResult):
                self._readings.append(item)
            self._cond.notify()

    def fail(self, failure: BaseException) -> None:
        with self._cond:
            self._failure = failure
            self._cond.notify()

    def counted(self):
        """The newest item put and the count of items put, at the same moment."""
        with self._cond:
            return self.newest, self.fetched

    def take(self, timeout: float):
        """The newest item not yet taken, or None after timeout; raises the reader's failure."""
        with self._cond:
            if self._item is None and self._failure is None:
                self._cond.wait(timeout)
            if self._failure is not None:
                raise self._failure
            item, self._item = self._item, None
            if item is not None:
                self.readings, self._readings = self._readings, []
            return item


class Reader(threading.Thread):
    """Fetches previews (in scope mode) or detailed readings (in multimeter mode) into a Latest,
    following the meter's mode; paused, it asks nothing and keeps the connection."""

    def __init__(self, m):
        super().__init__(daemon=True, name="halvren-view reader")
        self.m = m
        self.latest = Latest()
        self.quit = threading.Event()
        self.running = threading.Event()
        self.running.set()
        self.parked = threading.Event()  # set while paused and asking nothing
        # set to abandon the exchange in progress: the connection gives up within 0.1 s and
        # closes with a reset
        # The reader's own, not the signal's: a signal ends the loop, and the exchange in progress
        # gets FINISH_WAIT to end with a normal close.
        self.cancel = threading.Event()
        m.cancel = self.cancel
        # keys of the front panel, run here between two exchanges: one connection, one thread
        self.keys: "queue.SimpleQueue[str]" = queue.SimpleQueue()
        self.message = ""  # the last key's result, for the window
        self.messages = 0  # counts messages, so the window knows a new one came
        self.panel = Panel(m)

    def run(self) -> None:
        try:
            self._fetch()
        except BaseException as e:  # every failure reaches the main thread, which reports it
            self.latest.fail(e)

    def _fetch(self) -> None:
        m, panel = self.m, self.panel
        mode = None
        trigger_due = mode_due = 0.0
        # A repeated preview asks for the trigger state once, and again only after the trigger
        # is read again (every TRIGGER_EVERY) or a key other than a knob ran: a held acquisition
        # costs no exchange per update.
        previous: waveforms.Frame | None = None
        state: str | None = None
        # A preview that changed after a knob (timebase, trigger) shows the knob, not a new
        # acquisition: the state known before it holds.
        turned = False
        while not self.quit.is_set():
            ran = self._run_keys()
            if ran - set(KNOBS):
                state = None  # asked again: the scope may have run, stopped or left
            elif ran:
                turned = True
            if "m" in ran:
                mode = None
            if not self.running.is_set():
                self.parked.set()
                self.running.wait(0.1)
                continue
            self.parked.clear()
            now = time.monotonic()
            if mode is None or (mode != "scope" and now >= mode_due):
                was, mode = mode, m.mode
                mode_due = now + MODE_EVERY
                if mode == "scope" and was != "scope":
                    m.set_window()  # the screen preview, every point
                    trigger_due = now
            try:
                if mode == "scope":
                    if now >= trigger_due:
                        panel.trigger = Trigger.read(m)
                        trigger_due = now + TRIGGER_EVERY
                        state = None
                    frame = m.read_frame()
                    if previous is None or not same_acquisition(frame, previous):
                        if not turned:
                            state = None
                    elif state is None:
                        state = m.trigger_state
                    previous, turned = frame, False
                    item = ScopeUpdate(frame, panel.trigger, state)
                elif mode == "dmm":
                    item = m.result()
                else:
                    item = Notice("signal generator: nothing to view")
            except errors.TransientError:
                self.quit.wait(IDLE_WAIT)  # one bad record: the next one may well do
                continue
            except errors.ScpiError as e:
                if e.code == errors.SETTINGS_CONFLICT:  # the meter left the mode we asked for
                    mode = None
                    continue
                if e.code != errors.DATA_UNAVAILABLE or mode != "scope":
                    raise
                # no usable preview (no channel shown, say): say so until one comes back
                item = Notice("no preview from the meter:\n%d %s" % (e.code, e.message))
                self.quit.wait(IDLE_WAIT)
            if isinstance(item, ScopeUpdate) and not item.frame.channels:
                continue
            if isinstance(item, ScopeUpdate):
                panel.preview(item)
            self.latest.put(item)
            if mode not in ("scope", "dmm"):
                self.quit.wait(IDLE_WAIT)

    def _run_keys(self) -> set:
        """Runs the keys pressed since the last exchange and returns them. A key the meter
        refuses is a message for the window (the error the bridge gave), not a failure."""
        ran = set()
        while True:
            try:
                key = self.keys.get_nowait()
            except queue.Empty:
                return ran
            ran.add(key)
            try:
                ACTIONS[key](self.panel)
                self.m.check()
                text = ""
            except (errors.ScpiError, errors.BadValue) as e:
                text = "%s: %s" % (_KEY_NAMES.get(key, key), e)
            except errors.HalvrenError as e:
                if isinstance(e, (errors.ConnectionLost, errors.NoAnswer)):
                    raise
                text = "%s: %s" % (_KEY_NAMES.get(key, key), e)
            self.message = text
            self.messages += 1

    def press(self, key: str) -> None:
        self.keys.put(key)

    def pause(self, paused: bool) -> None:
        if paused:
            self.running.clear()
        else:
            self.running.set()

    def finish(self) -> None:
        """Stops the reader and closes the connection: normally once the exchange in progress is
        done, with a reset when it does not end in time."""
        self.quit.set()
        self.running.set()
        self.join(FINISH_WAIT)
        if self.is_alive():
            self.cancel.set()  # the connection gives up within 0.1 s and resets itself
            self.join(FINISH_WAIT)
        else:
            self.m.close()


_KEY_NAMES = {"right": "timebase up", "left": "timebase down", "up": "level up",
              "down": "level down", "e": "slope", "t": "source", "w": "sweep", "r": "run/stop",
              "s": "single", "f": "force", "m": "mode"}


def _free_keys(keys) -> None:
    """Takes the panel's keys from matplotlib's own bindings (s saves, f goes full screen, left
    goes back, ...), which would act beside ours."""
    import matplotlib
    for name in [k for k in matplotlib.rcParams if k.startswith("keymap.")]:
        matplotlib.rcParams[name] = [k for k in matplotlib.rcParams[name] if k not in keys]


class Window:
    """The figure with a scope screen and a meter screen, one of them shown; keys go to on_key."""

    def __init__(self, headless: bool, on_key=None, levels=None):
        from . import view_screens as screens
        self.fig = screens.live_figure(headless)
        self.blitter = screens.Blitter(self.fig)
        self.scope = screens.ScopeScreen(self.fig, levels)
        self.meter = screens.MeterScreen(self.fig)
        self.screen = None
        self.paused = False
        self._hide(self.scope)
        self._hide(self.meter)
        # the result of the last key, and the key list: over whichever screen is shown, on axes
        # of their own (a saved picture leaves out a figure's animated texts, not an axes')
        overlay = self.fig.add_axes([0, 0, 1, 1], zorder=10)
        overlay.axis("off")
        self.message = overlay.text(0.01, 0.01, "", color="tab:red", animated=True,
                                    family="monospace", fontsize="medium")
        self.stats = overlay.text(
            0.075, 0.14, "", va="bottom", family="monospace", fontsize="small", animated=True,
            visible=False, bbox=dict(facecolor="white", alpha=0.85, edgecolor="0.5"))
        self.help = overlay.text(
            0.30, 0.95, "\n".join(["keys"] + ["%-6s %s" % ("space" if k == " " else k, what)
                                              for k, what in PANEL]),
            va="top", family="monospace", fontsize="medium", animated=True, visible=False,
            bbox=dict(facecolor="white", alpha=0.92, edgecolor="0.5"))
        if on_key is not None:
            self.fig.canvas.mpl_connect("key_press_event", lambda e: on_key(e.key))

    @staticmethod
    def _hide(screen, visible=False) -> None:
        for ax in screen.axes():
            ax.set_visible(visible)

    def show(self, item, readings=()) -> None:
        """Draws an item; readings: those fetched since the last drawn, item the last of them."""
        screen = self.scope if isinstance(item, ScopeUpdate) else self.meter
        full = screen is not self.screen
        if full:
            if self.screen is not None:
                self._hide(self.screen)
            self._hide(screen, True)
            self.screen = screen
            self.blitter.artists = screen.artists + [self.message, self.stats, self.help]
        if isinstance(item, Notice):
            full = screen.notice(item.text, self.paused) or full
        elif screen is self.meter:
            full = screen.show(item, self.paused, readings) or full
        else:
            full = screen.show(item, self.paused) or full
        self.blitter.update(full)

    def repaint(self) -> None:
        if self.screen is not None:
            self.blitter.update(self.screen.repaint(self.paused))

    def events(self) -> None:
        self.fig.canvas.flush_events()

    def closed(self) -> bool:
        import matplotlib.pyplot as plt
        return not plt.fignum_exists(self.fig.number)


class View:
    """The reader and the window together: step() draws the newest item, keys pause."""

    def __init__(self, m, headless: bool, levels=None):
        from .. import measure
        self.headless = headless
        self.levels = levels or measure.DEFAULT_LEVELS  # of the rise and fall times
        self.reader = Reader(m)
        _free_keys(list(ACTIONS) + [PAUSE_KEY, *HELP_KEYS, STATS_KEY, RESET_KEY])
        # (channel, measurement): statistics over the acquisitions drawn while they are shown,
        # since the last reset
        self.stats: dict = {}
        self.counted: waveforms.Frame | None = None  # the frame counted last
        self.window = Window(headless, self.key, self.levels)
        self.messages = 0
        self.drawn = 0
        self.shown = None  # the item drawn last
        self.first = self.last = None  # times of the first and the last update drawn
        self.fetched_first = self.fetched_last = 0  # items fetched by then

    def key(self, key: str) -> None:
        if key == PAUSE_KEY:
            self.window.paused = not self.window.paused
            self.reader.pause(self.window.paused)
            self.window.repaint()
        elif key in HELP_KEYS:
            self.window.help.set_visible(not self.window.help.get_visible())
            self.window.repaint()
        elif key == STATS_KEY:
            self.window.stats.set_visible(not self.window.stats.get_visible())
            self._show_stats()
            self.window.repaint()
        elif key == RESET_KEY:
            self.stats.clear()
            self.counted = None
            self._show_stats()
            self.window.repaint()
        elif key in ACTIONS:
            self.reader.press(key)

    def _count(self, item) -> None:
        """Counts an acquisition once: a preview equal to the last one counted while the scope
        reports STOP is the held acquisition again."""
        from .. import measure
        from .view_screens import MEASURED
        if not isinstance(item, ScopeUpdate):
            return
        if (item.state == "STOP" and self.counted is not None
                and same_acquisition(item.frame, self.counted)):
            return
        self.counted = item.frame
        for name, w in item.frame.channels.items():
            for m in measure.measure_all(w, MEASURED, levels=self.levels):
                self.stats.setdefault((name, m.name), statistics.Running()).add(m.value)

    def _show_stats(self) -> None:
        from .. import measure
        from .view_screens import TRANSITIONS
        rows = [("%s:%s%s" % (channel, name, "(%s)" % self.levels.text
                              if name in TRANSITIONS and self.levels != measure.DEFAULT_LEVELS
                              else ""), measure.UNITS[name], s)
                for (channel, name), s in self.stats.items()]
        self.window.stats.set_text(statistics.table(rows).rstrip("\n") if rows else
                                   "statistics: no acquisition yet")

    def step(self, timeout: float = _POLL) -> bool:
        """Draws the newest item if one comes within timeout; True when it drew."""
        if isinstance(self.shown, dmm.MeterResult) and \
                time.monotonic() < self.last + READING_DRAW_PAUSE:
            if not self.headless:
                self.window.events()
            time.sleep(max(min(timeout, self.last + READING_DRAW_PAUSE - time.monotonic()), 0))
            return False
        item = self.reader.latest.take(timeout)
        if self.reader.messages != self.messages:  # a key's result: shown even while paused
            self.messages = self.reader.messages
            self.window.message.set_text(self.reader.message)
            if item is None:
                self.window.repaint()
        if item is None:
            if not self.headless:
                self.window.events()
            return False
        if self.window.stats.get_visible():
            self._count(item)
            self._show_stats()
        self.window.show(item, self.reader.latest.readings)
        self.shown = item
        if not self.headless:
            self.window.events()  # hands the blit to the window system, and takes the keys
        self.drawn += 1
        self.last = time.monotonic()
        self.fetched_last = self.reader.latest.counted()[1]
        if self.first is None:
            self.first, self.fetched_first = self.last, self.fetched_last
        return True

    def rate(self) -> str:
        """The updates drawn and the previews or readings fetched, and their rates from the
        first update drawn to the last."""
        seconds = self.last - self.first if self.drawn > 1 else 0.0
        return "%d updates in %.3f s (%.2f per second), %d fetched (%.2f per second)" % (
            self.drawn, seconds, (self.drawn - 1) / seconds if seconds > 0 else 0,
            self.reader.latest.fetched,
            (self.fetched_last - self.fetched_first) / seconds if seconds > 0 else 0)


def run(args) -> int:
    stop = common.StopFlag()
    launch.deliver()  # one that came while the program was loading stops it all the same
    headless = args.output is not None
    if headless:
        capture_files.check_target(args.output)  # before the updates, not after them
    if stop:
        return stopped(headless)
    m = common.open_meter(args)
    changes = common.Changes(args, keep=not args.restore)
    try:
        applied = apply_settings(m, args, changes)
        view = View(m, headless, args.levels)
        if not headless:
            import matplotlib
            if matplotlib.get_backend().lower() == "agg":
                raise errors.HalvrenError("no display for a window: use --frames N --output FILE.png")
            view.window.fig.show()
    except BaseException:
        try:
            changes.restore(m)
        finally:
            m.close()
        raise
    view.reader.start()
    try:
        with common.Progress(PROG, lambda: "%d updates" % view.drawn, enabled=headless):
            while not stop and not (args.frames and view.drawn >= args.frames):
                if not headless and view.window.closed():
                    break
                view.step()
    finally:
        view.reader.finish()
        changes.restore(None)  # the reader's connection is closed or reset by now
    if args.output is not None:
        if view.drawn == 0:
            return stopped(headless)
        picture = io.BytesIO()
        ext = os.path.splitext(args.output)[1].lstrip(".").lower()
        # PNG text chunks carry what the options set, as the meter read it back, and the
        # reference levels of the readout's rise and fall times when they were chosen
        if args.levels is not None:
            applied = {**applied, "measure_levels": args.levels.text}
        metadata = {"Software": "%s %s" % (PROG, capture_files.version()),
                    "Description": json.dumps(applied)} if ext == "png" and applied else None
        view.window.fig.savefig(picture, format=ext, metadata=metadata)
        capture_files.write_whole(args.output, picture.getvalue())  # whole or not at all
        print("wrote %s: %s" % (args.output, view.rate()), flush=True)
    elif args.frames:
        print(view.rate(), flush=True)
    return 0


def apply_settings(m, args, changes: common.Changes) -> dict:
    """Makes the settings of the options (the mode the scope settings need first) and returns
    {setting: value read back} of those given."""
    wanted = dict(args.settings)
    if any(n in common.SCOPE_SETTINGS for n in wanted) and "mode" not in wanted \
            and m.mode != "scope":
        wanted = {"mode": MODES["scope"], **wanted}
    for name, parameter in wanted.items():
        changes.set(m, name, parameter)
        if name == "function":
            m.wait_done()  # until the meter shows it, so the first reading is of it
    return {n: m.setting(n) for n in args.settings}


def stopped(headless: bool) -> int:
    """The end of a view stopped before its first update: without a picture to write, a
    failure."""
    if headless:
        raise errors.HalvrenError("stopped before the first update: no picture written")
    return 0


def main(argv=None) -> int:
    return common.main(PROG, lambda: run(arguments(argv)))
