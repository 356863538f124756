"""sigrok session files (.sr, format version 2) of analog channels, as sigrok-cli and PulseView
read them.

A session file is a zip archive:

    version          "2"
    metadata         INI text: [global] sigrok version; [device 1] samplerate (whole hertz),
                     total analog, analog1 = first channel's name, analog2 = ...; above
                     [global] a "#" comment when the rate misstates the interval (rate_warning)
    analog-1-N-1     channel N's samples (N from 1), float32 little-endian, in volts

There are no logic channels, so metadata names no capturefile and no probes (libsigrok would
look for a "logic-1" member). Members the format does not name are ignored by libsigrok; a
program may add its own (e.g. a JSON description of the settings). session() writes one, and
channels() reads its analog channels back.
"""

from __future__ import annotations

import io
import math
import zipfile
from typing import Mapping

import numpy as np

from .errors import HalvrenError

__all__ = ["RATE_TOLERANCE", "SIGROK_VERSION", "VERSION", "rate_warning", "samplerate", "session",
           "time_axis_error"]

VERSION = "2"
# The libsigrok release whose session format this writes (Debian 12's).
SIGROK_VERSION = "0.5.2"


# A rate that misstates the sample interval by more than this is worth a warning: a time axis
# off by more than a part in a thousand shows on a cursor reading.
RATE_TOLERANCE = 1e-3


def samplerate(sample_interval: float) -> int:
    """The whole-hertz rate that the format can hold for a sample interval in seconds."""
    if not (math.isfinite(sample_interval) and sample_interval > 0):
        raise HalvrenError("no sample rate for a sample interval of %r s" % sample_interval)
    return max(1, round(1.0 / sample_interval))


def time_axis_error(sample_interval: float) -> float:
    """How far off a reader's time axis is, relative: the interval the whole-hertz rate stands
    for over the real one, less 1 (+0.068: every time 6.8 % too large)."""
    return 1.0 / (samplerate(sample_interval) * sample_interval) - 1.0


def rate_warning(sample_interval: float) -> str | None:
    """A line on a rate that misstates the interval by more than RATE_TOLERANCE, else None."""
    error = time_axis_error(sample_interval)
    if abs(error) <= RATE_TOLERANCE:
        return None
    return ("the time axis is %+.3g %% off: the session format holds the sample rate in whole "
            "hertz, %d Hz for %.6g Hz" % (error * 100, samplerate(sample_interval),
                                        1.0 / sample_interval))


def session(sample_interval: float, channels: Mapping[str, np.ndarray],
            extra: Mapping[str, str | bytes] | None = None) -> bytes:
    """The bytes of a session file: channels by name, each a 1-D array of volts, all of one
    length; extra members (name -> content) are added as they are."""
    if not channels:
        raise HalvrenError("a session file needs at least one channel")
    lengths = {np.asarray(v).shape for v in channels.values()}
    if len(lengths) != 1 or len(next(iter(lengths))) != 1:
        raise HalvrenError("session file channels must be 1-D and of one length, not %s"
                           % sorted(lengths))
    warning = rate_warning(sample_interval)
    lines = ["# " + warning] if warning else []  # readers of the INI text skip comments
    lines += ["[global]", "sigrok version=" + SIGROK_VERSION, "", "[device 1]",
              "samplerate=%d" % samplerate(sample_interval), "total analog=%d" % len(channels)]
    lines += ["analog%d=%s" % (i, name) for i, name in enumerate(channels, 1)]
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("version", VERSION)
        z.writestr("metadata", "\n".join(lines) + "\n")
        for i, volts in enumerate(channels.values(), 1):
            z.writestr("analog-1-%d-1" % i, np.asarray(volts, dtype="<f4").tobytes())
        for name, content in (extra or {}).items():
            z.writestr(name, content)
    return out.getvalue()


def channels(data: bytes) -> dict:
    """The analog channels of a session file's bytes, by name, in volts (float32), in the
    order of its metadata."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            names = {}
            for line in z.read("metadata").decode("utf-8").splitlines():
                key, _, value = line.partition("=")
                if key.startswith("analog") and key[6:].isdigit():
                    names[int(key[6:])] = value
            return {name: np.frombuffer(z.read("analog-1-%d-1" % i), dtype="<f4")
                    for i, name in sorted(names.items())}
    except (zipfile.BadZipFile, KeyError, UnicodeDecodeError) as e:
        raise HalvrenError("not a session file of analog channels: %s" % e) from e
