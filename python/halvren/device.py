"""The Halvren meter behind the bridge: identity, mode, multimeter, oscilloscope control and
waveforms, on one connection.

    with halvren.Meter() as m:                 # 127.0.0.1:5025
        m.mode = "scope"
        w = m.waveform("CHAN1")                # w.time in s, w.volts in V
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

from . import dmm, errors
from .scpi import DEFAULT_ADDRESS, DEFAULT_TIMEOUT, Connection
from .waveforms import Frame, Preamble, Waveform

MODES = {"dmm": "DMM", "scope": "SCOP", "gen": "GEN"}
_MODE_NAMES = {v: k for k, v in MODES.items()}
CHANNELS = ("CHAN1", "CHAN2")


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
            raise errors.HalvrenError("*IDN? reply of %d fields, not 4: %r" % (len(f), line))
        return cls(*f)


def channel_name(name: str) -> str:
    """"CHAN1" or "CHAN2" for 1, 2, CHAN1, CHAN2 in any case."""
    key = name.strip().upper()
    if key in ("1", "2"):
        key = "CHAN" + key
    if key not in CHANNELS:
        raise errors.HalvrenError("unknown channel %r: CHAN1 or CHAN2" % name)
    return key


def _number(x: float) -> str:
    return repr(float(x))  # shortest round-trip text; the bridge reads exponents too


class Meter(Connection):
    """A connection with the meter's commands. Open by address (HOST:PORT, default
    127.0.0.1:5025) or resource (any VISA resource string); timeout in seconds."""

    def __init__(self, address: str = DEFAULT_ADDRESS, *, resource: Optional[str] = None,
                 timeout: float = DEFAULT_TIMEOUT, strict: bool = False):
        super().__init__(address, resource=resource, timeout=timeout, strict=strict)

    # --- system ---

    def identity(self) -> Identity:
        return Identity.parse(self.query("*IDN?"))

    @property
    def mode(self) -> str:
        """"dmm", "scope" or "gen"; setting it switches the meter."""
        return _MODE_NAMES[self.query("SYST:MODE?")]

    @mode.setter
    def mode(self, name: str) -> None:
        if name not in MODES:
            raise errors.HalvrenError("unknown mode %r: one of %s" % (name, ", ".join(MODES)))
        self.write("SYST:MODE " + MODES[name])

    # --- multimeter ---

    def configure(self, function: str) -> None:
        """Selects a function (switching to DMM mode when needed)."""
        self.write("CONF:" + dmm.function(function).path)

    def read(self) -> float:
        """The value shown, as READ? gives it (9.9e37 on overload; a temperature as the meter
        gives it: use result() for degrees Celsius)."""
        return float(self.query("READ?"))

    def measure(self, function: str) -> float:
        """Configures the function and reads it once a reading of it has arrived (up to 2 s).
        Temperatures come in degrees Celsius, like result()."""
        f = dmm.function(function)
        if f.name != "temperature":
            return float(self.query("MEAS:%s?" % f.path))
        self.write("CONF:TEMP")
        self.query("*OPC?")
        r = self.result()
        return dmm.OVERLOAD if r.overload else r.value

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
        5 s: past that, AcquisitionTimeout."""
        self.write("SING")
        if wait:
            try:
                self.query("*OPC?")
            except errors.ScpiError as e:
                if e.code == -230:
                    raise errors.AcquisitionTimeout(e.code, e.message, "SING;*OPC?") from None
                raise

    def force(self) -> None:
        self.write("TFOR")

    @property
    def timebase(self) -> float:
        """Seconds per division (set values are rounded to whole nanoseconds by the bridge)."""
        return float(self.query("TIM:SCAL?"))

    @timebase.setter
    def timebase(self, seconds: float) -> None:
        self.write("TIM:SCAL " + _number(seconds))

    @property
    def trigger_level(self) -> float:
        """Volts (kept in whole millivolts)."""
        return float(self.query("TRIG:EDGE:LEV?"))

    @trigger_level.setter
    def trigger_level(self, volts: float) -> None:
        self.write("TRIG:EDGE:LEV " + _number(volts))

    @property
    def trigger_position(self) -> int:
        """Percent of the screen width from the left, 0 to 100 (rounded to whole percent)."""
        return int(self.query("TRIG:POS?"))

    @trigger_position.setter
    def trigger_position(self, percent: float) -> None:
        self.write("TRIG:POS " + _number(percent))

    @property
    def trigger_source(self) -> str:
        """"CHAN1" or "CHAN2"."""
        return self.query("TRIG:EDGE:SOUR?")

    @trigger_source.setter
    def trigger_source(self, channel: str) -> None:
        self.write("TRIG:EDGE:SOUR " + channel_name(channel))

    @property
    def trigger_slope(self) -> str:
        """"POS" or "NEG"."""
        return self.query("TRIG:EDGE:SLOP?")

    @trigger_slope.setter
    def trigger_slope(self, slope: str) -> None:
        self.write("TRIG:EDGE:SLOP " + slope)

    @property
    def trigger_sweep(self) -> str:
        """"AUTO", "NORM" or "SING"."""
        return self.query("TRIG:SWE?")

    @trigger_sweep.setter
    def trigger_sweep(self, sweep: str) -> None:
        self.write("TRIG:SWE " + sweep)

    @property
    def trigger_state(self) -> str:
        """"WAIT", "AUTO", "TD" (triggered) or "STOP"."""
        return self.query("TRIG:STAT?")

    # --- waveforms ---

    def _window(self, full: bool, start: int, stop: int, points: int, peak: bool) -> None:
        self.write("WAV:MODE %s;STAR %d;STOP %d;POIN %d;POIN:MODE %s"
                   % ("RAW" if full else "NORM", start, stop, points, "PEAK" if peak else "STR"))

    def waveform(self, source: str = "CHAN1", *, full: bool = False, start: int = 1, stop: int = 0,
                 points: int = 0, peak: bool = False) -> Waveform:
        """One channel of one acquisition. full=False: the screen preview; full=True: the full
        record while the scope is stopped or a single acquisition is complete (the preview
        otherwise). start/stop count samples from 1 (stop 0: the end); points 0: every sample."""
        channel = channel_name(source)
        self._window(full, start, stop, points, peak)
        self.write("WAV:SOUR " + channel)
        pre = Preamble.parse(self.query("WAV:PRE?"))  # takes the acquisition and keeps it
        sequence = int(self.query("WAV:SEQ?"))
        return Waveform.decode(channel, pre, self.query_block("WAV:DATA?"), sequence)

    def frame(self, *, full: bool = False, start: int = 1, stop: int = 0, points: int = 0,
              peak: bool = False) -> Frame:
        """Both channels of one acquisition (WAV:FRAM?), window as for waveform()."""
        self._window(full, start, stop, points, peak)
        return Frame.parse(self.query_block("WAV:FRAM?"))

    def envelope(self, points: int = 400) -> Frame:
        """Min/max pairs over the whole of a new acquisition (WAV:ENV?)."""
        return Frame.parse(self.query_block("WAV:ENV? %d" % points))

    def view_frame(self, points: int = 400) -> Frame:
        """Min/max pairs over the window of a new acquisition (WAV:VIEW?)."""
        return Frame.parse(self.query_block("WAV:VIEW? %d" % points))

    def snapshot(self) -> int:
        """Takes an acquisition, keeps it for the next waveform query, and returns its sequence
        number."""
        self.write("WAV:SNAP")
        return int(self.query("WAV:SEQ?"))
