"""halvren-capture: acquisitions of one or both channels, one or a series, with their settings,
to CSV, NumPy .npz, HDF5 .h5, a sigrok session (.sr) or a PNG plot; a meter in another mode is
switched to oscilloscope mode first.

The format follows the output's extension; every file carries the settings it was taken with
(instrument, mode, timebase, sample interval, trigger, channels, points, units, program and
version, capture time). The screen preview unless --full; --single arms one acquisition per
record, waits for its trigger and reads its full record. A series (--count, --duration,
--continuous) goes into one .npz or .h5, or one file per record with --split. Files are written
whole, an .h5 one complete record at a time: an interrupted (Ctrl-C, SIGTERM) or failed capture
keeps every complete record and leaves no partial file. --input measures a saved capture.
"""

from __future__ import annotations

import csv
import datetime
import io
import json
import sys
import time
from typing import Iterator

from .. import errors, sigrok, waveforms
from ..meter import MODES, SETTINGS
from ..load import Record, load
from . import capture_files, common, launch, statistics

PROG = "halvren-capture"
# The bridge gives up on *OPC? after this long; waiting longer means asking again.
BRIDGE_WAIT = errors.WAIT_BOUND
# How far beyond its bound the bridge's answer may come (its last view exchange and the reply).
BRIDGE_SLACK = 0.5
# How often the trigger state is asked once the limit is nearer than the bridge's bound.
TRIGGER_POLL = 0.1
DEFAULT_TRIGGER_TIMEOUT = 10.0
MEASURE_FORMATS = ("table", "csv", "json")


def arguments(argv=None):
    p = common.parser(PROG, __doc__.split("\n\n")[0], "enough for a full capture at 115200 baud")
    p.add_argument("--source", default="BOTH", type=str.upper,
                   choices=[*waveforms.CHANNELS, "BOTH"],
                   help="one channel or both, in any case (default %(default)s)")
    p.add_argument("--full", action="store_true",
                   help="the full record instead of the screen preview; the scope is stopped "
                        "for the transfer and runs again afterwards if it was running")
    p.add_argument("--single", action="store_true",
                   help="for each record, arm a single acquisition, wait for its trigger and read "
                        "its full record (implies --full); the scope then stays stopped on the "
                        "last one, sweep SING, as after its own Single key")
    p.add_argument("--points", type=int, default=0, metavar="N",
                   help="at most N points per channel, 0 to 65536 (default 0: every sample): "
                        "the record is decimated, one sample kept in every so many, which "
                        "aliases signals faster than half the new rate; the file says so")
    p.add_argument("--peak", action="store_true",
                   help="with --points, each point is the minimum and the maximum of the samples "
                        "it stands for (the bridge's peak mode), so nothing aliases; the volts "
                        "then come in pairs: CHANn_min_V and CHANn_max_V")
    series = p.add_mutually_exclusive_group()
    common.add_how_long(series, "a series of N records (default 1), into one .npz or .h5 or, "
                                "with --split, one file each",
                        "records until S seconds have passed")
    series.add_argument("--continuous", action="store_true", help="records until Ctrl-C")
    p.add_argument("--trigger-timeout", type=common.seconds, metavar="S",
                   help="with --single, seconds to wait for each trigger, kept to within a "
                        "tenth of a second; 0: no limit (default %g, no limit with --continuous)"
                        % DEFAULT_TRIGGER_TIMEOUT)
    p.add_argument("--split", action="store_true",
                   help="one file per record, numbered: NAME-0001.EXT, NAME-0002.EXT, ...")
    p.add_argument("--output", default="-", metavar="FILE",
                   help="FILE.csv, FILE.npz, FILE.h5, FILE.sr or FILE.png (default: CSV on "
                        "stdout)")
    p.add_argument("--input", metavar="FILE",
                   help="with --measure, measure a capture saved by this program (.npz, .h5, "
                        ".csv or .sr) instead of asking the bridge")
    p.add_argument("--measure", nargs="?", const="all", metavar="NAMES",
                   help="measurements of each channel and record on stdout instead of the CSV: "
                        "all, or a comma-separated list of frequency, period, amplitude, ... "
                        "(see halvren.measure); the file of --output is written as well")
    p.add_argument("--format", choices=MEASURE_FORMATS, default="table",
                   help="of the measurements: %s (default %%(default)s)"
                        % ", ".join(MEASURE_FORMATS))
    common.add_levels(p)
    common.add_settings(p, common.SCOPE_SETTINGS)
    args = p.parse_args(argv)
    args.settings = common.wanted_settings(args)
    if not 0 <= args.points <= 65536:
        p.error("--points must be 0 to 65536, not %d" % args.points)
    if args.peak and not args.points:
        p.error("--peak needs --points N")
    args.full = args.full or args.single
    if args.trigger_timeout is None:
        args.trigger_timeout = 0.0 if args.continuous else DEFAULT_TRIGGER_TIMEOUT
    args.series = args.continuous or args.duration is not None or (args.count or 1) > 1
    if args.measure is not None:
        from .. import measure
        try:
            args.measure = measure.NAMES if args.measure == "all" else measure.parse_names(
                args.measure)
        except (ValueError, errors.HalvrenError) as e:
            p.error("--measure: %s" % e)
    elif args.format != "table":
        p.error("--format is for --measure")
    elif args.levels is not None:
        p.error("--levels is for --measure")
    if args.input is not None:
        if args.measure is None:
            p.error("--input needs --measure")
        live = [option for option, given in (
            ("--output", args.output != "-"), ("--split", args.split), ("--full", args.full),
            ("--points", args.points), ("--count", args.count is not None),
            ("--duration", args.duration is not None), ("--continuous", args.continuous),
            ("--restore", args.restore)) if given]
        live += [SETTINGS[name].option.flag for name in args.settings]
        if live:
            p.error("--input reads a saved capture: %s is for one from the bridge" % live[0])
    try:
        args.target = capture_files.Target(
            args.output, args.split, args.series,
            to_stdout=args.output == "-" and args.measure is None,
            count=args.count if args.count is not None else None if args.series else 1)
    except capture_files.UsageError as e:
        p.error(str(e))
    return args


