"""halvren-log: reads one meter function, or one measurement of an oscilloscope channel, every N
seconds, for a count, a duration or until Ctrl-C, to CSV.

Each row is one reading: an ISO 8601 time stamp in UTC (from the bridge for meter readings, from
this computer for measurements), the function or CHANn:measurement, the value (empty when there
is none) with the digits the meter's reading carries, its unit, the status code (0 valid, 1 no
reading, 6 overload), an overload column, the error of a reading that failed or why a
measurement is missing, the acquisition number of a measurement, and whether a meter reading
repeats the previous row's record. Rise and fall times between other reference levels than
10 %-90 % (--levels) carry them in their name: CHAN1:rise_time(20%,80%). A measurement is logged
once per acquisition: the one a stopped scope holds makes one row. Rows are written whole, one
at a time; a write that fails (a full disk) leaves only whole rows. Ctrl-C (or SIGTERM) ends the
log at once, between rows or by giving up the reading in progress, so the file is always
complete. A file of --output has its settings, as read back from the meter, beside it in a file
of its name with .json added. --metrics serves the latest reading of each quantity to a monitoring system.
"""

from __future__ import annotations

import csv
import datetime
import decimal
import errno
import io
import json
import math
import os
import stat
import struct
import sys
import time
from typing import Callable

import numpy as np

from .. import __version__, dmm, errors, measure, metrics
from ..meter import MODES, SETTINGS, channel_name
from . import common, launch, statistics

PROG = "halvren-log"
COLUMNS = ["time", "function", "value", "unit", "status", "overload", "error", "acquisition",
           "repeat"]
STATS_COLUMNS = list(statistics.FIELDS)  # after COLUMNS, with --stats
_KELVIN_ZERO = decimal.Decimal("273.15")  # what the bridge subtracts from the meter's kelvin
_FLOAT32_MAX = 3.4028234663852886e38


def _csv(fields) -> str:
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerow(fields)
    return out.getvalue()


def _now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


def _float32_text(x: float) -> str:
    """The shortest decimal text that reads back as the single-precision value nearest x."""
    if not abs(x) <= _FLOAT32_MAX:
        return repr(x)  # not a single-precision value at all: as it came
    bits = struct.pack("<f", x)
    nearest = struct.unpack("<f", bits)[0]
    for digits in range(1, 10):  # 9 significant digits tell every float32 apart
        text = "%.*g" % (digits, nearest)
        if struct.pack("<f", float(text)) == bits:
            return text
    return repr(x)


def reading_text(result: dmm.MeterResult) -> str:
    """The value of a result line with the precision the meter's single-precision reading
    carries (the bridge writes it widened to double: 1.2339999675750732 is 1.234). A temperature
    in Celsius is the meter's kelvin less 273.15, worked out in decimal so that 296.15 K reads
    23.0, not 22.999993896484398."""
    if math.isnan(result.value):
        return ""
    if result.function_code == dmm.TEMPERATURE_CODE and not result.flag_bit1:
        kelvin = _float32_text(result.value + float(_KELVIN_ZERO))
        return repr(float(decimal.Decimal(kelvin) - _KELVIN_ZERO))
    return repr(float(_float32_text(result.value)))


def _record(result: dmm.MeterResult) -> tuple:
    """What the meter sent for a result line: the same again means no new reading shown."""
    return (result.function_code, reading_text(result), result.status, result.flag_bit0,
            result.flag_bit1)


def row(result: dmm.MeterResult, repeat: bool = False) -> list:
    return [result.time.isoformat(timespec="milliseconds"), result.function.name,
            reading_text(result), result.unit, result.status, int(result.overload), "", "",
            int(repeat)]


def measurement_row(channel: str, m: measure.Measurement, acquisition: int | None,
                    levels: measure.Levels = measure.DEFAULT_LEVELS) -> list:
    name = m.name
    if name in TRANSITIONS and levels != measure.DEFAULT_LEVELS:
        name += "(%s)" % levels.text  # CHAN1:rise_time(20%,80%): not the default's result
    return [_now(), "%s:%s" % (channel, name), "" if m.value is None else repr(m.value),
            m.unit, dmm.STATUS_VALID if m.ok else dmm.STATUS_NO_READING, 0, m.reason or "",
            "" if acquisition is None else acquisition, 0]


TRANSITIONS = ("rise_time", "fall_time")


def error_row(what: str, unit: str, e: errors.HalvrenError) -> list:
    return [_now(), what, "", unit, "", "", str(e), "", ""]


