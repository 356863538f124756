"""halvren-capture: one acquisition, one or both channels, to CSV, NumPy .npz or a PNG plot; a
meter in another mode is switched to oscilloscope mode first.

The format follows the output's extension. CSV: "# " lines with the acquisition number and each
channel's preamble, then time (s) and one volts column per channel. .npz: a `time` array in
seconds, one volts array per channel named after it (CHAN1, CHAN2), its preamble text
(CHAN1_preamble, ...) and the `sequence`. .png: both channels against milliseconds from the
trigger. The screen preview unless --full; --single arms one acquisition first and waits for it.
A file is written beside its name and renamed once complete, so a failed or interrupted (SIGINT,
SIGTERM) capture leaves none.
"""

from __future__ import annotations

import contextlib
import os
import signal
import sys
import tempfile

import numpy as np

from .. import errors, waveforms
from . import common

PROG = "halvren-capture"
FORMATS = (".csv", ".npz", ".png")


def arguments(argv=None):
    p = common.parser(PROG, __doc__.split("\n\n")[0], "enough for a full capture at 115200 baud")
    p.add_argument("--source", default="BOTH", type=str.upper, choices=["CHAN1", "CHAN2", "BOTH"],
                   help="one channel or both, in any case (default %(default)s)")
    p.add_argument("--full", action="store_true",
                   help="the full record (stops the scope first unless --single) instead of the "
                        "screen preview")
    p.add_argument("--single", action="store_true",
                   help="arm a single acquisition and wait (up to 5 s) for it to complete first")
    p.add_argument("--points", type=int, default=0, metavar="N",
                   help="at most N points per channel, every stride-th sample; 0 to 65536 (default 0: "
                        "all)")
    p.add_argument("--output", default="-", metavar="FILE",
                   help="FILE.csv, FILE.npz or FILE.png (default: CSV on stdout)")
    args = p.parse_args(argv)
    ext = ".csv" if args.output == "-" else os.path.splitext(args.output)[1].lower()
    if ext not in FORMATS:
        p.error("--output: the extension must be one of %s" % ", ".join(FORMATS))
    if not 0 <= args.points <= 65536:
        p.error("--points must be 0 to 65536, not %d" % args.points)
    args.format = ext
    return args


def acquire(args) -> waveforms.Frame:
    with common.open_meter(args) as m:
        if m.mode != "scope":
            m.mode = "scope"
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


@contextlib.contextmanager
def replacing(path: str):
    """Yields the name of a new temporary file beside path, which becomes path once the body has
    completed and is removed if it fails or is interrupted."""
    directory, name = os.path.split(path)
    try:
        fd, temporary = tempfile.mkstemp(dir=directory or ".", prefix="." + name + ".",
                                         suffix=os.path.splitext(name)[1])
    except OSError as e:
        raise OSError(e.errno, e.strerror, path) from None
    os.close(fd)
    try:
        yield temporary
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)  # as open() would have made it, not mkstemp's 0600
        os.replace(temporary, path)
    except BaseException as e:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        if isinstance(e, OSError) and e.filename == temporary:  # the user knows only path
            raise OSError(e.errno, e.strerror, path) from None
        raise


def write(f: waveforms.Frame, args) -> None:
    if args.output == "-":
        save(f, args, sys.stdout)
    else:
        with replacing(args.output) as temporary:
            save(f, args, temporary)


def save(f: waveforms.Frame, args, out) -> None:
    channels = list(f.channels.values())
    time = channels[0].time
    if args.format == ".png":
        from .. import plot
        plot.save(f, out, args.level, args.trigger_source)
    elif args.format == ".npz":
        arrays = {"time": time, "sequence": np.array(f.sequence)}
        for w in channels:
            arrays[w.channel] = w.volts
            arrays[w.channel + "_preamble"] = np.array(w.preamble.text)
        with open(out, "wb") as npz:  # savez adds ".npz" to a name ending otherwise (".NPZ")
            np.savez(npz, **arrays)
    else:
        header = ["halvren-capture: acquisition %d" % f.sequence]
        header += ["%s preamble: %s" % (w.channel, w.preamble.text) for w in channels]
        columns = ["time"] + [w.channel + ("_min,%s_max" % w.channel if w.preamble.peak else "")
                              for w in channels]
        table = np.column_stack([time] + [w.volts for w in channels])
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
    # One capture, nothing to end cleanly between: SIGTERM abandons it as Ctrl-C does.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    return common.main(PROG, lambda: run(args))