def settings(m, args) -> dict:
    """What every output records about the capture, read back from the bridge once: with one
    client at a time, nobody else changes them during the series."""
    return {
        "program": PROG,
        "version": capture_files.version(),
        "instrument": str(m.identity()),
        "mode": MODES[m.mode],
        **common.scope_settings(m),
        "trigger_state_before": m.trigger_state,
        "data": "full record" if args.full else "screen preview",
        "single": args.single,
        "points_requested": args.points,
        "points_mode": "peak" if args.peak else "stride",
    }


def wait_for_trigger(m, limit: float) -> None:
    """Arms a single acquisition and waits for it, past the bridge's own bound, up to limit
    seconds (0: no limit)."""
    m.single(wait=False)
    deadline = time.monotonic() + limit if limit else None
    while True:
        left = None if deadline is None else deadline - time.monotonic()
        if left is None or left >= BRIDGE_WAIT + BRIDGE_SLACK:
            if m.wait_done():
                return
            continue  # not complete within the bridge's bound: ask again
        # waiting for it would outlast the limit: the state answers at once, and STOP is the end
        if m.trigger_state == "STOP" and m.wait_done():
            # done at once, and the bridge stops waiting too; not done: stopped some other way
            # (held), not by the trigger
            return
        if left <= 0:
            raise NoTrigger("no trigger within %g s (--trigger-timeout)" % limit)
        time.sleep(min(TRIGGER_POLL, left))


def take(m, args, info: dict, number: int, wanted: list) -> tuple[Record, float | None]:
    """One record, and the sample interval of the undecimated record when --points thins it."""
    if args.single:
        with common.Progress(PROG, lambda: "record %d: waiting for the trigger" % number):
            wait_for_trigger(m, args.trigger_timeout)
    elif args.full:
        m.stop()  # the full record is offered while the display is held
    when = datetime.datetime.now(datetime.timezone.utc)
    # Each trigger query costs a view exchange, as much as a preview: the sweep changes only when
    # a program sets it (--single: SING), a held or completed scope reports STOP, and a preview
    # series asks the state once, before its first record.
    sweep = "SING" if args.single else info["trigger_sweep"]
    state = "STOP" if args.full else info["trigger_state_before"] if number == 1 else None
    m.set_window(full=args.full)
    what = "record %d: %s" % (number, "transferring the full record" if args.full
                              else "reading the preview")
    interval = None
    with common.Progress(PROG, lambda: what):
        try:
            if args.points:
                # Keep the acquisition, read its undecimated preamble, then thin the same one.
                m.keep_acquisition()
                for channel in wanted:
                    try:
                        interval = m.preamble(channel).x_increment
                        break
                    except errors.ScpiError as e:
                        if e.code != errors.DATA_UNAVAILABLE:  # not a channel of the acquisition
                            raise
                m.set_points(args.points, args.peak)
            f = m.read_frame()
        except errors.ScpiError as e:
            if e.code == errors.SETTINGS_CONFLICT:  # refused only outside oscilloscope mode
                raise errors.HalvrenError(
                    "%s (the meter is not in oscilloscope mode)" % e) from None
            raise
    chosen = list(f.channels) if args.source == "BOTH" else [c for c in wanted if c in f.channels]
    if not chosen:
        raise errors.HalvrenError("acquisition %d holds no %s" % (
            f.sequence, "channel" if args.source == "BOTH" else args.source))
    frame = waveforms.Frame(f.sequence, {c: f.channels[c] for c in chosen})
    return Record(number, when, sweep, state, frame), interval


