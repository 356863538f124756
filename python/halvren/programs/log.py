"""halvren-log: reads one meter function, or one measurement of an oscilloscope channel, every N
seconds, for a count, a duration or until Ctrl-C, to CSV.

Each row is one reading: an ISO 8601 time stamp in UTC (from the bridge for meter readings, from
this computer for measurements), the function or CHANn:measurement, the value (empty when there
is none), its unit, the status code (0 valid, 1 no reading, 6 overload), an overload column and
the error of a reading that failed. Rows are written whole, one at a time; a write that fails
(a full disk) leaves only whole rows. Ctrl-C (or SIGTERM) ends the log at once, between rows or by
giving up the reading in progress, so the file is always complete.
"""

from __future__ import annotations

import csv
import datetime
import errno
import io
import math
import os
import stat
import sys
import time

from .. import dmm, errors, measure
from ..device import channel_name
from . import common

PROG = "halvren-log"
COLUMNS = ["time", "function", "value", "unit", "status", "overload", "error"]


def _csv(fields) -> str:
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerow(fields)
    return out.getvalue()


def _now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


def row(result: dmm.MeterResult) -> str:
    value = "" if math.isnan(result.value) else repr(result.value)
    return _csv([result.time.isoformat(timespec="milliseconds"), result.function.name, value,
                 result.unit, result.status, int(result.overload), ""])


def measurement_row(channel: str, m: measure.Measurement) -> str:
    return _csv([_now(), "%s:%s" % (channel, m.name), "" if m.value is None else repr(m.value),
                 m.unit, dmm.STATUS_VALID if m.ok else dmm.STATUS_NO_READING, 0, m.reason or ""])


def error_row(what: str, unit: str, e: errors.HalvrenError) -> str:
    return _csv([_now(), what, "", unit, "", "", str(e)])


class Output:
    """The CSV destination, written a whole row at a time: a write that fails midway is cut back
    to the last whole row (where the file can be cut) and reported with the file's name."""

    def __init__(self, path: str):
        self.path = path
        self.name = "standard output" if path == "-" else path
        self.owned = path != "-"
        self.fd = common.stdout_fd() if path == "-" else self._open(path)
        info = os.fstat(self.fd)
        self.cuttable = stat.S_ISREG(info.st_mode)
        self.end = os.lseek(self.fd, 0, os.SEEK_CUR) if self.cuttable else 0

    @staticmethod
    def _open(path: str) -> int:
        try:
            info = os.stat(path)  # through a symlink: the file it names is written
        except FileNotFoundError:
            info = None
        except OSError as e:
            raise errors.HalvrenError("%s: %s" % (path, e.strerror)) from e
        if info is not None and stat.S_ISREG(info.st_mode) and not info.st_mode & 0o222:
            # root may write it all the same; a read-only file says "keep"
            raise errors.HalvrenError("%s: the file is read-only" % path)
        try:
            return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
        except OSError as e:
            raise errors.HalvrenError("%s: %s" % (path, e.strerror)) from e

    def write(self, text: str) -> None:
        data = text.encode("utf-8")
        done = 0
        try:
            while done < len(data):
                done += os.write(self.fd, data[done:])
        except OSError as e:
            if done and self.cuttable:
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
    what.add_argument("--measure", metavar="NAME", choices=measure.NAMES,
                      help="instead of a meter function: a measurement of --source's preview, "
                           "one acquisition per row (oscilloscope mode): one of "
                           + ", ".join(measure.NAMES))
    p.add_argument("--source", default="CHAN1", metavar="CHANNEL",
                   help="the channel for --measure: 1, 2, CHAN1 or CHAN2 (default CHAN1)")
    p.add_argument("--interval", type=common.seconds, default=1.0, metavar="S",
                   help="seconds between readings; 0 reads as fast as the meter answers "
                        "(default 1)")
    how_long = p.add_mutually_exclusive_group()
    how_long.add_argument("--count", type=common.count, metavar="N",
                          help="stop after N readings, at least 1 (with neither --count nor "
                               "--duration: until Ctrl-C)")
    how_long.add_argument("--duration", type=common.seconds, metavar="S",
                          help="stop after S seconds")
    p.add_argument("--output", default="-", metavar="FILE.csv",
                   help="the CSV file, written through a symlink; a read-only file is refused "
                        "(default: stdout)")
    p.add_argument("--stop-on-error", action="store_true",
                   help="end the log (status 1) at a reading that fails; by default such a row "
                        "records the error and the log goes on")
    args = p.parse_args(argv)
    try:
        args.meter_function = dmm.function(args.function)
        args.channel = channel_name(args.source)
    except errors.HalvrenError as e:
        p.error(str(e))
    return args


def run(args) -> int:
    stop = common.StopFlag()
    try:
        with common.open_meter(args) as m:
            reader = _prepare(m, args)
            out = Output(args.output)
            try:
                return _log(m, reader, args, out, stop)
            finally:
                out.close()
    except KeyboardInterrupt:
        return 0  # the reading in progress was given up; every row written is whole


def _prepare(m, args):
    """A function that takes one reading and returns its row."""
    if args.measure is not None:
        if m.mode != "scope":
            m.mode = "scope"
        what = "%s:%s" % (args.channel, args.measure)
        unit = measure.UNITS[args.measure]

        def one() -> str:
            w = m.waveform(args.channel)
            return measurement_row(args.channel, measure.measure(w, args.measure))
        return one, what, unit
    m.configure(args.meter_function.name)
    try:
        m.query("*OPC?")  # until the meter shows the new function (up to 5 s)
    except errors.ScpiError as e:
        if e.code != -230:
            raise  # -230: no reading yet; the rows will say so
    return (lambda: row(m.result())), args.meter_function.name, args.meter_function.unit


def _log(m, reader, args, out, stop) -> int:
    one, what, unit = reader
    out.write(",".join(COLUMNS) + "\n")
    written = 0
    shows = args.output != "-" or not sys.stdout.isatty()
    start = time.monotonic()
    end = None if args.duration is None else start + args.duration
    with common.Progress(PROG, lambda: "%d readings" % written, enabled=shows):
        while not stop:
            try:
                text = one()
            except (errors.ScpiError, errors.BadReply) as e:
                # A reply out of step closes the connection: nothing to go on with.
                if args.stop_on_error or isinstance(e, errors.LinkDown) or m.closed:
                    raise
                text = error_row(what, unit, e)
            out.write(text)
            written += 1
            if args.count is not None and written >= args.count:
                break
            due = start + written * args.interval
            if end is not None and (due >= end or time.monotonic() >= end):
                break
            if stop.wait(due - time.monotonic()):
                break
    return 0


def main(argv=None) -> int:
    args = arguments(argv)
    return common.main(PROG, lambda: run(args))
