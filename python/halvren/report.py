"""Measurements as the programs write them: a value with an SI prefix, a text table with a column
per channel, a one-line readout, CSV and JSON. Rows are (channel, measurements of that channel),
as halvren.measure.measure_channels gives them.

    from halvren import measure, report
    print(report.format_table(measure.measure_channels(meter.frame())))

halvren.measure offers the same names.
"""

from __future__ import annotations

import csv
import io
import json
import math
from typing import TYPE_CHECKING, Iterable, Sequence

if TYPE_CHECKING:  # the formatting reads only the fields; measure imports this module
    from .measure import Measurement

__all__ = ["CSV_FIELDS", "Rows", "format_readout", "format_table", "format_value", "to_csv",
           "to_json"]

Rows = Sequence[tuple[str, Sequence["Measurement"]]]

_PREFIXES = ((1e9, "G"), (1e6, "M"), (1e3, "k"), (1.0, ""), (1e-3, "m"), (1e-6, "µ"),
             (1e-9, "n"), (1e-12, "p"))


def format_value(m: Measurement, digits: int = 5) -> str:
    """The value with an SI prefix and its unit ("1.0000 kHz", "12.5 %"), or "-- (reason)"."""
    if m.value is None:
        return "-- (%s)" % m.reason
    if m.unit == "%" or abs(m.value) < 1e-15 or not math.isfinite(m.value):
        return "%.*g %s" % (digits, m.value, m.unit)
    value = float("%.*g" % (digits, m.value))  # 999.9996 is 1.0000 k, not 1000.0
    scale, prefix = next(((s, p) for s, p in _PREFIXES if abs(value) >= s), _PREFIXES[-1])
    x = value / scale
    decimals = max(digits - 1 - int(math.floor(math.log10(abs(x)))), 0)
    return "%.*f %s%s" % (decimals, x, prefix, m.unit)


def format_table(rows: Rows) -> str:
    """A text table: one line per measurement, one column per channel."""
    channels = [c for c, _ in rows]
    names: list[str] = []
    cells: dict[tuple[str, str], str] = {}
    for channel, ms in rows:
        for m in ms:
            if m.name not in names:
                names.append(m.name)
            cells[(channel, m.name)] = format_value(m)
    table = [["measurement"] + channels]
    table += [[n] + [cells.get((c, n), "") for c in channels] for n in names]
    widths = [max(len(r[i]) for r in table) for i in range(len(table[0]))]
    return "\n".join("  ".join(cell.ljust(w) for cell, w in zip(r, widths)).rstrip()
                     for r in table) + "\n"


def format_readout(measurements: Iterable[Measurement]) -> str:
    """One line: "frequency 1.0000 kHz  rms 1.0607 V  rise_time -- (clipped)"."""
    return "  ".join("%s %s" % (m.name, format_value(m)) for m in measurements)


CSV_FIELDS = ("channel", "name", "value", "unit", "reason")


def to_csv(rows: Rows, header: bool = True, time: str | None = None) -> str:
    """CSV lines channel,name,value,unit,reason (value empty when not supported; repr precision),
    with a first column time holding the given text when time is given (a log's timestamp)."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    lead = () if time is None else (time,)
    if header:
        writer.writerow((("time",) if time is not None else ()) + CSV_FIELDS)
    for channel, ms in rows:
        for m in ms:
            writer.writerow(lead + (channel, m.name, "" if m.value is None else repr(m.value),
                                    m.unit, m.reason or ""))
    return out.getvalue()


def to_json(rows: Rows, indent: int | None = None) -> str:
    """A JSON object by channel, each a list of {name, value, unit, reason} (value null when not
    supported)."""
    return json.dumps({channel: [{"name": m.name, "value": m.value, "unit": m.unit,
                                  "reason": m.reason} for m in ms] for channel, ms in rows},
                      indent=indent)
