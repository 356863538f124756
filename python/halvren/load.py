"""Captures read back: every file halvren-capture writes but its plots (.npz, .h5, .csv, .sr), as
the Frames and Waveforms it took, with the settings and the time of each record.

    import halvren
    c = halvren.load("shots.npz")
    for r in c.records:
        print(r.number, r.time, r.frame.channels["CHAN1"].volts.max())

Each waveform is decoded from its codes and preamble as the live capture decoded it, so its
volts and times are the captured ones to the last bit. The .npz and .h5 keep the codes; a .csv
(12 significant digits) and a .sr (float32) keep volts, from which the codes follow exactly,
given the preamble each file also keeps: a volt that the file's precision cannot account for is a
file that does not hold what it says (BadFile).
"""

from __future__ import annotations

import datetime
import io
import json
import os
import zipfile
from dataclasses import dataclass
from typing import TYPE_CHECKING

from .errors import HalvrenError

__all__ = ["SR_SETTINGS", "BadFile", "Capture", "Record", "load"]

if TYPE_CHECKING:
    import numpy as np
    from .waveforms import Frame

# How far a stored volt may be from the one its code stands for, relative to the volts per code.
_PRECISION = {".csv": 1e-6, ".sr": 1e-3}
SR_SETTINGS = "halvren-capture.json"  # the settings' member of a session file


class BadFile(HalvrenError):
    """A file that is not a capture of halvren-capture, or does not hold what it says."""


@dataclass(frozen=True)
class Record:
    """One acquisition of a series: its number in the series (from 1), when it was taken (UTC),
    the trigger sweep and state then (None: not asked), and its frame (the wanted channels
    only)."""
    number: int
    time: datetime.datetime
    trigger_sweep: str
    trigger_state: str | None
    frame: Frame


@dataclass(frozen=True)
class Capture:
    """A capture file's settings (instrument, mode, timebase, trigger, channels, ...: the keys
    halvren-capture writes, without the per-record list) and its records, in order."""
    settings: dict
    records: list

    def volts(self, channel: str) -> np.ndarray:
        """One channel's volts of every record: (records, points), or (records, points, 2)
        for peak records; records of fewer points are padded with NaN."""
        return _stack([r.frame.channels[channel].volts for r in self.records])

    def time(self) -> np.ndarray:
        """Seconds from the trigger of every point of every record, (records, points), padded
        with NaN as volts() is."""
        return _stack([next(iter(r.frame.channels.values())).time for r in self.records])


def load(path: str | os.PathLike) -> Capture:
    """The capture in path, by its extension: .npz, .h5, .csv or .sr. Raises BadFile for a file
    that is not one, OSError for one that cannot be read."""
    path = os.fspath(path)
    ext = os.path.splitext(path)[1].lower()
    readers = {".npz": _npz, ".h5": _h5, ".csv": _csv, ".sr": _sr}
    if ext not in readers:
        raise BadFile("%s: not a capture file (.npz, .h5, .csv or .sr)" % path)
    try:
        settings, records = readers[ext](path)
    except (KeyError, ValueError, IndexError, TypeError, zipfile.BadZipFile) as e:
        raise BadFile("%s: not a capture of halvren-capture (%s)" % (path, e)) from e
    if not records:
        raise BadFile("%s: holds no record" % path)
    return Capture(settings, records)


def _stack(arrays: list) -> np.ndarray:
    import numpy as np
    out = np.full((len(arrays), max(a.shape[0] for a in arrays)) + arrays[0].shape[1:], np.nan)
    for i, a in enumerate(arrays):
        out[i, :a.shape[0]] = a
    return out


def _when(text: str) -> datetime.datetime:
    return datetime.datetime.fromisoformat(text)


def _frame(sequence: int, preambles: dict, data: dict):
    """A frame of channels by name, each from its preamble text and its codes (any shape)."""
    import numpy as np
    from .waveforms import Frame, Preamble, Waveform
    channels = {}
    for c, text in preambles.items():
        pre = Preamble.parse(text, c + "_preamble")
        codes = np.ascontiguousarray(data[c], dtype=np.uint8).reshape(-1)[:pre.size]
        channels[c] = Waveform.decode(c, pre, codes.tobytes(), sequence)
    return Frame(sequence, channels)


def _codes(path: str, precision: float, channel: str, preamble: str, volts) -> np.ndarray:
    """The codes that volts stand for, given the preamble; BadFile where the file's precision
    does not account for a volt."""
    import numpy as np
    from .waveforms import Preamble
    pre = Preamble.parse(preamble, channel + "_preamble")
    volts = np.asarray(volts, dtype=np.float64)
    zero = pre.y_origin + pre.y_reference
    codes = np.rint(volts / pre.y_increment + zero)
    if volts.size != pre.size or not np.all((codes >= 0) & (codes <= 255)) or np.any(
            np.abs((codes - zero) * pre.y_increment - volts) > precision * abs(pre.y_increment)):
        raise BadFile("%s: %s's volts do not follow from its preamble" % (path, channel))
    return codes.astype(np.uint8)