def records(m, args, info: dict) -> Iterator[Record]:
    """The series, one record at a time, as each is complete."""
    wanted = list(waveforms.CHANNELS) if args.source == "BOTH" else [args.source]
    started = time.monotonic()
    was_running = info["trigger_state_before"] != "STOP"
    number = 0
    while True:
        number += 1
        if number > 1:
            if args.count is not None and number > args.count:
                break
            if not args.continuous and args.count is None and (
                    args.duration is None or time.monotonic() - started >= args.duration):
                break
            if args.full and not args.single and was_running:
                m.run()  # a new acquisition for the next record
        record, interval = take(m, args, info, number, wanted)
        if interval is not None:
            info.setdefault("sample_interval_s", interval)
        yield record
    if args.full and not args.single and was_running:
        m.run()


class NoTrigger(errors.HalvrenError):
    """The single acquisition did not complete within --trigger-timeout."""


def finish(m, e: BaseException | None) -> None:
    """Closes normally when every exchange ended; otherwise with a reset, so that the bridge stops
    a transfer at once instead of finishing it for nobody (and telling the next run "busy")."""
    if e is None or isinstance(e, (errors.ScpiError, NoTrigger)):
        m.close()
    else:
        m.abort()


def measure_file(args) -> int:
    """--input: the measurements of a saved capture, as a live capture of it prints them."""
    common.stdout_fd()
    done = load(args.input).records
    if args.source != "BOTH":
        done = [Record(r.number, r.time, r.trigger_sweep, r.trigger_state, waveforms.Frame(
                    r.frame.sequence, {args.source: r.frame.channels[args.source]}))
                for r in done if args.source in r.frame.channels]
        if not done:
            raise errors.HalvrenError("%s holds no %s" % (args.input, args.source))
    args.series = len(done) > 1
    text, aside = measurements(args, done)
    capture_files.write_stdout(text.encode())
    if aside:
        sys.stderr.write(aside)
    return 0


def run(args) -> int:
    if args.input is not None:
        return measure_file(args)
    target = args.target
    target.check()  # before a transfer that may take seconds
    if args.measure is not None:
        common.stdout_fd()
    done: list[Record] = []
    count = 0  # complete records
    # Split files and an .h5 hold their records: without --measure only the summary's first and
    # last are kept, so that a long series does not grow in memory.
    keep_all = not (target.split or target.stream) or args.measure is not None
    info: dict = {}
    failure: BaseException | None = None
    changes = common.Changes(args, keep=not args.restore)
    try:
        m = common.open_meter(args)
        try:
            if m.mode != "scope":
                changes.set(m, "mode", MODES["scope"])
            changes.apply(m, args.settings)  # before the first record, read back by settings()
            info = settings(m, args)
            if args.measure is not None:
                # what the measurements on stdout used, kept with the record they came from
                from .. import measure
                info["measure_levels"] = (args.levels or measure.DEFAULT_LEVELS).text
            for record in records(m, args, info):
                # Encoded before the signals are held, which only the write and rename need.
                data = capture_files.encode(target.ext, info, [record]) if target.split else None
                with common.signals_held():  # a record counts once its file is written
                    if data is not None:
                        capture_files.write_whole(target.name(record.number), data)
                    elif target.stream is not None:
                        target.stream.append(info, record)
                    if keep_all or len(done) < 2:
                        done.append(record)
                    else:
                        done[-1] = record
                    count += 1
        except BaseException as e:
            finish(m, e)
            put_back(changes, m)
            raise
        try:
            changes.restore(m)  # a failure of it ends the run with status 1, the files kept
        finally:
            finish(m, None)
    except (KeyboardInterrupt, errors.HalvrenError, OSError) as e:
        if not count:
            if target.stream is not None:
                target.stream.abandon()
            raise
        failure = e
    if not target.split:
        target.write_series(info, done)
    if args.measure is not None:
        text, aside = measurements(args, done)
        capture_files.write_stdout(text.encode())
        if aside:
            sys.stderr.write(aside)
    summary = target.summary(done, count)
    if summary:
        print(summary, file=sys.stderr if args.measure is not None else sys.stdout, flush=True)
    if target.ext == ".sr" and done:
        first = next(iter(done[0].frame.channels.values())).preamble
        warning = sigrok.rate_warning(first.x_increment)
        if warning:
            common.fail(PROG, "warning: %s: %s" % (target.name(done[0].number), warning))
    if failure is None:
        return 0
    if isinstance(failure, KeyboardInterrupt):
        if args.continuous:
            return 0
        common.fail(PROG, "interrupted after %d complete record%s, kept"
                    % (count, "" if count == 1 else "s"))
    else:
        common.fail(PROG, "%s (after %d complete record%s, kept)"
                    % (common.one_line(failure), count, "" if count == 1 else "s"))
    return 1


