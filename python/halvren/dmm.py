"""The multimeter: the nine functions by readable name, and the detailed result line of
SYST:DMM:RES? as a typed record."""

from __future__ import annotations

import datetime
import math
from dataclasses import dataclass
from typing import NamedTuple

from .errors import BadReply, HalvrenError

__all__ = ["METER_FUNCTIONS", "MeterFunction", "MeterResult", "OVERLOAD", "STATUS_NO_READING",
           "STATUS_OVERLOAD", "STATUS_VALID", "TEMPERATURE_CODE", "function"]


class MeterFunction(NamedTuple):
    name: str
    path: str   # the SCPI path after CONF: and MEAS:
    code: int   # the function code the meter reports
    unit: str


_FUNCTIONS = [
    MeterFunction("voltage-dc", "VOLT:DC", 0, "V"),
    MeterFunction("voltage-ac", "VOLT:AC", 1, "V"),
    MeterFunction("resistance", "RES", 2, "ohm"),
    MeterFunction("continuity", "CONT", 3, "ohm"),
    MeterFunction("diode", "DIOD", 4, "V"),
    MeterFunction("capacitance", "CAP", 5, "F"),
    MeterFunction("current-dc", "CURR:DC", 6, "A"),
    MeterFunction("current-ac", "CURR:AC", 7, "A"),
    MeterFunction("temperature", "TEMP", 8, "degC"),
]
METER_FUNCTIONS: dict[str, MeterFunction] = {f.name: f for f in _FUNCTIONS}
TEMPERATURE_CODE = 12  # how SYST:DMM:RES? reports function 8
_BY_REPORTED = {(TEMPERATURE_CODE if f.code == 8 else f.code): f for f in _FUNCTIONS}

STATUS_VALID, STATUS_NO_READING, STATUS_OVERLOAD = 0, 1, 6
_LAST_MS = 253402300799999  # 9999-12-31T23:59:59.999Z, the last time datetime holds
OVERLOAD = 9.9e37  # what READ? answers on overload


def function(name: str) -> MeterFunction:
    """A function by its name ("voltage-dc") or its SCPI path ("VOLT:DC"), any case."""
    key = name.strip().lower()
    if key in METER_FUNCTIONS:
        return METER_FUNCTIONS[key]
    for f in _FUNCTIONS:
        if f.path.lower() == key:
            return f
    raise HalvrenError("unknown meter function %r: one of %s" % (name, ", ".join(METER_FUNCTIONS)))


@dataclass(frozen=True)
class MeterResult:
    """The eleven fields of one SYST:DMM:RES? line. Temperatures are in degrees Celsius."""
    function_code: int                  # 0 to 7, 12 for temperature
    value: float                        # nan when there is no value
    status: int                         # 0 valid, 1 no reading, 6 overload
    reserved: tuple[str, str, str, str]  # fixed fields 4 to 7: NAN, 0, 0, -1
    flag_bit0: bool
    flag_bit1: bool
    count: int                          # lines of this connection, 1 for the first
    milliseconds: int                   # since 1970-01-01 UTC

    @classmethod
    def parse(cls, line: str) -> "MeterResult":
        f = line.strip().split(",")
        if len(f) != 11:
            raise BadReply("SYST:DMM:RES?", "%d fields, not 11" % len(f), line)
        try:
            r = cls(int(f[0]), float(f[1]), int(f[2]), (f[3], f[4], f[5], f[6]),
                    _bit(f[7]), _bit(f[8]), int(f[9]), int(f[10]))
        except ValueError as e:
            raise BadReply("SYST:DMM:RES?", "a field that is not a number", line) from e
        if r.function_code not in _BY_REPORTED:
            raise BadReply("SYST:DMM:RES?", "unknown function code %d" % r.function_code, line)
        if r.status not in (STATUS_VALID, STATUS_NO_READING, STATUS_OVERLOAD):
            raise BadReply("SYST:DMM:RES?", "unknown status %d" % r.status, line)
        if math.isinf(r.value) or r.count < 0 or not 0 <= r.milliseconds <= _LAST_MS:
            raise BadReply("SYST:DMM:RES?", "a value, count or time out of range", line)
        return r

    @property
    def function(self) -> MeterFunction:
        try:
            return _BY_REPORTED[self.function_code]
        except KeyError as e:
            raise HalvrenError("unknown function code %d" % self.function_code) from e

    @property
    def unit(self) -> str:
        return self.function.unit

    @property
    def valid(self) -> bool:
        return self.status == STATUS_VALID and not math.isnan(self.value)

    @property
    def overload(self) -> bool:
        return self.status == STATUS_OVERLOAD

    @property
    def time(self) -> datetime.datetime:
        return datetime.datetime.fromtimestamp(self.milliseconds / 1000, datetime.timezone.utc)


def _bit(text: str) -> bool:
    if text not in ("0", "1"):
        raise ValueError(text)
    return text == "1"
