"""The files of halvren-capture: where they go (checked before the transfer), what they hold (the
data and the settings it was taken with), and how they are written.

Every file but an .h5 is made in memory first and then written under a short temporary name
beside its target and renamed onto it, so a failed or interrupted write leaves the old file or
none, never a part; through a symlink the link stays and its target is replaced. An .h5 series
grows in place, one complete record at a time (Stream). SIGINT and SIGTERM wait until the
rename, or the record's append, is done.
"""

from __future__ import annotations

import contextlib
import errno
import io
import json
import os
import re
import tempfile

import numpy as np

from .. import sigrok
from ..errors import HalvrenError
from .common import read_only, signals_held, stdout_fd, write_all

FORMATS = (".csv", ".npz", ".h5", ".sr", ".png")
# Short and fixed, so a target name up to the file system's limit still has a temporary beside it.
TEMPORARY_PREFIX = ".hcap-"
UNITS = "time_s: s; CHANn_V, CHANn_min_V, CHANn_max_V: V"


class UsageError(Exception):
    """An --output that cannot work whatever the bridge says: an option error."""


def version() -> str:
    from .. import __version__
    return __version__


def write_stdout(data: bytes) -> None:
    """Unbuffered, so that a failure is reported once here and not again at exit."""
    try:
        write_all(1, data)
    except OSError as e:
        raise OSError(e.errno, e.strerror, "standard output") from None


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _refuse_read_only(real: str, st: os.stat_result, path: str) -> None:
    # root may write anything: a file without write bits is read-only all the same
    if not os.access(real, os.W_OK) or read_only(st):
        raise PermissionError(errno.EACCES, "read-only file", path)


def check_target(path: str) -> None:
    """Fails, naming path, when it could not be written: a directory that does not exist or
    refuses new files, a name too long, an existing directory or read-only file there."""
    real = os.path.realpath(path)
    directory = os.path.dirname(real)
    try:
        st = os.stat(real)
    except FileNotFoundError:
        st = None
    except OSError as e:
        raise OSError(e.errno, e.strerror, path) from None
    if st is not None:
        if os.path.isdir(real):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        _refuse_read_only(real, st, path)
    try:
        limit = os.pathconf(directory, "PC_NAME_MAX")
    except OSError as e:
        raise OSError(e.errno, e.strerror, path) from None
    if len(os.fsencode(os.path.basename(real))) > limit:
        raise OSError(errno.ENAMETOOLONG, os.strerror(errno.ENAMETOOLONG), path)
    try:
        fd, probe = tempfile.mkstemp(dir=directory, prefix=TEMPORARY_PREFIX)
    except OSError as e:
        raise OSError(e.errno, e.strerror, path) from None
    os.close(fd)
    os.unlink(probe)


def write_whole(path: str, data: bytes) -> None:
    real = os.path.realpath(path)
    with signals_held():
        try:
            st = os.stat(real)
        except FileNotFoundError:
            mode = 0o666 & ~_umask()  # as open() would have made it, not mkstemp's 0600
        except OSError as e:
            raise OSError(e.errno, e.strerror, path) from None
        else:
            _refuse_read_only(real, st, path)  # a rename would replace it all the same
            mode = st.st_mode & 0o7777
        try:
            fd, temporary = tempfile.mkstemp(dir=os.path.dirname(real), prefix=TEMPORARY_PREFIX)
        except OSError as e:
            raise OSError(e.errno, e.strerror, path) from None
        try:
            try:
                write_all(fd, data)
                os.fchmod(fd, mode)
                os.fsync(fd)
            finally:
                os.close(fd)
            os.replace(temporary, real)
        except OSError as e:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
            raise OSError(e.errno, e.strerror, path) from None


