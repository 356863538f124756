"""The amplitude spectrum of a Waveform: a window, its DFT in dBV per bin, the dominant tone fitted
between bins, and THD when the record is a sine.

    from halvren import fourier
    s = fourier.spectrum(meter.waveform("CHAN1"), window="hann")
    print(s.dominant, s.dominant_dbv, s.thd)   # Hz, dBV, % (or None, with s.reason)

halvren.measure offers the same names.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from functools import lru_cache

import numpy as np

from .errors import HalvrenError
from .waveforms import Waveform

__all__ = ["WINDOWS", "Spectrum", "spectrum"]

# The fundamental must carry this share of the AC power for the record to count as a sine.
SINE_SHARE = 0.9
# Under the rectangular window a tone off a bin leaks far beyond its lobe, harmonics included:
# THD only for a fundamental this near a bin.
ON_BIN = 0.125


@dataclass(frozen=True)
class _Window:
    """A cosine-sum window: w[n] = sum of (-1)^i a[i] cos(2 pi i n / (N - 1)), symmetric as
    NumPy's; lobe is the half-width of its main lobe in bins (its first null)."""
    coefficients: tuple[float, ...]
    lobe: int


WINDOWS: dict[str, _Window] = {
    "rectangular": _Window((1.0,), 1),
    "hann": _Window((0.5, 0.5), 2),
    "hamming": _Window((0.54, 0.46), 2),
    "blackman": _Window((0.42, 0.5, 0.08), 3),
    "flattop": _Window((0.21557895, 0.41663158, 0.277263158, 0.083578947, 0.006947368), 5),
}
# Fractions of a bin tried for the dominant tone, either side of its peak bin; how far, in bins,
# the fitted frequency may lie from a clean tone's.
_OFFSETS = np.linspace(-1.0, 1.0, 201)
_FIT_BINS = 1e-3


@lru_cache(maxsize=8)
def _window(name: str, n: int) -> np.ndarray:
    """Windows are kept: a live view asks for the same one every time."""
    x = 2.0 * np.pi * np.arange(n) / (n - 1)
    w = sum((-1) ** i * a * np.cos(i * x) for i, a in enumerate(WINDOWS[name].coefficients))
    w = np.asarray(w, dtype=np.float64)
    w.flags.writeable = False
    return w


def _transform(name: str, n: int, d: np.ndarray) -> np.ndarray:
    """The window's discrete-time Fourier transform d bins from 0, in closed form: each cosine term
    is a pair of Dirichlet kernels."""
    def kernel(phi: np.ndarray) -> np.ndarray:
        # phi lies within one period of 0, where the kernel's limit is n
        half = np.sin(phi / 2.0)
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(np.abs(half) < 1e-12, float(n), np.sin(n * phi / 2.0) / half)

    omega = 2.0 * np.pi * np.asarray(d, dtype=np.float64) / n
    a = WINDOWS[name].coefficients
    real = a[0] * kernel(omega)
    for i in range(1, len(a)):
        step = 2.0 * np.pi * i / (n - 1)
        real = real + a[i] / 2.0 * (kernel(omega - step) + kernel(omega + step))
    return real * np.exp(-0.5j * omega * (n - 1))


def _fit_tone(name: str, n: int, spectrum: np.ndarray, k: int
              ) -> tuple[float, complex, np.ndarray]:
    """One real tone near bin k and a DC level fitted, by least squares, to the bins of the
    tone's main lobe: the tone's frequency in bins, its complex amplitude c (the record holds
    2 |c| cos(...), in the spectrum's units) and the coefficients (DC, c's real and imaginary
    parts) of the best offset. The model is exact for one tone under any of the windows: the
    tone, its image at the negative frequency and DC's lobe, each the window's transform."""
    reach = max(WINDOWS[name].lobe - 1, 1)
    m = np.arange(max(k - reach, 0), min(k + reach + 1, spectrum.size))
    f = k + _OFFSETS[:, None]
    up, down, dc = _transform(name, n, np.stack(np.broadcast_arrays(m - f, m + f, m)))
    columns = np.stack([dc, up + down, 1j * (up - down)], axis=-1)  # offsets x bins x 3
    # real least squares on complex data: real and imaginary parts as equations
    a = np.concatenate([columns.real, columns.imag], axis=1)
    y = np.concatenate([spectrum[m].real, spectrum[m].imag])
    gram = np.einsum("obi,obj->oij", a, a)
    rhs = np.einsum("obi,b->oi", a, y)
    # a column the lobe's bins barely see (DC's, on a bin of the rectangular window) gets no
    # weight rather than an arbitrary one
    ridge = 1e-12 * gram.trace(axis1=1, axis2=2)[:, None, None] * np.eye(3) + 1e-300 * np.eye(3)
    coef = np.linalg.solve(gram + ridge, rhs[..., None])[..., 0]
    residual = float(np.dot(y, y)) - np.einsum("oi,oi->o", coef, rhs)
    i = int(np.argmin(residual))
    offset = float(_OFFSETS[i])
    if 0 < i < _OFFSETS.size - 1:
        r0, r1, r2 = residual[i - 1:i + 2]
        if r0 - 2 * r1 + r2 > 0:
            offset += 0.5 * (r0 - r2) / (r0 - 2 * r1 + r2) * float(_OFFSETS[1] - _OFFSETS[0])
    return k + offset, complex(coef[i, 1], coef[i, 2]), coef[i]


