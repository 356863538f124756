"""The Halvren meter behind the bridge: identity, mode, multimeter, oscilloscope control and
waveforms, on one connection.

    with halvren.Meter() as m:                 # 127.0.0.1:5025
        m.mode = "scope"
        w = m.waveform("CHAN1")                # w.time in s, w.volts in V
"""

from __future__ import annotations

import contextlib
import dataclasses
import decimal
import math
import reprlib
import threading
import time
from dataclasses import dataclass
from typing import Callable, Iterator

from . import dmm, errors
from .errors import BadValue
from .scpi import DEFAULT_ADDRESS, DEFAULT_TIMEOUT, MODES, Connection
from .waveforms import CHANNELS, Frame, Preamble, Waveform

__all__ = ["CHANNELS", "MODES", "SETTINGS", "TRIGGER_STATES", "BadValue", "Identity", "Meter",
           "Option", "Setting", "channel_name", "quantity", "words"]

_MODE_NAMES = {v: k for k, v in MODES.items()}


@dataclass(frozen=True)
class Identity:
    maker: str
    model: str
    serial: str
    firmware: str

    @classmethod
    def parse(cls, line: str) -> "Identity":
        f = line.split(",")
        if len(f) != 4:
            raise errors.BadReply("*IDN?", "%d fields, not 4" % len(f), line)
        return cls(*f)

    def __str__(self) -> str:
        """The *IDN? line it came from."""
        return ",".join((self.maker, self.model, self.serial, self.firmware))


def channel_name(name) -> str:
    """"CHAN1" or "CHAN2" for 1, 2 (int or text), CHAN1, CHAN2 in any case."""
    key = str(name).strip().upper()
    if key in ("1", "2"):
        key = "CHAN" + key
    if key not in CHANNELS:
        raise BadValue("unknown channel %r: 1, 2, CHAN1 or CHAN2" % (name,))
    return key


def _number(x) -> float:
    if isinstance(x, bool):
        raise BadValue("%r is not a number" % (x,))
    try:
        value = float(x)
    except (TypeError, ValueError, OverflowError) as e:
        raise BadValue("%s is not a number" % reprlib.repr(x)) from e
    if not math.isfinite(value):
        raise BadValue("%r is not a finite number" % (x,))
    return value


def _round_half_away(x: float) -> float:
    """std::round: the nearest whole number, halves away from zero (floor(|x| + 0.5) is not:
    0.49999999999999994 + 0.5 rounds up to 1)."""
    whole = float(math.floor(abs(x)))
    if abs(x) - whole >= 0.5:  # exact: the fraction of a double is a double
        whole += 1
    return math.copysign(whole, x)


@dataclass(frozen=True)
class Scaled:
    """A number the bridge keeps in whole units: it multiplies the value by factor, rounds halves
    away from zero and refuses a result outside minimum to maximum (-222). The parameter sent is
    the value's shortest round-trip text, which the bridge rounds itself; the check does the same
    arithmetic on the same double, so it refuses exactly what the bridge would."""
    what: str
    factor: float
    minimum: int
    maximum: int
    limits: str  # the range as the user writes it

    def __call__(self, value) -> str:
        """The parameter for value, or BadValue."""
        x = _number(value)
        product = x * self.factor
        whole = _round_half_away(product) if math.isfinite(product) else math.nan
        if not self.minimum <= whole <= self.maximum:
            raise BadValue("%s %s is outside %s" % (self.what, reprlib.repr(value), self.limits))
        return repr(x)  # the bridge reads exponents too


TIMEBASE = Scaled("timebase", 1e9, 1, 0xFFFFFFFF,
                  "1 ns to 4.294967295 s per division, in whole nanoseconds (halves away from 0)")
LEVEL = Scaled("trigger level", 1000, -2 ** 31, 2 ** 31 - 1,
               "-2147483.648 V to 2147483.647 V, in whole millivolts (halves away from 0)")
POSITION = Scaled("trigger position", 1, 0, 100,
                  "0 to 100 percent, in whole percent (halves away from 0)")