class Target:
    """Where the records go: standard output (CSV of one record), one file, or one numbered file
    per record (split)."""

    def __init__(self, output: str, split: bool, series: bool, to_stdout: bool = True,
                 count: int | None = None):
        self.output = output
        self.split = split
        self.count = count  # records of a split series; None: as many as come
        self.stdout = output == "-" and to_stdout
        self.none = output == "-" and not to_stdout  # measurements only
        self.ext = ".csv" if output == "-" else os.path.splitext(output)[1].lower()
        if self.ext not in FORMATS:
            raise UsageError("--output: the extension must be one of %s" % ", ".join(FORMATS))
        if split and output == "-":
            raise UsageError("--split needs --output NAME.EXT")
        if split and self.ext == ".h5":
            raise UsageError("--split: an .h5 series is one file, written record by record")
        if series and not split and not self.none and (self.stdout
                                                       or self.ext not in (".npz", ".h5")):
            raise UsageError("a series of records goes into one .npz or .h5, or one file per "
                             "record with --split")
        # an .h5 grows on disk record by record; every other file is written whole
        self.stream = Stream(output) if self.ext == ".h5" else None

    def name(self, number: int) -> str:
        if not self.split:
            return self.output
        stem, ext = os.path.splitext(self.output)
        return "%s-%04d%s" % (stem, number, ext)

    def check(self) -> None:
        """Every file the records may go to: an existing numbered file of a split series that
        could not be replaced fails here, before the first record; write_whole checks again."""
        if self.stdout:
            stdout_fd()
            return
        if self.stream is not None:
            _h5py()
        if self.split:
            check_target(self.name(1))
            if self.count is not None:
                check_target(self.name(self.count))  # the longest name
            for path in self._numbered():
                check_target(path)
        elif not self.none:
            check_target(self.output)

    def _numbered(self) -> list:
        """The existing files of the split series' names (up to count)."""
        stem, ext = os.path.splitext(self.output)
        directory, head = os.path.split(stem + "-")
        try:
            entries = os.listdir(directory or ".")
        except OSError:
            return []  # check_target has named the directory's fault
        found = []
        for entry in entries:
            number = entry[len(head):len(entry) - len(ext)]
            if (entry.startswith(head) and entry.endswith(ext) and number.isdigit()
                    and number.isascii() and "%04d" % int(number) == number and int(number) > 0
                    and (self.count is None or int(number) <= self.count)):
                found.append(os.path.join(directory, entry))
        return sorted(found)

    def write_series(self, info: dict, records: list) -> None:
        if self.stream is not None:
            self.stream.close()
            return
        if not records or self.none:
            return
        data = encode(self.ext, info, records)
        if self.stdout:
            write_stdout(data)
        else:
            write_whole(self.output, data)

    def summary(self, records: list, count: int) -> str | None:
        """records: every one, or (split) the first and the last of `count`."""
        if self.stdout or self.none or not records:
            return None
        first = records[0]
        channels = ", ".join(first.frame.channels)
        points = next(iter(first.frame.channels.values())).preamble.points
        if count == 1:
            return "wrote %s: acquisition %d, %s, %d points" % (
                self.name(first.number), first.frame.sequence, channels, points)
        where = ("%s to %s" % (self.name(first.number), self.name(records[-1].number))
                 if self.split else self.output)
        return "wrote %s: %d records, %s, %d points each" % (where, count, channels, points)


def decimation(info: dict, x_increment: float) -> str:
    if not info.get("points_requested"):
        return "none: every sample"
    interval = info.get("sample_interval_s")
    if not interval:
        return "at most %d points, every stride-th sample (may alias)" % info["points_requested"]
    stride = max(1, round(x_increment / interval))
    if stride == 1:
        return "none: every sample"
    if info.get("points_mode") == "peak":
        return ("minimum and maximum of every %d samples of the record (peak): no excursion is "
                "lost" % stride)
    return ("1 sample in %d of the record kept: signals above %.6g Hz alias"
            % (stride, 0.5 / x_increment))