@dataclass(frozen=True)
class Spectrum:
    """Amplitude spectrum: frequency in Hz, amplitude in dBV (dB re 1 V RMS) per bin, corrected
    for the window's gain so a sine's peak bin reads its RMS level; the dominant tone's frequency
    and level, fitted between bins; THD in % of the fundamental when the record is a sine (the
    fundamental's lobe carries at least 90 % of the AC power). A None has its reason: the
    dominant one in DC's lobe (no tone beyond it), THD where lobes overlap or not a sine."""
    frequency: np.ndarray
    dbv: np.ndarray
    window: str
    dominant: float | None
    dominant_dbv: float | None
    thd: float | None
    reason: str | None = None


def spectrum(waveform: Waveform, window: str = "hann") -> Spectrum:
    """The spectrum of a record of samples under one of WINDOWS; ValueError for an unknown window,
    HalvrenError for a min/max record or one too short for the window's lobes."""
    if window not in WINDOWS:
        raise ValueError("no window %r (known: %s)" % (window, ", ".join(WINDOWS)))
    if waveform.preamble.peak:
        raise HalvrenError("%s: a min/max record has no spectrum; read a record of samples"
                           % waveform.channel)
    v = np.asarray(waveform.volts, dtype=np.float64)
    lobe = WINDOWS[window].lobe
    if v.size < 4 * lobe:
        raise HalvrenError("%s: record of %d points is too short for a spectrum"
                           % (waveform.channel, v.size))
    w = _window(window, v.size)
    dft = np.fft.rfft(v * w)
    x = np.abs(dft)
    gain = w.sum()
    peak_volts = x * (2.0 / gain)
    peak_volts[0] /= 2.0
    if v.size % 2 == 0:
        peak_volts[-1] /= 2.0
    rms = peak_volts / math.sqrt(2.0)
    rms[0] = peak_volts[0]
    with np.errstate(divide="ignore"):
        dbv = 20.0 * np.log10(rms)
    freq = np.fft.rfftfreq(v.size, waveform.preamble.x_increment)
    df = freq[1]

    def result(dominant: float | None = None, level: float | None = None,
               thd: float | None = None, reason: str | None = None) -> Spectrum:
        return Spectrum(freq, dbv, window, dominant, level, thd, reason)

    power = x * x
    ac = power[lobe:]
    total = float(ac.sum())
    if ac.size < 2 or total == 0.0:
        return result(reason="no tone beyond DC's main lobe")
    k = lobe + int(np.argmax(ac))
    f0, c, coef = _fit_tone(window, v.size, dft, k)
    if f0 < lobe - _FIT_BINS:
        # the largest bin beyond DC's lobe is the flank of a tone inside it
        return result(reason="no tone beyond DC's main lobe")
    level = 20.0 * math.log10(max(2.0 * abs(c) / math.sqrt(2.0), 1e-300))
    if f0 < 2 * lobe - _FIT_BINS:
        return result(f0 * df, level, reason="fewer than %d periods: the fundamental's main lobe"
                      " overlaps DC's and its harmonics'" % (2 * lobe))

    def band(centre: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The bins of the main lobe around each centre, DC's lobe left out: first and past."""
        c0 = np.rint(centre).astype(np.int64)
        return np.clip(c0 - lobe, lobe, power.size), np.clip(c0 + lobe + 1, lobe, power.size)

    if window == "rectangular" and abs(f0 - round(f0)) > ON_BIN:
        return result(f0 * df, level, reason="the tone lies between bins: under the rectangular"
                      " window it leaks beyond its lobe")
    lo, hi = band(np.array([f0]))
    fundamental = float(power[lo[0]:hi[0]].sum())
    if fundamental < SINE_SHARE * total:
        return result(f0 * df, level, reason="not a sine: the fundamental carries under %d %% of"
                      " the AC power" % round(100 * SINE_SHARE))
    # the fitted fundamental and DC taken out before the harmonics' bands are summed: their
    # leakage is not the harmonics'
    n = v.size
    fitted = coef[0] + 2.0 * abs(c) * np.cos(2.0 * np.pi * f0 / n * np.arange(n) + np.angle(c))
    rest = np.abs(np.fft.rfft((v - fitted) * w)) ** 2
    cumulative = np.concatenate(([0.0], np.cumsum(rest)))
    lo, hi = band(f0 * np.arange(2, int((power.size - 1 - lobe) / f0) + 1))
    harmonics = float((cumulative[hi] - cumulative[lo]).sum())
    return result(f0 * df, level, 100.0 * math.sqrt(harmonics / fundamental))