def _value(fields: list) -> float | None:
    """The value a row counts in the statistics: a valid reading or measurement only."""
    return float(fields[2]) if fields[2] != "" and fields[4] == dmm.STATUS_VALID else None


class Tally:
    """The running statistics of each function or measurement logged, in the order first seen."""

    def __init__(self):
        self.stats: dict[tuple[str, str], statistics.Running] = {}

    def add(self, fields: list) -> list:
        """The row's statistics fields, with its value counted (none for a failed reading)."""
        if fields[4] == "":  # a reading that failed: no value, not even a missing one
            return [""] * len(STATS_COLUMNS)
        s = self.stats.setdefault((fields[1], fields[3]), statistics.Running())
        s.add(_value(fields))
        if not s.count:
            return [0, "", "", "", ""]
        return [s.count] + [repr(x) for x in (s.mean, s.minimum, s.maximum, s.std)]

    def summary(self) -> str:
        return statistics.table([(what, unit, s) for (what, unit), s in self.stats.items()])


class Output:
    """The CSV destination, written a whole row at a time: a write that fails midway is cut back
    to the last whole row (where the file can be cut) and reported with the file's name."""

    def __init__(self, path: str):
        self.path = path
        self.name = "standard output" if path == "-" else path
        self.owned = path != "-"
        self.fd = self._stdout() if path == "-" else self._open(path)
        info = os.fstat(self.fd)
        self.cuttable = stat.S_ISREG(info.st_mode)
        self.end = os.lseek(self.fd, 0, os.SEEK_CUR) if self.cuttable else 0

    @staticmethod
    def _stdout() -> int:
        try:
            return common.stdout_fd()
        except OSError as e:
            raise errors.HalvrenError("standard output is closed") from e

    @staticmethod
    def _open(path: str) -> int:
        try:
            info = os.stat(path)  # through a symlink: the file it names is written
        except FileNotFoundError:
            info = None
        except OSError as e:
            raise errors.HalvrenError("%s: %s" % (path, e.strerror)) from e
        if info is not None and stat.S_ISREG(info.st_mode) and common.read_only(info):
            raise errors.HalvrenError("%s: the file is read-only" % path)
        try:
            return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
        except OSError as e:
            raise errors.HalvrenError("%s: %s" % (path, e.strerror)) from e

    def write(self, text: str) -> None:
        data = text.encode("utf-8")
        at = os.lseek(self.fd, 0, os.SEEK_CUR) if self.cuttable else 0
        try:
            common.write_all(self.fd, data)
        except OSError as e:
            if self.cuttable and os.lseek(self.fd, 0, os.SEEK_CUR) != at:  # a part went out
                try:
                    os.ftruncate(self.fd, self.end)
                    os.lseek(self.fd, self.end, os.SEEK_SET)
                except OSError:
                    pass
            if e.errno == errno.EPIPE and not self.owned:
                raise
            raise errors.HalvrenError("%s: %s (every row before it is whole)"
                                      % (self.name, e.strerror)) from e
        self.end += len(data)

    def close(self) -> None:
        if self.owned:
            try:
                os.close(self.fd)
            except OSError as e:
                raise errors.HalvrenError("%s: %s" % (self.name, e.strerror)) from e


