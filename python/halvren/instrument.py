"""A PyMeasure (0.9) instrument for the Halvren meter behind halvren-scpi, for Procedures:

    from halvren.instrument import HalvrenInstrument
    meter = HalvrenInstrument("127.0.0.1:5025")
    meter.mode = "dmm"
    volts = meter.dc_voltage
"""

from __future__ import annotations

import logging

from pymeasure.adapters import VISAAdapter
from pymeasure.instruments import Instrument

from . import errors, scpi
from .device import channel_name
from .waveforms import Preamble, Waveform

log = logging.getLogger(__name__)
log.addHandler(logging.NullHandler())


def _reading(get_command: str, docs: str):
    return Instrument.measurement(get_command, docs)


def _exact(value: float) -> str:
    return repr(float(value))


class HalvrenInstrument(Instrument):
    """The meter: multimeter readings, mode, timebase and trigger as properties, and waveform().
    adapter: HOST:PORT, a VISA resource string or a PyMeasure adapter."""

    def __init__(self, adapter=scpi.DEFAULT_ADDRESS, name: str = "Halvren meter",
                 timeout: float = scpi.DEFAULT_TIMEOUT, **kwargs):
        if isinstance(adapter, str):
            adapter = VISAAdapter(scpi.resource_name(adapter), visa_library="@py",
                                  read_termination="\n", write_termination="\n",
                                  timeout=int(timeout * 1000))
        super().__init__(adapter, name, includeSCPI=True, **kwargs)

    dc_voltage = _reading("MEAS:VOLT:DC?", "DC voltage in volts (switches to DMM mode).")
    ac_voltage = _reading("MEAS:VOLT:AC?", "AC voltage in volts (switches to DMM mode).")
    resistance = _reading("MEAS:RES?", "Resistance in ohms (switches to DMM mode).")
    continuity = _reading("MEAS:CONT?", "Continuity resistance in ohms (switches to DMM mode).")
    diode = _reading("MEAS:DIOD?", "Diode forward voltage in volts (switches to DMM mode).")
    capacitance = _reading("MEAS:CAP?", "Capacitance in farads (switches to DMM mode).")
    dc_current = _reading("MEAS:CURR:DC?", "DC current in amperes (switches to DMM mode).")
    ac_current = _reading("MEAS:CURR:AC?", "AC current in amperes (switches to DMM mode).")
    temperature = _reading("MEAS:TEMP?", "Temperature as the meter gives it (kelvin unless the "
                                         "meter shows Celsius; switches to DMM mode).")
    reading = _reading("READ?", "The value the meter shows now, in the current function.")

    mode = Instrument.control(
        "SYST:MODE?", "SYST:MODE %s", "The meter's mode: 'dmm', 'scope' or 'gen'.",
        values={"dmm": "DMM", "scope": "SCOP", "gen": "GEN"}, map_values=True)
    timebase = Instrument.control(
        "TIM:SCAL?", "TIM:SCAL %s",
        "Seconds per division, rounded by the bridge to whole nanoseconds.",
        set_process=_exact)
    trigger_level = Instrument.control(
        "TRIG:EDGE:LEV?", "TRIG:EDGE:LEV %s", "Trigger level in volts, kept in whole millivolts.",
        set_process=_exact)
    trigger_position = Instrument.control(
        "TRIG:POS?", "TRIG:POS %d", "Trigger position in percent of the screen width, 0 to 100.",
        validator=lambda v, vs: int(round(v)), get_process=int)
    trigger_source = Instrument.control(
        "TRIG:EDGE:SOUR?", "TRIG:EDGE:SOUR %s", "Trigger source: 'CHAN1' or 'CHAN2'.",
        validator=lambda v, vs: channel_name(v))
    trigger_slope = Instrument.control(
        "TRIG:EDGE:SLOP?", "TRIG:EDGE:SLOP %s", "Trigger slope: 'POS' or 'NEG'.",
        validator=lambda v, vs: v.upper()[:3])
    trigger_sweep = Instrument.control(
        "TRIG:SWE?", "TRIG:SWE %s", "Trigger sweep: 'AUTO', 'NORM' or 'SING'.",
        validator=lambda v, vs: v.upper()[:4])
    trigger_state = Instrument.measurement(
        "TRIG:STAT?", "Acquisition state: 'WAIT', 'AUTO', 'TD' (triggered) or 'STOP'.")

    def run(self) -> None:
        self.write("RUN")

    def stop(self) -> None:
        self.write("STOP")

    def single(self) -> None:
        """Arms one acquisition and waits (the bridge waits up to 5 s) until it is complete."""
        self.write("SING")
        if self.ask("*OPC?").strip() != "1":
            raise errors.AcquisitionTimeout(-230, "Data unavailable", "SING;*OPC?")

    def waveform(self, source: str = "CHAN1", full: bool = False, points: int = 0) -> Waveform:
        """One channel of one acquisition in volts and seconds (the screen preview, or with full
        the full record while the scope is stopped)."""
        channel = channel_name(source)
        self.write("WAV:MODE %s;SOUR %s;STAR 1;STOP 0;POIN %d;POIN:MODE STR"
                   % ("RAW" if full else "NORM", channel, points))
        text = self.ask("WAV:PRE?").strip()
        if text == "NAN":
            self._raise("WAV:PRE?")
        pre = Preamble.parse(text)
        sequence = int(self.ask("WAV:SEQ?"))
        data = self.adapter.connection.query_binary_values("WAV:DATA?", datatype="B",
                                                           container=bytes)
        return Waveform.decode(channel, pre, data, sequence)

    def _raise(self, command: str):
        queued = self.check_errors()
        first = queued[0] if queued else errors.ScpiError(0, "no error queued")
        raise type(first)(first.code, first.message, command)

    def check_errors(self) -> list:
        """Reads every queued error (logging each) and returns them as ScpiError values."""
        out = []
        for _ in range(17):
            line = self.ask("SYST:ERR?").strip()
            if line.startswith("0,"):
                break
            e = errors.from_queue(line)
            log.error("%s: %s", self.name, e)
            out.append(e)
        return out
