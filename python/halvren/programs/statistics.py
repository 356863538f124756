"""Statistics of a measurement over acquisitions, as a scope shows them: count, mean, minimum,
maximum and standard deviation (population, as numpy.std), kept running from one value to the
next (Welford's update, exact in the mean and the spread however long the series) or taken over
a whole array at once."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Iterable, Sequence

import numpy as np

from .. import measure

FIELDS = ("count", "mean", "minimum", "maximum", "std")


@dataclass
class Running:
    """The statistics of the values added so far; a missing value (None) is not counted."""
    count: int = 0
    mean: float = math.nan
    m2: float = 0.0  # the sum of squared deviations from the mean
    minimum: float = math.nan
    maximum: float = math.nan

    def add(self, value: float | None) -> None:
        if value is None or not math.isfinite(value):
            return
        self.count += 1
        if self.count == 1:
            self.mean = self.minimum = self.maximum = value
            return
        delta = value - self.mean
        self.mean += delta / self.count
        self.m2 += delta * (value - self.mean)
        self.minimum = min(self.minimum, value)
        self.maximum = max(self.maximum, value)

    @classmethod
    def of(cls, values: Iterable[float | None]) -> "Running":
        """The statistics of a whole series at once (NumPy over the valid values)."""
        v = np.array([x for x in values if x is not None], dtype=float)
        v = v[np.isfinite(v)]
        if not v.size:
            return cls()
        low, high = float(v.min()), float(v.max())
        if low == high:  # exactly: the sum of equal values divided back need not give them
            return cls(int(v.size), low, 0.0, low, high)
        return cls(int(v.size), float(v.mean()), float(((v - v.mean()) ** 2).sum()), low, high)

    @property
    def std(self) -> float:
        return math.sqrt(self.m2 / self.count) if self.count else math.nan

    def values(self) -> tuple[int, float, float, float, float]:
        return self.count, self.mean, self.minimum, self.maximum, self.std

    def json(self) -> list:
        """values() with null for what no value gives (JSON has no NaN)."""
        return [None if isinstance(x, float) and math.isnan(x) else x for x in self.values()]


def _cell(value: float, unit: str) -> str:
    if math.isnan(value):
        return "--"
    return measure.format_value(measure.Measurement("", value, unit))


def table(rows: Sequence[tuple[str, str, Running]]) -> str:
    """One line per (what, unit, statistics): count, mean, minimum, maximum and σ with the unit's
    prefix."""
    lines = [["statistics", "count", "mean", "min", "max", "std"]]
    for what, unit, s in rows:
        lines.append([what, str(s.count)]
                     + [_cell(x, unit) for x in (s.mean, s.minimum, s.maximum, s.std)])
    widths = [max(len(r[i]) for r in lines) for i in range(len(lines[0]))]
    return "\n".join("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip()
                     for r in lines) + "\n"