def metadata(info: dict, records: list) -> dict:
    """The settings and, per record, its time, acquisition number, trigger state and
    preambles, as one JSON-ready dictionary."""
    first = next(iter(records[0].frame.channels.values())).preamble
    out = dict(info)
    if not info.get("points_requested"):
        out.setdefault("sample_interval_s", first.x_increment)  # undecimated: the points' own
    out["trigger_sweep"] = records[0].trigger_sweep  # --single set it after the settings were read
    out.update({
        "capture_time": records[0].time.isoformat(timespec="milliseconds"),
        "channels": list(records[0].frame.channels),
        "points": first.points,
        "x_increment_s": first.x_increment,
        "decimation": decimation(info, first.x_increment),
        "units": UNITS,
        "records": [{
            "record": r.number,
            "time": r.time.isoformat(timespec="milliseconds"),
            "sequence": r.frame.sequence,
            "trigger_sweep": r.trigger_sweep,
            "trigger_state": r.trigger_state,
            "preambles": {c: w.preamble.text for c, w in r.frame.channels.items()},
        } for r in records],
    })
    return out


def encode(ext: str, info: dict, records: list) -> bytes:
    """A whole file of the records (every format but .h5, which Stream writes)."""
    return {".csv": csv_bytes, ".npz": npz_bytes, ".sr": sr_bytes, ".png": png_bytes}[ext](
        metadata(info, records), records)


def _comment_lines(meta: dict) -> list:
    def text(v) -> str:
        if isinstance(v, list):
            return ", ".join(v)
        return json.dumps(v) if isinstance(v, (bool, type(None))) else str(v)

    lines = ["%s: %s" % (k, text(v)) for k, v in meta.items() if k != "records"]
    (r,) = meta["records"]
    lines += ["record: %d" % r["record"], "time: %s" % r["time"],
              "sequence: %d" % r["sequence"], "trigger_state: %s" % text(r["trigger_state"])]
    lines += ["%s_preamble: %s" % (c, text) for c, text in r["preambles"].items()]
    return lines


def columns(w) -> dict:
    """A channel's volts by column name: one column, or a minimum and a maximum (peak)."""
    if w.preamble.peak:
        return {w.channel + "_min_V": w.volts[:, 0], w.channel + "_max_V": w.volts[:, 1]}
    return {w.channel + "_V": w.volts}


def csv_bytes(meta: dict, records: list) -> bytes:
    (record,) = records
    channels = list(record.frame.channels.values())
    named = {k: v for w in channels for k, v in columns(w).items()}
    header = ["time_s"] + list(named)
    table = np.column_stack([channels[0].time] + list(named.values()))
    out = io.StringIO()
    np.savetxt(out, table, fmt="%.12g", delimiter=",", comments="",
               header="\n".join("# " + h for h in _comment_lines(meta)) + "\n" + ",".join(header))
    return out.getvalue().encode()


def row(record) -> dict:
    """One record's arrays by name, as the .npz stacks them and the .h5 appends them: each
    channel's codes, preamble text, volts per code (gain) and code of 0 V (zero), and the time
    axis of the first channel (x_origin + k * x_increment for point k)."""
    channels = list(record.frame.channels.values())
    first = channels[0].preamble
    out = {
        "record": record.number,
        "sequence": record.frame.sequence,
        "record_time": record.time.isoformat(timespec="milliseconds"),
        "trigger_sweep": record.trigger_sweep,
        "trigger_state": record.trigger_state or "",
        "points": first.points,
        "x_origin": first.x_origin,
        "x_increment": first.x_increment,
    }
    for w in channels:
        out.update({w.channel + "_codes": w.codes, w.channel + "_preamble": w.preamble.text,
                    w.channel + "_gain": w.preamble.y_increment,
                    w.channel + "_zero": w.preamble.y_origin + w.preamble.y_reference})
    return out


def _same_channels(meta: dict, record) -> None:
    if list(record.frame.channels) != meta["channels"]:
        raise HalvrenError("record %d holds %s, the series %s" % (
            record.number, ", ".join(record.frame.channels), ", ".join(meta["channels"])))


def npz_bytes(meta: dict, records: list) -> bytes:
    for r in records:
        _same_channels(meta, r)
    rows = [row(r) for r in records]
    arrays = {"metadata": np.array(json.dumps(meta))}
    for name in rows[0]:
        values = [x[name] for x in rows]
        if not name.endswith("_codes"):
            arrays[name] = np.array(values)
            continue
        # records of fewer points than the longest are padded with code 0 (see "points")
        codes = np.zeros((len(values), max(v.shape[0] for v in values)) + values[0].shape[1:],
                         dtype=np.uint8)
        for i, v in enumerate(values):
            codes[i, :v.shape[0]] = v
        arrays[name] = codes
    out = io.BytesIO()
    np.savez_compressed(out, **arrays)
    return out.getvalue()