def _settings(meta: dict) -> dict:
    return {k: v for k, v in meta.items() if k != "records"}


def _npz(path: str):
    import numpy as np
    with np.load(path, allow_pickle=False) as f:
        meta = json.loads(str(f["metadata"]))
        records = []
        for i, r in enumerate(meta["records"]):
            data = {c: f[c + "_codes"][i] if c + "_codes" in f else _volts_only(
                        path, f[c][i], c, text) for c, text in r["preambles"].items()}
            records.append(Record(r["record"], _when(r["time"]), r["trigger_sweep"],
                                  r["trigger_state"], _frame(r["sequence"], r["preambles"], data)))
    return _settings(meta), records


def _volts_only(path: str, volts, channel: str, preamble: str) -> np.ndarray:
    """The codes of an .npz that keeps volts (float64, NaN-padded) in place of them."""
    from .waveforms import Preamble
    points = Preamble.parse(preamble, channel + "_preamble").points
    return _codes(path, 1e-6, channel, preamble, volts[:points])


def _h5(path: str):
    try:
        import h5py
    except ImportError:
        raise HalvrenError("%s: reading an .h5 file needs h5py (Debian: python3-h5py)"
                           % path) from None
    with h5py.File(path, "r") as f:
        settings = json.loads(f.attrs["metadata"])
        channels = settings["channels"]
        # one record at a time: a long series is read whole only as Frames
        columns = {name: f[name][()] for name in f if not name.endswith("_codes")}
        text = {name: [x.decode() if isinstance(x, bytes) else x for x in columns[name]]
                for name in ["record_time", "trigger_sweep", "trigger_state"]
                + [c + "_preamble" for c in channels]}
        records = []
        for i in range(len(columns["record"])):
            preambles = {c: text[c + "_preamble"][i] for c in channels}
            data = {c: f[c + "_codes"][i] for c in channels}
            records.append(Record(int(columns["record"][i]), _when(text["record_time"][i]),
                                  text["trigger_sweep"][i], text["trigger_state"][i] or None,
                                  _frame(int(columns["sequence"][i]), preambles, data)))
    return settings, records


def _record_of(path: str, meta: dict, volts: dict, precision: float) -> Record:
    """The one record of a .csv or .sr, from its settings and its volts by column name."""
    import numpy as np
    (r,) = meta["records"]
    data = {}
    for c, preamble in r["preambles"].items():
        if c + "_V" in volts:
            v = volts[c + "_V"]
        else:
            v = np.column_stack([volts[c + "_min_V"], volts[c + "_max_V"]])
        data[c] = _codes(path, precision, c, preamble, v)
    return Record(r["record"], _when(r["time"]), r.get("trigger_sweep", meta["trigger_sweep"]),
                  r["trigger_state"], _frame(r["sequence"], r["preambles"], data))


# The settings of a CSV's comment lines whose text is not to be read as a number or a constant.
_CSV_TEXT = {"program", "version", "instrument", "mode", "trigger_source", "trigger_slope",
             "trigger_sweep", "trigger_state_before", "data", "points_mode", "capture_time",
             "decimation", "units", "measure_levels", "sr_time_axis", "time"}


def _csv_value(key: str, text: str):
    if key == "channels":
        return text.split(", ")
    if text == "null" or key not in _CSV_TEXT and not key.endswith("_preamble"):
        try:
            return json.loads(text)
        except ValueError:
            pass
    return text


def _csv(path: str):
    import numpy as np
    with open(path, encoding="utf-8") as f:
        text = f.read()
    meta: dict = {}
    lines = text.splitlines()
    at = 0
    while at < len(lines) and lines[at].startswith("# "):
        key, _, value = lines[at][2:].partition(": ")
        meta[key] = _csv_value(key, value)
        at += 1
    header = lines[at].split(",")
    record = {"record": meta.pop("record"), "time": meta.pop("time"),
              "sequence": meta.pop("sequence"), "trigger_state": meta.pop("trigger_state"),
              "preambles": {c: meta.pop(c + "_preamble") for c in meta["channels"]}}
    meta["records"] = [record]
    table = np.loadtxt(io.StringIO("\n".join(lines[at + 1:])), delimiter=",", ndmin=2)
    volts = {name: table[:, i] for i, name in enumerate(header)}
    return _settings(meta), [_record_of(path, meta, volts, _PRECISION[".csv"])]


def _sr(path: str):
    from . import sigrok
    with open(path, "rb") as f:
        data = f.read()
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        meta = json.loads(z.read(SR_SETTINGS))
    try:
        volts = {name + "_V": v for name, v in sigrok.channels(data).items()}
    except HalvrenError as e:
        raise BadFile("%s: %s" % (path, e)) from e
    return _settings(meta), [_record_of(path, meta, volts, _PRECISION[".sr"])]
