"""halvren-log: reads one meter function every N seconds, for a count, a duration or until Ctrl-C,
to CSV.

Each row is one detailed meter result: an ISO 8601 time stamp (UTC, from the bridge), the
function, the value (empty when there is none), its unit, the status code (0 valid, 1 no
reading, 6 overload) and an overload column. Rows are written whole and flushed one at a time;
Ctrl-C (or SIGTERM) ends the log after the row in progress, so the file is always complete.
"""

from __future__ import annotations

import csv
import io
import math
import sys
import time

from .. import dmm, errors
from . import common

PROG = "halvren-log"
COLUMNS = ["time", "function", "value", "unit", "status", "overload"]


def row(result: dmm.MeterResult) -> str:
    out = io.StringIO()
    value = "" if math.isnan(result.value) else repr(result.value)
    csv.writer(out, lineterminator="\n").writerow([
        result.time.isoformat(timespec="milliseconds"), result.function.name, value, result.unit,
        result.status, int(result.overload)])
    return out.getvalue()


def arguments(argv=None):
    p = common.parser(PROG, __doc__.split("\n\n")[0], "ample for a reading and a function change")
    p.add_argument("--function", default="voltage-dc", metavar="NAME",
                   help="one of %s, or its SCPI path (%s), in any case (default %%(default)s)"
                        % (", ".join(dmm.METER_FUNCTIONS),
                           ", ".join(f.path for f in dmm.METER_FUNCTIONS.values())))
    p.add_argument("--interval", type=float, default=1.0, metavar="S",
                   help="seconds between readings; 0 reads as fast as the meter answers "
                        "(default 1)")
    how_long = p.add_mutually_exclusive_group()
    how_long.add_argument("--count", type=int, metavar="N", help="stop after N readings (with neither --count nor "
                          "--duration: until Ctrl-C)")
    how_long.add_argument("--duration", type=float, metavar="S", help="stop after S seconds")
    p.add_argument("--output", default="-", metavar="FILE.csv",
                   help="the CSV file (default: stdout)")
    args = p.parse_args(argv)
    if (args.interval < 0 or (args.count is not None and args.count < 1)
            or (args.duration is not None and args.duration < 0)):
        p.error("--interval and --duration must not be negative, --count at least 1")
    try:
        args.meter_function = dmm.function(args.function)
    except errors.HalvrenError as e:
        p.error(str(e))
    return args


def run(args) -> int:
    stop = common.StopFlag()
    with common.open_meter(args) as m:
        m.configure(args.meter_function.name)
        try:
            m.query("*OPC?")  # until the meter shows the new function (up to 5 s)
        except errors.ScpiError as e:
            if e.code != -230:
                raise  # -230: no reading yet; the rows will say so
        out = (sys.stdout if args.output == "-"
               else open(args.output, "w", encoding="utf-8", newline=""))
        try:
            return _log(m, args, out, stop)
        finally:
            if out is not sys.stdout:
                out.close()


def _log(m, args, out, stop) -> int:
    out.write(",".join(COLUMNS) + "\n")
    out.flush()
    written = 0
    shows = args.output != "-" or not sys.stdout.isatty()
    start = time.monotonic()
    end = None if args.duration is None else start + args.duration
    with common.Progress(PROG, lambda: "%d readings" % written, enabled=shows):
        while not stop:
            out.write(row(m.result()))
            out.flush()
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
