"""Waveforms in volts and seconds: the ten-field preamble, one channel's samples, and the frames
that carry every channel of one acquisition.

A byte b of point k stands for (b - yOrigin - yReference) * yIncrement volts at
xOrigin + k * xIncrement seconds from the trigger; both bytes of a min/max pair share their
point's time. Frames (WAV:FRAM?, WAV:ENV?, WAV:VIEW?) are one block:

    <sequence>,<channels>\\n
    CHAN1,<preamble>\\n            one line per channel present, CHAN1 first
    CHAN2,<preamble>\\n
    <CHAN1 bytes><CHAN2 bytes>    each as long as its preamble announces
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Dict, Optional

import numpy as np

from .errors import halvrenError


@dataclass(frozen=True)
class preamble:
    """The ten fields of WAV:PRE? or of a frame's channel line."""
    format: int
    type: int
    points: int
    count: int
    xIncrement: float
    xOrigin: float
    xReference: int
    yIncrement: float
    yOrigin: float
    yReference: int
    text: str = field(compare=False)

    @classmethod
    def parse(cls, text: str) -> "preamble":
        f = text.strip().split(",")
        if len(f) != 10:
            raise halvrenError("preamble of %d fields, not 10: %r" % (len(f), text))
        try:
            return cls(int(f[0]), int(f[1]), int(f[2]), int(f[3]), float(f[4]), float(f[5]),
                       int(f[6]), float(f[7]), float(f[8]), int(f[9]), text.strip())
        except ValueError:
            raise halvrenError("preamble with a field that is not a number: %r" % text) from None

    @property
    def peak(self) -> bool:
        """Each point is a minimum and a maximum byte."""
        return self.type == 1

    @property
    def size(self) -> int:
        """Bytes of the data that go with this preamble."""
        return self.points * (2 if self.peak else 1)

    @property
    def triggered(self) -> bool:
        """The acquisition carries a trigger position: x origin is negative, or -0 for a trigger at
        the left edge. An untriggered preview has x origin +0."""
        return math.copysign(1.0, self.xOrigin) < 0


@dataclass(frozen=True)
class waveform:
    """One channel: time in seconds from the trigger (one per point) and volts (one per point, or
    a (points, 2) array of minimum and maximum for a peak preamble), with the codes they came from."""
    channel: str
    preamble: preamble
    codes: np.ndarray
    time: np.ndarray
    volts: np.ndarray
    sequence: Optional[int] = None

    @classmethod
    def decode(cls, channel: str, pre: preamble, data, sequence: Optional[int] = None) -> "waveform":
        codes = np.frombuffer(data, dtype=np.uint8)
        if codes.size != pre.size:
            raise halvrenError("%s: %d bytes where the preamble announces %d" % (channel, codes.size, pre.size))
        volts = (codes - pre.yOrigin - pre.yReference) * pre.yIncrement
        time = np.arange(pre.points, dtype=np.float64)
        time *= pre.xIncrement
        time += pre.xOrigin
        if pre.peak:
            codes = codes.reshape(pre.points, 2)
            volts = volts.reshape(pre.points, 2)
        return cls(channel, pre, codes, time, volts, sequence)


@dataclass(frozen=True)
class frame:
    """Every channel of one acquisition, by name ("CHAN1", "CHAN2"), CHAN1 first."""
    sequence: int
    channels: Dict[str, waveform]

    @classmethod
    def parse(cls, payload: bytes) -> "frame":
        try:
            end = payload.index(b"\n")
            sequence, m = (int(x) for x in payload[:end].split(b","))
            heads = []
            at = end + 1
            for _ in range(m):
                end = payload.index(b"\n", at)
                name, text = payload[at:end].decode("ascii").split(",", 1)
                heads.append((name, preamble.parse(text)))
                at = end + 1
        except (ValueError, UnicodeDecodeError):
            raise halvrenError("malformed frame header: %r" % payload[:200]) from None
        channels = {}
        payload = memoryview(payload)  # the channels' bytes are not copied
        for name, pre in heads:
            channels[name] = waveform.decode(name, pre, payload[at:at + pre.size], sequence)
            at += pre.size
        if at != len(payload):
            raise halvrenError("frame of %d bytes, but its preambles announce %d" % (len(payload), at))
        return cls(sequence, channels)