def arguments(argv=None):
    p = common.parser(PROG, __doc__.split("\n\n")[0], "ample for a reading and a function change")
    what = p.add_mutually_exclusive_group()
    what.add_argument("--function", default="voltage-dc", metavar="NAME",
                      help="one of %s, or its SCPI path (%s), in any case (default %%(default)s)"
                           % (", ".join(dmm.METER_FUNCTIONS),
                              ", ".join(f.path for f in dmm.METER_FUNCTIONS.values())))
    what.add_argument("--measure", metavar="NAMES",
                      help="instead of a meter function: measurements of --source's preview, "
                           "one row each per acquisition (oscilloscope mode): all, or a "
                           "comma-separated list of " + ", ".join(measure.NAMES))
    p.add_argument("--source", default="CHAN1", metavar="CHANNEL",
                   help="the channel for --measure: 1, 2, CHAN1 or CHAN2 (default CHAN1)")
    common.add_levels(p)
    p.add_argument("--interval", type=common.seconds, default=1.0, metavar="S",
                   help="seconds between readings; 0 reads as fast as the meter answers "
                        "(default 1)")
    how_long = p.add_mutually_exclusive_group()
    common.add_how_long(how_long, "stop after N readings, at least 1 (with neither --count nor "
                                  "--duration: until Ctrl-C)",
                        "stop after S seconds")
    p.add_argument("--output", default="-", metavar="FILE.csv",
                   help="the CSV file, written through a symlink; a read-only file is refused "
                        "(default: stdout); the settings read back from the meter go beside it "
                        "in FILE.csv.json")
    p.add_argument("--stats", action="store_true",
                   help="add the running count, mean, minimum, maximum and standard deviation "
                        "(population) of each function or measurement to its rows, and a table "
                        "of them on stderr at the end (also on Ctrl-C)")
    p.add_argument("--metrics", type=metrics.listen_address, metavar="HOST:PORT",
                   help="serve the latest reading of each quantity as OpenMetrics gauges at "
                        "http://HOST:PORT/metrics while logging, for Prometheus to scrape; "
                        "PORT alone listens on loopback (127.0.0.1), 0.0.0.0:PORT on every "
                        "interface; needs python3-prometheus-client")
    p.add_argument("--stop-on-error", action="store_true",
                   help="end the log (status 1) at a reading that fails; by default such a row "
                        "records the error and the log goes on")
    common.add_settings(p, common.SCOPE_SETTINGS)
    args = p.parse_args(argv)
    args.settings = common.wanted_settings(args)
    if args.settings and args.measure is None:
        p.error("%s sets the oscilloscope: it needs --measure"
                % SETTINGS[next(iter(args.settings))].option.flag)
    try:
        args.meter_function = dmm.function(args.function)
        args.channel = channel_name(args.source)
    except errors.HalvrenError as e:
        p.error(str(e))
    if args.measure is not None:
        try:
            args.measure = measure.parse_names(args.measure)
        except ValueError as e:
            p.error("--measure: %s" % e)
    elif args.levels is not None:
        p.error("--levels is for --measure")
    return args


def run(args) -> int:
    stop = common.StopFlag()
    launch.deliver()  # one that came while the program was loading ends the log all the same
    if stop:
        return 0
    changes = common.Changes(args, keep=not args.restore)
    tally = Tally() if args.stats else None
    exporter = None
    if args.metrics is not None:
        exporter = metrics.Exporter(*args.metrics)  # a bad address fails before the meter is asked
        common.fail(PROG, "metrics at " + exporter.url)  # a notice, in the form of the failures
    m = None
    try:
        try:
            try:
                with common.open_meter(args) as m:
                    reader = _prepare(m, args, changes)
                    info = settings(m, args)
                    out = Output(args.output)
                    try:
                        sidecar = Sidecar(args.output, info) if out.owned else None
                        if exporter is not None:
                            exporter.meter(info["instrument"])
                        return _log(m, reader, args, out, stop, tally, exporter, sidecar)
                    finally:
                        out.close()
                        changes.restore(m)
            except KeyboardInterrupt:
                return 0  # the reading in progress was given up; every row written is whole
        finally:
            try:
                changes.restore(m)  # when a failure or Ctrl-C came first: on a connection of its own
            finally:
                if tally is not None and tally.stats:
                    sys.stderr.write(tally.summary())
                    sys.stderr.flush()
    except errors.HalvrenError as e:
        if exporter is None or not exporter.started or stop:
            raise  # a failure to start is the user's to see at once
        # The monitoring system is told, not left with the last values: up 0, no values, until
        # the program is stopped.
        exporter.gone()
        common.fail(PROG, "%s (metrics served until Ctrl-C or SIGTERM)" % e)
        while not stop.wait(3600):
            pass
        return 1
    finally:
        if exporter is not None:
            exporter.close()


def settings(m, args) -> dict:
    """The log's settings as the meter reads them back once they are made. A meter function is
    read back by a reading, which counts as one of the log's: the first reading gives it
    (Sidecar)."""
    info = {"program": PROG, "version": __version__, "instrument": str(m.identity())}
    if args.measure is None:
        info.update({"mode": "dmm", "function": None})  # CONF switches to the multimeter
    else:
        levels = args.levels or measure.DEFAULT_LEVELS
        info.update({
            "mode": m.mode,
            "source": args.channel,
            "measurements": list(args.measure),
            "measure_levels": levels.text,
            **common.scope_settings(m),
        })
    info.update({"interval_s": args.interval, "start_time": _now(),
                 "columns": COLUMNS + (STATS_COLUMNS if args.stats else [])})
    return info