def _finite(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(text)
    return value


def _matching(table: dict[str, str], text) -> str | None:
    """The word of table that text names, any case (a key or the word itself)."""
    key = str(text).strip()
    for name, word in table.items():
        if key.lower() == name.lower() or key.upper() == word:
            return word
    return None


def _word(words: dict[str, str], what: str) -> Callable[[object], str]:
    """A parameter from a fixed set of words, any case (a key or the word itself)."""
    def check(value) -> str:
        word = _matching(words, value)
        if word is None:
            raise BadValue("unknown %s %r: one of %s" % (what, value, ", ".join(words)))
        return word
    return check


def _reply_word(words: dict[str, str]) -> Callable[[str], str]:
    def parse(text: str) -> str:
        if text not in words:
            raise ValueError(text)
        return words[text]
    return parse


_SCALES = {"": 1, "m": decimal.Decimal("1e-3"), "u": decimal.Decimal("1e-6"),
           "\u00b5": decimal.Decimal("1e-6"), "\u03bc": decimal.Decimal("1e-6"),
           "n": decimal.Decimal("1e-9")}


def quantity(unit: str, what: str, scales: bool = True) -> Callable[[str], float]:
    """A number as users type it, in unit (any case) or a submultiple ("500us", "1ms", "2e-3",
    "500mV"; u and \u00b5 alike), worked out in decimal so that 500us is exactly 0.0005 s."""
    spelled = " (%s)" % ", ".join(p + unit for p in ("", "m", "u", "n")) if scales else ""

    def parse(text) -> float:
        body = str(text).strip()
        if unit and body.lower().endswith(unit.lower()):
            body = body[:-len(unit)].rstrip()
        scale = _SCALES[""]
        if scales and body[-1:] and body[-1:] in _SCALES:
            scale = _SCALES[body[-1]]
            body = body[:-1].rstrip()
        try:
            number = decimal.Decimal(body)
        except decimal.InvalidOperation:
            number = None
        if number is None or not number.is_finite():
            raise BadValue("%s %r is not a finite number of %s%s" % (what, text, unit, spelled))
        return float(number * scale)
    return parse


def words(table: dict[str, str], what: str) -> Callable[[str], str]:
    """A word of table (any case) for the word it stands for, or one of those words itself."""
    def parse(text) -> str:
        word = _matching(table, text)
        if word is None:
            raise BadValue("unknown %s %r: one of %s" % (
                what, text, ", ".join("%s (%s)" % (n, w) for n, w in table.items())))
        return word
    return parse


@dataclass(frozen=True)
class Option:
    """A setting as the programs take it on their command line: the option, its argument's name,
    the user's text to a value the setting takes (BadValue), and the help (the range comes from
    the setting's check)."""
    flag: str
    metavar: str
    text: Callable[[str], object]
    help: str
    scope: bool = True  # the setting needs oscilloscope mode


@dataclass(frozen=True)
class Setting:
    """One setting as the bridge reads and sets it: the query, the command with its parameter,
    how a reply becomes a value (ValueError: not a reply of this query) and how a value becomes a
    parameter (BadValue: refused before sending), and how the programs take it."""
    query: str
    command: str
    parse: Callable[[str], object]
    format: Callable[[object], str]
    doc: str
    option: Option | None = None

    def value(self, reply: str):
        try:
            return self.parse(reply)
        except ValueError as e:
            raise errors.BadReply(self.query, "not a reply of this query", reply) from e

    def parameter(self, text: str) -> str:
        """The parameter for an option's text, or BadValue naming the range."""
        value = self.option.text(text) if self.option else text
        try:
            return self.format(value)
        except BadValue as e:
            if not isinstance(self.format, Scaled):
                raise
            raise BadValue("%s %r is outside %s" % (self.format.what, text,
                                                    self.format.limits)) from e


def _function_reply(text: str) -> str:
    try:
        return dmm.MeterResult.parse(text).function.name
    except errors.HalvrenError as e:
        raise ValueError(text) from e


def _function_path(name) -> str:
    try:
        return dmm.function(str(name)).path
    except errors.HalvrenError as e:
        raise BadValue(str(e)) from e


_SLOPES = {"POS": "POS", "NEG": "NEG"}
_SWEEPS = {"AUTO": "AUTO", "NORM": "NORM", "SING": "SING"}
# The one table of settings: Meter, the PyMeasure instrument and the programs' options are all
# built on it, in the order the programs apply them (the mode first: the rest may need it).
SETTINGS: dict[str, Setting] = {
    "mode": Setting("SYST:MODE?", "SYST:MODE %s", _reply_word(_MODE_NAMES), _word(MODES, "mode"),
                    '"dmm", "scope" or "gen"; setting it switches the meter.',
                    Option("--mode", "MODE", words(MODES, "mode"),
                           "the meter's mode: dmm, scope or gen", scope=False)),
    "function": Setting("SYST:DMM:RES?", "CONF:%s", _function_reply, _function_path,
                        "The multimeter function shown, by name; setting it switches to DMM "
                        "mode.",
                        Option("--function", "NAME", str,
                               "the multimeter function (switching to dmm mode): one of %s, or "
                               "its SCPI path, in any case" % ", ".join(dmm.METER_FUNCTIONS),
                               scope=False)),
    "timebase": Setting("TIM:SCAL?", "TIM:SCAL %s", _finite, TIMEBASE,
                        "Seconds per division, 1 ns to 4.294967295 s (rounded to whole "
                        "nanoseconds, halves away from zero).",
                        Option("--timebase", "S", quantity("s", "timebase"),
                               "seconds per division, 1ns to 4.294967295s, in s, ms, us or ns "
                               "(500us, 1ms, 2e-3)")),
    "trigger_level": Setting("TRIG:EDGE:LEV?", "TRIG:EDGE:LEV %s", _finite, LEVEL,
                             "Volts (rounded to whole millivolts, halves away from zero), "
                             "-2147483.648 to 2147483.647.",
                             Option("--trigger-level", "V", quantity("V", "trigger level"),
                                    "the trigger level in V or mV (0.5, 500mV), in whole "
                                    "millivolts")),
    "trigger_position": Setting("TRIG:POS?", "TRIG:POS %s", int, POSITION,
                                "Percent of the screen width from the left, 0 to 100 (rounded "
                                "to whole percent, halves away from zero).",
                                Option("--trigger-position", "PCT",
                                       quantity("%", "trigger position", scales=False),
                                       "where the trigger sits, in percent of the screen width "
                                       "from the left, 0 to 100")),
    "trigger_source": Setting("TRIG:EDGE:SOUR?", "TRIG:EDGE:SOUR %s",
                              _reply_word({c: c for c in CHANNELS}), channel_name,
                              '"CHAN1" or "CHAN2" (1 and 2 set them too).',
                              Option("--trigger-source", "CHANNEL", channel_name,
                                     "the trigger's channel: 1, 2, CHAN1 or CHAN2")),
    "trigger_slope": Setting("TRIG:EDGE:SLOP?", "TRIG:EDGE:SLOP %s", _reply_word(_SLOPES),
                             _word(_SLOPES, "trigger slope"), '"POS" or "NEG".',
                             Option("--trigger-slope", "SLOPE",
                                    words({"rising": "POS", "falling": "NEG"}, "trigger slope"),
                                    "the edge that triggers: rising (POS) or falling (NEG)")),
    "trigger_sweep": Setting("TRIG:SWE?", "TRIG:SWE %s", _reply_word(_SWEEPS),
                             _word(_SWEEPS, "trigger sweep"), '"AUTO", "NORM" or "SING".',
                             Option("--sweep", "SWEEP",
                                    words({"auto": "AUTO", "normal": "NORM", "single": "SING"},
                                          "trigger sweep"),
                                    "the trigger sweep: auto (AUTO), normal (NORM) or single "
                                    "(SING)")),
}
TRIGGER_STATES = ("WAIT", "AUTO", "TD", "STOP")


def _setting(name: str) -> property:
    s = SETTINGS[name]

    def get(self):
        return self.setting(name)

    def set_(self, value) -> None:
        self.write(s.command % s.format(value))

    return property(get, set_, doc=s.doc)


def reading(command: str, reply: str) -> float:
    """A meter reading: a number (9.9e37 on overload)."""
    try:
        return float(reply)
    except ValueError as e:
        raise errors.BadReply(command, "not a number", reply) from e


def integer(command: str, reply: str) -> int:
    try:
        return int(reply)
    except ValueError as e:
        raise errors.BadReply(command, "not a whole number", reply) from e


def _points(points: int, peak: bool) -> str:
    if not isinstance(points, int) or points < 0:
        raise BadValue("points %r: a whole number from 0" % (points,))
    return "POIN %d;POIN:MODE %s" % (points, "PEAK" if peak else "STR")


def _window(full: bool, start: int, stop: int, points: int, peak: bool) -> str:
    """The one text of a waveform window."""
    for name, value, low in (("start", start, 1), ("stop", stop, 0)):
        if not isinstance(value, int) or value < low:
            raise BadValue("%s %r: a whole number from %d" % (name, value, low))
    return "WAV:MODE %s;STAR %d;STOP %d;%s" % ("RAW" if full else "NORM", start, stop,
                                              _points(points, peak))


class Meter(Connection):
    """A connection with the meter's commands. Open by address (HOST:PORT, default
    127.0.0.1:5025) or resource (a TCPIP::HOST::PORT::SOCKET string); timeout in seconds."""

    def __init__(self, address: str = DEFAULT_ADDRESS, *, resource: str | None = None,
                 timeout: float = DEFAULT_TIMEOUT, strict: bool = False,
                 cancel: threading.Event | None = None):
        super().__init__(address, resource=resource, timeout=timeout, strict=strict,
                         cancel=cancel)

    # --- system ---

    def setting(self, name: str):
        """The value of a setting of SETTINGS, by name, as its property reads it."""
        s = SETTINGS[name]
        return s.value(self.query(s.query))

    def change(self, name: str, parameter: str) -> None:
        """Sets a setting of SETTINGS, by name, to a parameter as Setting.parameter() makes it,
        checked at once: a refused one raises the bridge's error."""
        command = SETTINGS[name].command % parameter
        self.write(command)
        self.check(command)

    def identity(self) -> Identity:
        return Identity.parse(self.query("*IDN?"))

    mode = _setting("mode")

    @contextlib.contextmanager
    def lock(self, wait: float = 0.0) -> Iterator["Meter"]:
        """The meter to this connection while the block runs: other clients' commands that
        change it fail with -203 "Command protected", their queries go on. Retries for up to
        wait seconds while another client holds the lock, then raises Locked. Needs a bridge
        started with -clients 2 or more; its lock also ends when this connection does."""
        deadline = time.monotonic() + wait
        while True:
            try:
                granted = self.query("SYST:LOCK:REQ?")
            except errors.ScpiError as e:
                if e.code != errors.UNDEFINED_HEADER:
                    raise
                raise errors.Locked(self.address, "the bridge serves one client at a time "
                                    "(start it with -clients 2 or more)") from None
            if granted == "1":
                break
            if time.monotonic() >= deadline:
                raise errors.Locked(self.address, "another client holds it")
            time.sleep(0.05)
        try:
            yield self
        finally:
            if not self.closed:
                # Answered only once the release is done: another client's request right after
                # this block finds the lock free.
                self.query("SYST:LOCK:OWN?", before=("SYST:LOCK:REL",))

    # --- multimeter ---

    def configure(self, function: str) -> None:
        """Selects a function by name (switching to DMM mode when needed)."""
        self.write("CONF:" + dmm.function(function).path)

    def read(self, function: str | None = None) -> float:
        """The value the meter shows now, in the function's unit (temperatures in degrees
        Celsius, as measure() and result() give them; 9.9e37 on overload). With a function name,
        raises when the meter shows another function; use measure() to switch and read."""
        value = reading("READ?", self.query("READ?"))
        if function is None and value != dmm.OVERLOAD:
            r = self.result()
            if r.function_code != dmm.TEMPERATURE_CODE:
                return value
            return self._celsius(r, "READ?")
        if function is None:
            return value
        want = dmm.function(function)
        r = self.result()
        if r.function.name != want.name:
            raise errors.HalvrenError("READ?: the meter shows %s, not %s (measure() switches)"
                                      % (r.function.name, want.name))
        return self._celsius(r, "READ?") if want.name == "temperature" else value

    def measure(self, function: str) -> float:
        """Configures the function and reads it once a reading of it has arrived (up to 2 s), in
        its unit (temperatures in degrees Celsius, like result())."""
        f = dmm.function(function)
        value = reading("MEAS:%s?" % f.path, self.query("MEAS:%s?" % f.path))
        if f.name != "temperature" or value == dmm.OVERLOAD:
            return value
        return self._celsius(self.result(), "MEAS:TEMP?")

    @staticmethod
    def _celsius(r: dmm.MeterResult, command: str) -> float:
        """The temperature of a result line (READ? gives kelvin unless the meter shows Celsius);
        a record without one fails like a reading that did not arrive."""
        if r.overload:
            return dmm.OVERLOAD
        if not r.valid:
            raise errors.ScpiError(errors.DATA_UNAVAILABLE, "Data unavailable", command)
        return r.value

    def result(self) -> dmm.MeterResult:
        """The detailed result line of the current meter record."""
        return dmm.MeterResult.parse(self.query("SYST:DMM:RES?"))

    def hold(self, on: bool) -> None:
        self.write("SYST:DMM:HOLD " + ("ON" if on else "OFF"))

    # --- oscilloscope control ---

    def run(self) -> None:
        self.write("RUN")

    def stop(self) -> None:
        self.write("STOP")

    def single(self, wait: bool = True) -> None:
        """Arms one acquisition; with wait, returns once it is complete. The bridge waits at most
        errors.WAIT_BOUND: past that, AcquisitionTimeout."""
        self.write("SING")
        if wait:
            try:
                self.query("*OPC?")
            except errors.ScpiError as e:
                if e.code == errors.DATA_UNAVAILABLE:
                    raise errors.AcquisitionTimeout(e.code, e.message, "SING;*OPC?",
                                                    e.others) from e
                raise

    def wait_done(self) -> bool:
        """Waits for the last operation (a function change shown, a single acquisition complete)
        as long as the bridge does, 5 s: False when it did not complete by then (-230)."""
        try:
            self.query("*OPC?")
        except errors.ScpiError as e:
            if e.code != errors.DATA_UNAVAILABLE:
                raise
            return False
        return True

    def force(self) -> None:
        self.write("TFOR")

    @contextlib.contextmanager
    def stopped(self):
        """Holds the scope stopped for the block (the full record is there only then), and sets
        it running again afterwards if it was running before."""
        running = self.trigger_state != "STOP"
        if running:
            self.stop()
        try:
            yield self
        finally:
            if running and not self.closed:
                self.run()

    timebase = _setting("timebase")
    trigger_level = _setting("trigger_level")
    trigger_position = _setting("trigger_position")
    trigger_source = _setting("trigger_source")
    trigger_slope = _setting("trigger_slope")
    trigger_sweep = _setting("trigger_sweep")

    @property
    def trigger_state(self) -> str:
        """"WAIT", "AUTO", "TD" (triggered) or "STOP"."""
        reply = self.query("TRIG:STAT?")
        if reply not in TRIGGER_STATES:
            raise errors.BadReply("TRIG:STAT?", "not a trigger state", reply)
        return reply

    # --- waveforms ---

    def set_window(self, *, full: bool = False, start: int = 1, stop: int = 0, points: int = 0,
                   peak: bool = False) -> None:
        """What the waveform queries that follow read (read_frame(), preamble()): the full record
        or the screen preview, samples start to stop (from 1; stop 0: the end), and points (0:
        every sample) kept by stride or as min/max pairs (peak). It drops a held acquisition."""
        self.write(_window(full, start, stop, points, peak))

    def set_points(self, points: int, peak: bool = False) -> None:
        """The points of the window alone, which keeps a held acquisition (set_window drops it)."""
        self.write("WAV:" + _points(points, peak))

    def keep_acquisition(self) -> None:
        """Takes an acquisition and holds it for the waveform queries that follow, the window's
        settings between them included."""
        self.write("WAV:SNAP")

    def preamble(self, source="CHAN1") -> Preamble:
        """The preamble of one channel of the held acquisition (a new one when none is held)."""
        channel = channel_name(source)
        return Preamble.parse(self.query("WAV:PRE?", before=("WAV:SOUR " + channel,)))

    def read_frame(self) -> Frame:
        """Both channels of the held acquisition, or a new one, in the window set (WAV:FRAM?),
        as the bridge sends them: without asking the trigger state (see frame())."""
        return Frame.parse(self.query_block("WAV:FRAM?"))

    def _window(self, full: bool, start: int, stop: int, points: int, peak: bool) -> str:
        window = _window(full, start, stop, points, peak)
        if full and self.trigger_state != "STOP":
            # the bridge would answer with the preview: say so instead of passing it off
            raise errors.HalvrenError(
                "full record: the scope is running, so only the preview is there; stop() it or "
                "take a single() acquisition first")
        return window

    def _trigger_mark(self, origins, full: bool) -> bool | None:
        """None where the x origins tell (a negative one is a trigger) or nothing else can: a full
        record comes from a stopped scope, which reports STOP whatever it holds. Otherwise
        whether the scope reports a trigger, for a trigger at the left edge (x origin +0)."""
        if full or all(x < 0 for x in origins):
            return None
        return self.trigger_state == "TD"

    def waveform(self, source="CHAN1", *, full: bool = False, start: int = 1, stop: int = 0,
                 points: int = 0, peak: bool = False) -> Waveform:
        """One channel (1, 2, "CHAN1", "CHAN2") of one acquisition. full=False: the screen
        preview; full=True: the full record, which the scope has only while it is stopped or a
        single acquisition is complete (raises otherwise). start/stop count samples from 1 (stop
        0: the end); points 0: every sample."""
        channel = channel_name(source)
        window = self._window(full, start, stop, points, peak)
        pre = Preamble.parse(
            self.query("WAV:PRE?", before=(window, "WAV:SOUR " + channel)), "WAV:PRE?")
        mark = self._trigger_mark([pre.x_origin], full)
        if mark is not None:
            pre = dataclasses.replace(pre, trigger=mark)
        sequence = integer("WAV:SEQ?", self.query("WAV:SEQ?"))
        return Waveform.decode(channel, pre, self.query_block("WAV:DATA?"), sequence)

    def frame(self, *, full: bool = False, start: int = 1, stop: int = 0, points: int = 0,
              peak: bool = False) -> Frame:
        """Both channels of one acquisition (WAV:FRAM?), window as for waveform()."""
        window = self._window(full, start, stop, points, peak)
        return self._marked(Frame.parse(self.query_block("WAV:FRAM?", before=(window,)),
                                        "WAV:FRAM?"), full)

    def envelope(self, points: int = 400) -> Frame:
        """Min/max pairs over the whole of a new acquisition (WAV:ENV?)."""
        return self._marked(Frame.parse(self.query_block("WAV:ENV? %d" % points), "WAV:ENV?"))

    def view_frame(self, points: int = 400) -> Frame:
        """Min/max pairs over the window of a new acquisition (WAV:VIEW?)."""
        return self._marked(Frame.parse(self.query_block("WAV:VIEW? %d" % points),
                                        "WAV:VIEW?"))

    def _marked(self, frame: Frame, full: bool = False) -> Frame:
        mark = self._trigger_mark([w.preamble.x_origin for w in frame.channels.values()], full)
        if mark is None:
            return frame
        return dataclasses.replace(frame, channels={
            name: w.marked(mark) for name, w in frame.channels.items()})

    def snapshot(self) -> int:
        """Takes an acquisition, keeps it for the next waveform query, and returns its sequence
        number."""
        self.write("WAV:SNAP")
        return integer("WAV:SEQ?", self.query("WAV:SEQ?"))
