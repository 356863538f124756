"""halvren-capture: one acquisition, one or both channels, to CSV, NumPy .npz or a PNG plot.

The format follows the output's extension. CSV: "# " lines with the acquisition number and each
channel's preamble, then time (s) and one volts column per channel. .npz: a `time` array in
seconds, one volts array per channel named after it (CHAN1, CHAN2), its preamble text
(CHAN1_preamble, ...) and the `sequence`. .png: both channels against milliseconds from the
trigger. The screen preview unless --full; --single arms one acquisition first and waits for it.
"""

from __future__ import annotations

import os
import sys

import numpy as np

from .. import errors, waveforms
from . import common

PROG = "halvren-capture"
FORMATS = (".csv", ".npz", ".png")


def arguments(argv=None):
    p = common.parser(PROG, __doc__.split("\n\n")[0])
    p.add_argument("--source", default="both", type=str.upper, choices=["CHAN1", "CHAN2", "BOTH"],
                   help="CHAN1, CHAN2 or both (default)")
    p.add_argument("--full", action="store_true",
                   help="the full record (stops the scope first unless --single) instead of the "
                        "screen preview")
    p.add_argument("--single", action="store_true",
                   help="arm a single acquisition and wait (up to 5 s) for it to complete first")
    p.add_argument("--points", type=int, default=0, metavar="N",
                   help="at most N points per channel, every stride-th sample (default 0: all)")
    p.add_argument("--output", default="-", metavar="FILE",
                   help="FILE.csv, FILE.npz or FILE.png (default: CSV on stdout)")
    args = p.parse_args(argv)
    ext = ".csv" if args.output == "-" else os.path.splitext(args.output)[1].lower()
    if ext not in FORMATS:
        p.error("--output: the extension must be one of %s" % ", ".join(FORMATS))
    if not 0 <= args.points <= 65536:
        p.error("--points: 0 to 65536")
    args.format = ext
    return args


def acquire(args) -> waveforms.Frame:
    with common.open_meter(args) as m:
        if args.single:
            with common.Progress(PROG, lambda: "waiting for the single acquisition"):
                m.single(wait=True)
        elif args.full:
            m.stop()  # the full record is offered while the display is held
        what = "transferring the full record" if args.full else "reading the preview"
        with common.Progress(PROG, lambda: what):
            try:
                f = m.frame(full=args.full, points=args.points)
            except errors.ScpiError as e:
                if e.code == -221:  # WAV:FRAM? refuses only outside oscilloscope mode
                    raise errors.HalvrenError(
                        "%s (the meter is not in oscilloscope mode)" % e) from None
                raise
        try:
            level, source = m.trigger_level, m.trigger_source
        except errors.ScpiError:
            level = source = None
    wanted = list(f.channels) if args.source == "BOTH" else [args.source]
    missing = [c for c in wanted if c not in f.channels]
    if missing or not wanted:
        raise errors.HalvrenError("acquisition %d holds no %s"
                                  % (f.sequence, " or ".join(missing) or "channel"))
    args.level, args.trigger_source = level, source
    return waveforms.Frame(f.sequence, {c: f.channels[c] for c in wanted})


def write(f: waveforms.Frame, args) -> None:
    channels = list(f.channels.values())
    time = channels[0].time
    if args.format == ".png":
        from .. import plot
        plot.save(f, args.output, args.level, args.trigger_source)
    elif args.format == ".npz":
        arrays = {"time": time, "sequence": np.array(f.sequence)}
        for w in channels:
            arrays[w.channel] = w.volts
            arrays[w.channel + "_preamble"] = np.array(w.preamble.text)
        np.savez(args.output, **arrays)
    else:
        header = ["halvren-capture: acquisition %d" % f.sequence]
        header += ["%s preamble: %s" % (w.channel, w.preamble.text) for w in channels]
        columns = ["time"] + [w.channel + ("_min,%s_max" % w.channel if w.preamble.peak else "")
                              for w in channels]
        table = np.column_stack([time] + [w.volts for w in channels])
        out = sys.stdout if args.output == "-" else args.output
        np.savetxt(out, table, fmt="%.12g", delimiter=",", comments="",
                   header="\n".join("# " + h for h in header) + "\n" + ",".join(columns))


def run(args) -> int:
    f = acquire(args)
    write(f, args)
    if args.output != "-":
        print("wrote %s: acquisition %d, %s, %d points" % (
            args.output, f.sequence, ", ".join(f.channels),
            next(iter(f.channels.values())).preamble.points))
    return 0


def main(argv=None) -> int:
    args = arguments(argv)
    return common.main(PROG, lambda: run(args))
