"""A PyMeasure (0.9) instrument for the Halvren meter behind halvren-scpi, for Procedures:

    from halvren.instrument import HalvrenInstrument
    meter = HalvrenInstrument("127.0.0.1:5025")
    meter.mode = "dmm"
    volts = meter.dc_voltage

It runs on the package's own connection and command table (halvren.Meter): the same settings,
validation before anything is sent (ValueError), temperatures in degrees Celsius, the package's
exceptions for a bridge that is not running, busy or gone, and for a failed query the error it
caused.
"""

from __future__ import annotations

import logging

from pymeasure.adapters import Adapter
from pymeasure.instruments import Instrument

from . import dmm, errors, measure as measurements, scpi
from .meter import SETTINGS, Meter, channel_name
from .waveforms import Waveform

__all__ = ["HalvrenInstrument", "MeterAdapter"]

log = logging.getLogger(__name__)
log.addHandler(logging.NullHandler())


class MeterAdapter(Adapter):
    """A PyMeasure adapter on a halvren Meter: ask() of a query answered NAN raises the error it
    caused."""

    def __init__(self, meter: Meter):
        super().__init__()
        self.connection = meter

    def write(self, command: str) -> None:
        self.connection.write(command)

    def ask(self, command: str) -> str:
        return self.connection.query(command)

    def read(self) -> str:
        raise errors.HalvrenError("read() without a command: the bridge answers queries; use ask()")

    def binary_values(self, command, header_bytes=0, dtype=None):
        import numpy as np
        data = self.connection.query_block(command)
        return np.frombuffer(data, dtype=dtype or np.uint8)


def _reading(function: str, docs: str) -> property:
    def get(self) -> float:
        return self.meter.measure(function)
    return property(get, doc=docs + " (switches to DMM mode)")


def _setting(name: str) -> property:
    """The Meter's own setting: the same table, checked before it is sent (BadValue, a
    ValueError)."""
    return property(lambda self: getattr(self.meter, name),
                    lambda self, value: setattr(self.meter, name, value), doc=SETTINGS[name].doc)


def _waveform_measurement(name: str) -> property:
    def get(self) -> float:
        m = measurements.measure(self.waveform(self.measurement_source), name)
        if m.value is None:
            raise errors.HalvrenError("%s of %s: %s" % (name, self.measurement_source, m.reason))
        return m.value
    return property(get, doc="The %s of the measurement source's preview (measurement_source), "
                             "in %s." % (name.replace("_", " "), measurements.UNITS[name]))


class HalvrenInstrument(Instrument):
    """The meter: multimeter readings, mode, timebase and trigger as properties, waveform(), and
    automatic measurements of a channel's preview. adapter: HOST:PORT, a
    TCPIP::HOST::PORT::SOCKET resource string, or an open halvren.Meter."""

    #: the unit of every reading property (temperature in degrees Celsius, as MeterResult.unit)
    UNITS: dict[str, str] = {}

    def __init__(self, adapter=scpi.DEFAULT_ADDRESS, name: str = "Halvren meter",
                 timeout: float = scpi.DEFAULT_TIMEOUT, **kwargs):
        if isinstance(adapter, str):
            meter = Meter(resource=adapter, timeout=timeout) if "::" in adapter else \
                Meter(adapter, timeout=timeout)
        elif isinstance(adapter, Meter):
            meter = adapter
        else:
            raise errors.HalvrenError("adapter: HOST:PORT, a TCPIP::HOST::PORT::SOCKET resource "
                                      "or a halvren.Meter, not %r" % (adapter,))
        self.meter = meter
        self._measurement_source = "CHAN1"
        super().__init__(MeterAdapter(meter), name, includeSCPI=True, **kwargs)

    dc_voltage = _reading("voltage-dc", "DC voltage in volts")
    ac_voltage = _reading("voltage-ac", "AC voltage in volts")
    resistance = _reading("resistance", "Resistance in ohms")
    continuity = _reading("continuity", "Continuity resistance in ohms")
    diode = _reading("diode", "Diode forward voltage in volts")
    capacitance = _reading("capacitance", "Capacitance in farads")
    dc_current = _reading("current-dc", "DC current in amperes")
    ac_current = _reading("current-ac", "AC current in amperes")
    temperature = _reading("temperature", "Temperature in degrees Celsius")

    @property
    def reading(self) -> float:
        """The value the meter shows now, in the current function's unit."""
        return self.meter.read()

    @property
    def measurement_source(self) -> str:
        """The channel the measurement properties measure: "CHAN1" (the default) or "CHAN2" (1
        and 2 set them too; anything else is refused when set, with ValueError)."""
        return self._measurement_source

    @measurement_source.setter
    def measurement_source(self, value) -> None:
        self._measurement_source = channel_name(value)

    @property
    def trigger_state(self) -> str:
        """Acquisition state: 'WAIT', 'AUTO', 'TD' (triggered) or 'STOP'."""
        return self.meter.trigger_state

    def measure_all(self, names=measurements.NAMES) -> dict[str, float | None]:
        """Several measurements of one preview of the measurement source (names: a sequence or a
        comma-separated text, "all" by default), by name; a value the record cannot support is
        None (the properties raise instead)."""
        wanted = measurements.parse_names(names)
        w = self.waveform(self.measurement_source)
        return {m.name: m.value for m in measurements.measure_all(w, wanted)}

    def run(self) -> None:
        self.meter.run()

    def stop(self) -> None:
        self.meter.stop()

    def single(self) -> None:
        """Arms one acquisition and waits until it is complete: AcquisitionTimeout past the
        bridge's bound (halvren.errors.WAIT_BOUND)."""
        self.meter.single(wait=True)

    def waveform(self, source="CHAN1", full: bool = False, points: int = 0) -> Waveform:
        """One channel of one acquisition in volts and seconds (the screen preview, or with full
        the full record, which needs a stopped scope)."""
        return self.meter.waveform(source, full=full, points=points)

    def check_errors(self) -> list[errors.ScpiError]:
        """Reads every queued error (logging each) and returns them as ScpiError values."""
        out = self.meter.errors()
        for e in out:
            log.error("%s: %s", self.name, e)
        return out


HalvrenInstrument.UNITS.update({f.name: f.unit for f in dmm.METER_FUNCTIONS.values()})
# the Meter's settings (mode, timebase, trigger: all but the function, which each reading
# property chooses), as properties
for _name in SETTINGS:
    if isinstance(getattr(Meter, _name, None), property):
        setattr(HalvrenInstrument, _name, _setting(_name))
# every measurement of halvren.measure, as a property of the measurement source's preview
for _name in measurements.NAMES:
    setattr(HalvrenInstrument, _name, _waveform_measurement(_name))
del _name
