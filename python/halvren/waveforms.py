"""Waveforms in volts and seconds: the ten-field preamble, one channel's samples, and the frames
that carry every channel of one acquisition.

A byte b of point k stands for (b - y_origin - y_reference) * y_increment volts at
x_origin + k * x_increment seconds from the trigger; both bytes of a min/max pair share their
point's time. Frames (WAV:FRAM?, WAV:ENV?, WAV:VIEW?) are one block:

    <sequence>,<channels>\\n
    CHAN1,<preamble>\\n            one line per channel present, CHAN1 first
    CHAN2,<preamble>\\n
    <CHAN1 bytes><CHAN2 bytes>    each as long as its preamble announces
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass, field

import numpy as np

from .errors import BadReply

__all__ = ["CHANNELS", "MAX_POINTS", "Frame", "Preamble", "Waveform"]

MAX_POINTS = 1 << 24  # far above any record of the meter's
CHANNELS = ("CHAN1", "CHAN2")
# Preambles by their text: a series of acquisitions with the same settings repeats the same few
# texts, and a Preamble cannot change, so each text is parsed once (a few kept; then anew).
_PARSED: dict[str, "Preamble"] = {}
_PARSED_KEPT = 64


@dataclass(frozen=True)
class Preamble:
    """The ten fields of WAV:PRE? or of a frame's channel line."""
    format: int
    type: int
    points: int
    count: int
    x_increment: float
    x_origin: float
    x_reference: int
    y_increment: float
    y_origin: float
    y_reference: int
    text: str = field(compare=False)

    # the meter's trigger state when the acquisition was read: None when not known
    trigger: bool | None = field(default=None, compare=False)

    @classmethod
    def parse(cls, text: str, command: str = "preamble") -> "Preamble":
        pre = _PARSED.get(text)
        if pre is None:
            pre = cls._parse(text, command)
            if len(_PARSED) >= _PARSED_KEPT:
                _PARSED.clear()
            _PARSED[text] = pre
        return pre

    @classmethod
    def _parse(cls, text: str, command: str) -> "Preamble":
        f = text.strip().split(",")
        if len(f) != 10:
            raise BadReply(command, "a preamble of %d fields, not 10" % len(f), text)
        try:
            pre = cls(int(f[0]), int(f[1]), int(f[2]), int(f[3]), float(f[4]), float(f[5]),
                      int(f[6]), float(f[7]), float(f[8]), int(f[9]), text.strip())
        except ValueError as e:
            raise BadReply(command, "a preamble field that is not a number", text) from e
        scales = (pre.x_increment, pre.x_origin, pre.y_increment, pre.y_origin)
        if not all(math.isfinite(x) for x in scales) or pre.x_increment <= 0:
            raise BadReply(command, "a preamble with a scale that is not a finite number", text)
        if pre.type not in (0, 1) or not 1 <= pre.points <= MAX_POINTS:
            raise BadReply(command, "a preamble of another type or point count", text)
        return pre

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
        """The acquisition carries a trigger position: from the trigger state where Meter read it
        (a trigger at the left edge has x origin +0, like an untriggered record), else from a
        negative x origin."""
        return self.trigger if self.trigger is not None else self.x_origin < 0


@dataclass(frozen=True)
class Waveform:
    """One channel: time in seconds from the trigger (one per point) and volts (one per point, or
    a (points, 2) array of minimum and maximum for a peak preamble), with the codes they came
    from. Decoded, the arrays are worked out from the reply's bytes and the preamble when first
    read, then kept: a caller pays only for those it reads."""
    channel: str
    preamble: Preamble
    codes: np.ndarray
    time: np.ndarray
    volts: np.ndarray
    sequence: int | None = None

    @classmethod
    def decode(cls, channel: str, pre: Preamble, data,
               sequence: int | None = None) -> "Waveform":
        data = _bytes(data)
        if len(data) != pre.size:
            raise BadReply(channel, "%d bytes where the preamble announces %d"
                           % (len(data), pre.size), data[:16])
        return cls._of(channel, pre, data, 0, sequence)

    @classmethod
    def _of(cls, channel: str, pre: Preamble, data: bytes, at: int,
            sequence: int | None) -> "Waveform":
        """The channel whose codes are pre.size bytes of data from at; its arrays are left to
        _Derived (which an instance's own entry would hide)."""
        w = object.__new__(cls)
        w.__dict__.update(channel=channel, preamble=pre, sequence=sequence, _data=(data, at))
        return w

    def marked(self, trigger: bool | None) -> "Waveform":
        """The same waveform with the trigger state its preamble carries; the arrays, read
        already or not, are not worked out again."""
        w = object.__new__(Waveform)
        w.__dict__.update(self.__dict__,
                          preamble=dataclasses.replace(self.preamble, trigger=trigger))
        return w