def _h5py():
    try:
        import h5py
    except ImportError:
        raise HalvrenError("an .h5 file needs h5py (Debian: python3-h5py)") from None
    return h5py


def _h5_error(e: Exception, path: str) -> OSError:
    """HDF5's failure as the OSError of the system call under it, naming path."""
    found = re.search(r"errno = (\d+)", str(e))
    code = int(found.group(1)) if found else getattr(e, "errno", None) or errno.EIO
    return OSError(code, os.strerror(code), path)


class Stream:
    """An .h5 series, written one record at a time: each record is appended to chunked,
    compressed datasets (one chunk per record of codes) and flushed, so the file on disk holds
    every complete record and nothing but the current one is held here. The settings are the
    file's attributes, and as JSON in its "metadata" attribute.

    HDF5 cannot be trusted to leave a readable file when a write fails halfway, so the file's
    space is reserved (posix_fallocate) ahead of each record and its metadata: a full disk or a
    file-size limit then fails the reservation, before anything of the record is written."""

    # beyond the record itself: the chunk index, heaps and object headers a flush may write
    MARGIN = 1 << 18
    # records per chunk of the datasets of one value per record: the space of a file of one
    # record, against one index entry per so many records
    SMALL_CHUNK = 64

    def __init__(self, path: str):
        self.path = path
        self.count = 0  # complete records
        self.file = None
        self.fd = -1  # the same file, for the reservation
        self.created = False
        self.meta: dict = {}
        self.reserved = 0

    def append(self, info: dict, record) -> None:
        h5py = _h5py()
        if self.file is None:
            self._create(h5py, metadata(info, [record]), record)
        _same_channels(self.meta, record)
        values = row(record)
        need = sum(np.asarray(v).nbytes + 64 for v in values.values())
        try:
            end = self.file.id.get_filesize() + need + self.MARGIN
            if end > self.reserved:
                os.posix_fallocate(self.fd, 0, end + self.MARGIN)
                self.reserved = end + self.MARGIN
            for name, value in values.items():
                d = self.file[name]
                if name.endswith("_codes") and value.shape[0] > d.shape[1]:
                    d.resize(value.shape[0], axis=1)
                d.resize(self.count + 1, axis=0)
                if name.endswith("_codes"):
                    d[self.count, :value.shape[0]] = value
                else:
                    d[self.count] = value
            self.file.flush()
        except (OSError, RuntimeError, ValueError) as e:
            raise _h5_error(e, self.path) from None
        self.count += 1

    def _create(self, h5py, meta: dict, first) -> None:
        real = os.path.realpath(self.path)
        try:
            self.file = h5py.File(real, "w")
            self.created = True
            self.fd = os.open(real, os.O_WRONLY | os.O_CLOEXEC)
            settings = {k: v for k, v in meta.items() if k != "records"}
            self.meta = settings
            self.file.attrs["metadata"] = json.dumps(settings)
            for k, v in settings.items():
                if v is not None:  # HDF5 has no null: the JSON keeps it
                    self.file.attrs[k] = v
            text = h5py.string_dtype()
            kinds = {"record": np.int64, "sequence": np.int64, "record_time": text,
                     "trigger_sweep": text, "trigger_state": text, "points": np.int64,
                     "x_origin": np.float64, "x_increment": np.float64}
            for c in settings["channels"]:
                kinds.update({c + "_preamble": text, c + "_gain": np.float64,
                              c + "_zero": np.float64})
            for name, kind in kinds.items():
                # uncompressed: a chunk of fixed size is rewritten in place as it fills
                self.file.create_dataset(name, (0,), kind, maxshape=(None,),
                                         chunks=(self.SMALL_CHUNK,))
            for c, w in first.frame.channels.items():
                shape = w.codes.shape  # (points,), or (points, 2) of a peak record
                self.file.create_dataset(c + "_codes", (0,) + shape, np.uint8,
                                         maxshape=(None,) * 2 + shape[1:], chunks=(1,) + shape,
                                         compression="gzip", compression_opts=4)
        except (OSError, RuntimeError, ValueError) as e:
            raise _h5_error(e, self.path) from None

    def close(self) -> None:
        """Ends the file with its complete records; its space reserved beyond them is given
        back."""
        if self.file is None:
            return
        try:
            for name in self.file:
                if self.file[name].shape[0] > self.count:  # a record that failed halfway
                    self.file[name].resize(self.count, axis=0)
            self.file.flush()
            end = self.file.id.get_filesize()
            self.file.close()
            os.ftruncate(self.fd, end)
        except (OSError, RuntimeError, ValueError) as e:
            raise _h5_error(e, self.path) from None
        finally:
            self.file = None
            if self.fd != -1:
                os.close(self.fd)
                self.fd = -1

    def abandon(self) -> None:
        """No record was complete: no file either."""
        try:
            self.close()
        except OSError:
            pass
        if self.created:
            with contextlib.suppress(OSError):
                os.unlink(os.path.realpath(self.path))