def put_back(changes: common.Changes, m) -> None:
    """--restore after a failure or Ctrl-C; a failure of its own is said, not raised over the
    one that ended the capture."""
    try:
        changes.restore(m)
    except (errors.HalvrenError, OSError) as e:
        common.fail(PROG, "--restore: %s" % common.one_line(e))


def measurements(args, done: list[Record]) -> tuple[str, str]:
    """The measurements for stdout, and what goes to stderr: one record as a table of channels;
    a series as one row per record and channel, then the statistics over the series (on stderr
    for CSV, which stays one table)."""
    from .. import measure
    levels = args.levels or measure.DEFAULT_LEVELS
    rows = [(r, name, measure.measure_all(w, args.measure, levels=levels))
            for r in done for name, w in r.frame.channels.items()]
    if not args.series:
        table = [(name, ms) for _, name, ms in rows]
        if args.format == "csv":
            return measure.to_csv(table), ""
        if args.format == "json":
            return measure.to_json(table) + "\n", ""
        return measure.format_table(table), ""
    values: dict = {}
    for _, name, ms in rows:
        for m in ms:
            values.setdefault((name, m.name), []).append(m.value)
    stats = {key: statistics.Running.of(v) for key, v in values.items()}
    summary = statistics.table([("%s:%s" % key, measure.UNITS[key[1]], s)
                                for key, s in stats.items()])
    if args.format == "json":
        return json.dumps({
            "records": [{"record": r.number, "time": stamp(r), "channel": name,
                         "measurements": json.loads(measure.to_json([(name, ms)]))[name]}
                        for r, name, ms in rows],
            "statistics": [dict(zip(("channel", "name"), key), unit=measure.UNITS[key[1]],
                                **dict(zip(statistics.FIELDS, s.json())))
                           for key, s in stats.items()]}) + "\n", ""
    if args.format == "csv":
        out = io.StringIO()
        w = csv.writer(out, lineterminator="\n")
        w.writerow(("record", "time") + measure.CSV_FIELDS)
        for r, name, ms in rows:
            for m in ms:
                w.writerow((r.number, stamp(r), name, m.name,
                            "" if m.value is None else repr(m.value), m.unit, m.reason or ""))
        return out.getvalue(), summary
    table = [["record", "time", "channel"] + list(args.measure)]
    table += [[str(r.number), stamp(r), name] + [measure.format_value(m) for m in ms]
              for r, name, ms in rows]
    widths = [max(len(line[i]) for line in table) for i in range(len(table[0]))]
    return "\n".join("  ".join(c.ljust(w) for c, w in zip(line, widths)).rstrip()
                     for line in table) + "\n\n" + summary, ""


def stamp(r: Record) -> str:
    return r.time.isoformat(timespec="milliseconds")


def main(argv=None) -> int:
    # A pending reply is abandoned on SIGTERM as on Ctrl-C: both raise at once, even mid-reply;
    # the writes of records hold them (common.signals_held).
    common.StopFlag(at_once=True)

    def body() -> int:
        launch.deliver()  # one that came while the program was loading: interrupted all the same
        return run(arguments(argv))
    return common.main(PROG, body)