def _bytes(data) -> bytes:
    """The bytes of a reply, copied only when they could still change under the arrays worked
    out from them later."""
    return data if isinstance(data, bytes) else bytes(data)


class _Derived:
    """One of a Waveform's arrays, worked out on first read and kept in the instance, whose own
    entry a non-data descriptor gives way to (so a Waveform built with arrays keeps them)."""

    def __init__(self, name: str, make):
        self.name, self.make = name, make

    def __get__(self, w, owner=None):
        if w is None:
            return self
        value = self.make(w)
        w.__dict__[self.name] = value
        return value


def _codes(w: Waveform) -> np.ndarray:
    data, at = w.__dict__["_data"]
    pre = w.preamble
    codes = np.frombuffer(data, dtype=np.uint8, count=pre.size, offset=at)
    return codes.reshape(pre.points, 2) if pre.type == 1 else codes


def _volts(w: Waveform) -> np.ndarray:
    pre = w.preamble
    volts = w.codes - (pre.y_origin + pre.y_reference)
    volts *= pre.y_increment
    return volts


def _time(w: Waveform) -> np.ndarray:
    pre = w.preamble
    time = np.arange(pre.points, dtype=np.float64)
    time *= pre.x_increment
    time += pre.x_origin
    return time


Waveform.codes = _Derived("codes", _codes)  # type: ignore[assignment]
Waveform.time = _Derived("time", _time)  # type: ignore[assignment]
Waveform.volts = _Derived("volts", _volts)  # type: ignore[assignment]


@dataclass(frozen=True)
class Frame:
    """Every channel of one acquisition, by name ("CHAN1", "CHAN2"), CHAN1 first."""
    sequence: int
    channels: dict[str, Waveform]

    @classmethod
    def parse(cls, payload, command: str = "frame") -> "Frame":
        payload = _bytes(payload)
        try:
            end = payload.index(b"\n")
            sequence, m = map(int, payload[:end].split(b","))
            if sequence < 0 or not 1 <= m <= len(CHANNELS):
                raise BadReply(command, "a frame of %d channels" % m, payload[:end])
            first = at = end + 1
            for _ in range(m):
                at = payload.index(b"\n", at) + 1
        except ValueError as e:
            raise BadReply(command, "a malformed frame header", payload[:200]) from e
        lines = payload[first:at]
        heads = _HEADS.get(lines)
        if heads is None:
            heads = _heads(payload, first, m, command)
            if len(_HEADS) >= _PARSED_KEPT:
                _HEADS.clear()
            _HEADS[lines] = heads
        channels, size = heads
        if at + size != len(payload):
            raise BadReply(command, "%d bytes where the frame's preambles announce %d"
                           % (len(payload), at + size), payload[:80])
        # each channel's codes a view of the payload, made when first read
        return cls(sequence, {name: Waveform._of(name, pre, payload, at + offset, sequence)
                              for name, pre, offset in channels})


# The channel lines of a frame, by their bytes: (name, preamble, offset of its codes) for each
# channel, and the codes' total size. A series of acquisitions repeats the same lines.
_HEADS: dict[bytes, tuple] = {}


def _heads(payload: bytes, at: int, m: int, command: str) -> tuple:
    channels = []
    offset = 0
    try:
        for _ in range(m):
            end = payload.index(b"\n", at)
            name, text = payload[at:end].decode("ascii").split(",", 1)
            if name not in CHANNELS or any(name == n for n, _, _ in channels):
                raise BadReply(command, "a frame with channel %r" % name, payload[at:end])
            pre = Preamble.parse(text, command)
            channels.append((name, pre, offset))
            offset += pre.size
            at = end + 1
    except (ValueError, UnicodeDecodeError) as e:
        raise BadReply(command, "a malformed frame header", payload[:200]) from e
    return tuple(channels), offset