def sr_bytes(meta: dict, records: list) -> bytes:
    (record,) = records
    meta = dict(meta, sr_samplerate_Hz=sigrok.samplerate(meta["x_increment_s"]),
                sr_time_axis=sigrok.rate_warning(meta["x_increment_s"]) or "exact to 0.1 %")
    return sigrok.session(meta["x_increment_s"],
                          {k[:-2]: v for w in record.frame.channels.values()
                           for k, v in columns(w).items()},
                          {"halvren-capture.json": json.dumps(meta, indent=1) + "\n"})


def caption(meta: dict) -> str:
    (r,) = meta["records"]
    return "\n".join([
        "%s  |  mode %s, %s of %s  |  %s %s" % (
            meta["instrument"], meta["mode"], meta["data"], ", ".join(meta["channels"]),
            meta["program"], meta["version"]),
        "%g s/div, sample interval %.6g s, %d points; decimation: %s" % (
            meta["timebase_s_per_div"], meta["sample_interval_s"], meta["points"],
            meta["decimation"]),
        "trigger %s %s %g V at %d %%, sweep %s, state %s" % (
            meta["trigger_source"], meta["trigger_slope"], meta["trigger_level_V"],
            meta["trigger_position_pct"], meta["trigger_sweep"],
            r["trigger_state"] or "not asked")])


def png_bytes(meta: dict, records: list) -> bytes:
    from .. import plot
    (record,) = records
    fig, ax = plot.figure(headless=True)
    p = plot.FramePlot(ax, meta["trigger_level_V"], meta["trigger_source"])
    p.update(record.frame)
    for name, w in record.frame.channels.items():
        if w.preamble.peak:  # a band from minimum to maximum reads better than their zigzag
            # each pair covers its point's samples, from the point's time to the next point's
            ms = np.append(w.time, w.time[-1] + w.preamble.x_increment) * 1e3
            low, high = (np.append(w.volts[:, i], w.volts[-1, i]) for i in (0, 1))
            ax.fill_between(ms, low, high, step="post", color=plot.COLOURS.get(name),
                            alpha=0.35, linewidth=0)
            p.lines[name].set_alpha(0.4)
    p.legend()
    r = meta["records"][0]
    p.title.set_text("Halvren acquisition %d, %s" % (r["sequence"], r["time"]))
    fig.tight_layout(rect=(0, 0.1, 1, 1))
    fig.text(0.01, 0.01, caption(meta), fontsize="x-small", family="monospace", va="bottom")
    out = io.BytesIO()
    # The caption's settings again as text chunks, for programs rather than eyes.
    fig.savefig(out, format="png", metadata={
        "Title": p.title.get_text(), "Description": json.dumps(meta),
        "Software": "%s %s" % (meta["program"], meta["version"])})
    import matplotlib.pyplot as plt
    plt.close(fig)
    return out.getvalue()