class Sidecar:
    """FILE.csv.json beside the CSV, so that the CSV stays rows under its one header line:
    written at the first reading (its function is the meter's read back), or at the end of a
    log that had none. A name too long to take the suffix only loses the settings, with a
    warning: the log itself can be written."""

    def __init__(self, output: str, info: dict):
        self.path = output + ".json"
        self.info = info
        self.pending = True

    def rows(self, rows: list[list]) -> None:
        if self.pending and rows[0][4] != "":  # a reading, not one that failed
            if "function" in self.info:
                self.info["function"] = rows[0][1]
            self.write()

    def write(self) -> None:
        from .capture_files import write_whole  # whole or not at all; a read-only file refused
        self.pending = False
        data = (json.dumps(self.info, indent=1) + "\n").encode()
        try:
            write_whole(self.path, data)
        except OSError as e:
            if e.errno != errno.ENAMETOOLONG:
                raise
            common.fail(PROG, "%s: %s: the settings are not recorded" % (self.path, e.strerror))


Reader = tuple[Callable[[], list[list] | None], str, str]


def _prepare(m, args, changes: common.Changes) -> Reader:
    """A function that takes one reading and returns its rows' fields (None: nothing new to
    log), with the row's function and unit for a reading that fails."""
    if args.measure is not None:
        if m.mode != "scope":
            changes.set(m, "mode", MODES["scope"])
        changes.apply(m, args.settings)
        return _measurements(m, args)
    changes.set(m, "function", args.meter_function.path)
    m.wait_done()  # until the meter shows the new function; not done: the rows will say so
    last = [None]

    def one() -> list[list]:
        r = m.result()
        record = _record(r)
        repeat, last[0] = record == last[0], record
        return [row(r, repeat)]
    return one, args.meter_function.name, args.meter_function.unit


def _measurements(m, args) -> Reader:
    """The view record numbers no acquisition, and the preview's number (WAV:SEQ?) counts the
    previews read: a scope that reports STOP shows the same preview again, so a preview equal to
    the last one logged while the scope is stopped is its held acquisition again."""
    last = [None]
    levels = args.levels or measure.DEFAULT_LEVELS

    def one() -> list[list] | None:
        w = m.waveform(args.channel)
        before, last[0] = last[0], w
        if (before is not None and w.preamble == before.preamble
                and np.array_equal(w.codes, before.codes) and m.trigger_state == "STOP"):
            return None
        return [measurement_row(args.channel, x, w.sequence, levels)
                for x in measure.measure_all(w, args.measure, levels=levels)]
    # a failed acquisition fails every measurement of it: one row says so
    first = args.measure[0] if len(args.measure) == 1 else "+".join(args.measure)
    return one, "%s:%s" % (args.channel, first), \
        measure.UNITS[first] if len(args.measure) == 1 else ""


def _log(m, reader, args, out, stop, tally: Tally | None,
         exporter: metrics.Exporter | None = None, sidecar: Sidecar | None = None) -> int:
    one, what, unit = reader
    out.write(",".join(COLUMNS + (STATS_COLUMNS if tally is not None else [])) + "\n")
    written = polls = 0
    shows = args.output != "-" or not sys.stdout.isatty()
    start = time.monotonic()
    end = None if args.duration is None else start + args.duration
    with common.Progress(PROG, lambda: "%d readings" % written, enabled=shows):
        while not stop:
            try:
                rows = one()
            except errors.ScpiError as e:
                # A reply outside the protocol (BadReply) is no reading that failed: it ends the
                # log (status 1), as a reply out of step that closed the connection does.
                if args.stop_on_error or isinstance(e, errors.LinkDown) or m.closed:
                    raise
                rows = [error_row(what, unit, e)]
                if exporter is not None:
                    exporter.failed()
            polls += 1
            if rows is not None:
                if tally is not None:
                    rows = [fields + tally.add(fields) for fields in rows]
                out.write("".join(_csv(fields) for fields in rows))  # an acquisition whole
                written += 1
                if sidecar is not None:
                    sidecar.rows(rows)
                if exporter is not None and rows[0][4] != "":  # a reading, not a failed one
                    exporter.rows(rows)
            if args.count is not None and written >= args.count:
                break
            due = start + polls * args.interval
            if end is not None and (due >= end or time.monotonic() >= end):
                break
            if stop.wait(due - time.monotonic()):
                break
    if sidecar is not None and sidecar.pending:
        sidecar.write()
    return 0


def main(argv=None) -> int:
    args = arguments(argv)
    return common.main(PROG, lambda: run(args))
