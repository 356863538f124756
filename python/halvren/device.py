"""The Halvren meter behind the bridge: identity, mode, multimeter, oscilloscope control and
waveforms, on one connection.

    with halvren.meter() as m:                 # 127.0.0.1:5025
        m.mode = "scope"
        w = m.waveform("CHAN1")                # w.time in s, w.volts in V
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

from . import dmm, errors
from .scpi import DEFAULT_ADDRESS, DEFAULT_TIMEOUT, connection
from .waveforms import frame, preamble, waveform

MODES = {"dmm": "DMM", "scope": "SCOP", "gen": "GEN"}
_MODE_NAMES = {v: k for k, v in MODES.items()}
CHANNELS = ("CHAN1", "CHAN2")


@dataclass(frozen=True)
class identity:
    maker: str
    model: str
    serial: str
    firmware: str

    @classmethod
    def parse(cls, line: str) -> "identity":
        f = line.split(",")
        if len(f) != 4:
            raise errors.halvrenError("*IDN? reply of %d fields, not 4: %r" % (len(f), line))
        return cls(*f)


def channelName(name: str) -> str:
    """"CHAN1" or "CHAN2" for 1, 2, CHAN1, CHAN2 in any case."""
    key = name.strip().upper()
    if key in ("1", "2"):
        key = "CHAN" + key
    if key not in CHANNELS:
        raise errors.halvrenError("unknown channel %r: CHAN1 or CHAN2" % name)
    return key


def _number(x: float) -> str:
    return repr(float(x))  # shortest round-trip text; the bridge reads exponents too


class meter(connection):
    """A connection with the meter's commands. Open by address (HOST:PORT, default
    127.0.0.1:5025) or resource (any VISA resource string); timeout in seconds."""

    def __init__(self, address: str = DEFAULT_ADDRESS, *, resource: Optional[str] = None,
                 timeout: float = DEFAULT_TIMEOUT, strict: bool = False):
        super().__init__(address, resource=resource, timeout=timeout, strict=strict)

    # --- system ---

    def identity(self) -> identity:
        return identity.parse(self.query("*IDN?"))

    @property
    def mode(self) -> str:
        """"dmm", "scope" or "gen"; setting it switches the meter."""
        return _MODE_NAMES[self.query("SYST:MODE?")]

    @mode.setter
    def mode(self, name: str) -> None:
        if name not in MODES:
            raise errors.halvrenError("unknown mode %r: one of %s" % (name, ", ".join(MODES)))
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

    def result(self) -> dmm.meterResult:
        """The detailed result line of the current meter record."""
        return dmm.meterResult.parse(self.query("SYST:DMM:RES?"))

    def hold(self, on: bool) -> None:
        self.write("SYST:DMM:HOLD " + ("ON" if on else "OFF"))

    # --- oscilloscope control ---

    def run(self) -> None:
        self.write("RUN")

    def stop(self) -> None:
        self.write("STOP")

    def single(self, wait: bool = True) -> None:
        """Arms one acquisition; with wait, returns once it is complete. The bridge waits at most
        5 s: past that, acquisitionTimeout."""
        self.write("SING")
        if wait:
            try:
                self.query("*OPC?")
            except errors.scpiError as e:
                if e.code == -230:
                    raise errors.acquisitionTimeout(e.code, e.message, "SING;*OPC?") from None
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
    def triggerLevel(self) -> float:
        """Volts (kept in whole millivolts)."""
        return float(self.query("TRIG:EDGE:LEV?"))

    @triggerLevel.setter
    def triggerLevel(self, volts: float) -> None:
        self.write("TRIG:EDGE:LEV " + _number(volts))

    @property
    def triggerPosition(self) -> int:
        """Percent of the screen width from the left, 0 to 100 (rounded to whole percent)."""
        return int(self.query("TRIG:POS?"))

    @triggerPosition.setter
    def triggerPosition(self, percent: float) -> None:
        self.write("TRIG:POS " + _number(percent))

    @property
    def triggerSource(self) -> str:
        """"CHAN1" or "CHAN2"."""
        return self.query("TRIG:EDGE:SOUR?")

    @triggerSource.setter
    def triggerSource(self, channel: str) -> None:
        self.write("TRIG:EDGE:SOUR " + channelName(channel))

    @property
    def triggerSlope(self) -> str:
        """"POS" or "NEG"."""
        return self.query("TRIG:EDGE:SLOP?")

    @triggerSlope.setter
    def triggerSlope(self, slope: str) -> None:
        self.write("TRIG:EDGE:SLOP " + slope)

    @property
    def triggerSweep(self) -> str:
        """"AUTO", "NORM" or "SING"."""
        return self.query("TRIG:SWE?")

    @triggerSweep.setter
    def triggerSweep(self, sweep: str) -> None:
        self.write("TRIG:SWE " + sweep)

    @property
    def triggerState(self) -> str:
        """"WAIT", "AUTO", "TD" (triggered) or "STOP"."""
        return self.query("TRIG:STAT?")

    # --- waveforms ---

    def _window(self, full: bool, start: int, stop: int, points: int, peak: bool) -> None:
        self.write("WAV:MODE %s;STAR %d;STOP %d;POIN %d;POIN:MODE %s"
                   % ("RAW" if full else "NORM", start, stop, points, "PEAK" if peak else "STR"))

    def waveform(self, source: str = "CHAN1", *, full: bool = False, start: int = 1, stop: int = 0,
                 points: int = 0, peak: bool = False) -> waveform:
        """One channel of one acquisition. full=False: the screen preview; full=True: the full
        record while the scope is stopped or a single acquisition is complete (the preview
        otherwise). start/stop count samples from 1 (stop 0: the end); points 0: every sample."""
        channel = channelName(source)
        self._window(full, start, stop, points, peak)
        self.write("WAV:SOUR " + channel)
        pre = preamble.parse(self.query("WAV:PRE?"))  # takes the acquisition and keeps it
        sequence = int(self.query("WAV:SEQ?"))
        return waveform.decode(channel, pre, self.queryBlock("WAV:DATA?"), sequence)

    def frame(self, *, full: bool = False, start: int = 1, stop: int = 0, points: int = 0,
              peak: bool = False) -> frame:
        """Both channels of one acquisition (WAV:FRAM?), window as for waveform()."""
        self._window(full, start, stop, points, peak)
        return frame.parse(self.queryBlock("WAV:FRAM?"))

    def envelope(self, points: int = 400) -> frame:
        """Min/max pairs over the whole of a new acquisition (WAV:ENV?)."""
        return frame.parse(self.queryBlock("WAV:ENV? %d" % points))

    def viewFrame(self, points: int = 400) -> frame:
        """Min/max pairs over the window of a new acquisition (WAV:VIEW?)."""
        return frame.parse(self.queryBlock("WAV:VIEW? %d" % points))

    def snapshot(self) -> int:
        """Takes an acquisition, keeps it for the next waveform query, and returns its sequence
        number."""
        self.write("WAV:SNAP")
        return int(self.query("WAV:SEQ?"))
