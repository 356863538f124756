"""halvren-view: a live window of the scope previews (both channels, volts against seconds, the
trigger instant marked when triggered) or, in multimeter mode, of the reading.

Headless with --frames N --output FILE.png: draws N updates, writes the last picture and prints
the update rate. The previews come from WAV:FRAM? in NORM mode, one view exchange with the meter
each; a reader thread fetches the next one while the last is drawn, and at most one ahead.
"""

from __future__ import annotations

import os
import queue
import threading
import time

from .. import errors, waveforms
from . import common

PROG = "halvren-view"
_PREVIEW = "WAV:MODE NORM;STAR 1;STOP 0;POIN 0;POIN:MODE STR"


def arguments(argv=None):
    p = common.parser(PROG, __doc__.split("\n\n")[0], "ample for a preview or a reading")
    p.add_argument("--frames", type=int, metavar="N", help="stop after N updates")
    p.add_argument("--output", metavar="FILE.png",
                   help="only with --frames: draw without a window and write the last picture "
                        "here, as .png or any other format matplotlib writes (.svg, .pdf, ...)")
    args = p.parse_args(argv)
    if args.output is not None:
        if not args.frames:
            p.error("--output needs --frames N")
        formats = picture_formats()
        if os.path.splitext(args.output)[1].lower().lstrip(".") not in formats:
            p.error("--output: the extension must be one of %s" % ", ".join("." + f for f in formats))
    if args.frames is not None and args.frames < 1:
        p.error("--frames: at least 1")
    return args


def picture_formats() -> list:
    """The extensions matplotlib's savefig writes (imported only when a picture is asked for);
    not .pgf, which needs a LaTeX installation."""
    from matplotlib.backend_bases import FigureCanvasBase
    return sorted(set(FigureCanvasBase.get_supported_filetypes()) - {"pgf"})


class Reader(threading.Thread):
    """Fetches previews (or, while the meter is in DMM mode, detailed readings) into a queue of one,
    so the bridge is asked for the next one only once the last has been taken."""

    def __init__(self, m, limit, stop):
        super().__init__(daemon=True)
        self.m, self.limit, self.stop = m, limit, stop
        self.items: queue.Queue = queue.Queue(maxsize=1)

    def run(self) -> None:
        fetched = 0
        try:
            scope = self.m.mode == "scope"
            if scope:
                self.m.write(_PREVIEW)
            while not self.stop and (self.limit is None or fetched < self.limit):
                try:
                    if scope:
                        item = waveforms.Frame.parse(self.m.query_block("WAV:FRAM?"))
                    else:
                        item = self.m.result()
                except errors.ScpiError as e:
                    if e.code != -221:  # -221: the meter left the mode we asked for
                        raise
                    scope = self.m.mode == "scope"
                    if scope:
                        self.m.write(_PREVIEW)
                    continue
                fetched += 1
                self._put(item)
        except errors.HalvrenError as e:
            self._put(e)
        self._put(None)

    def _put(self, item) -> None:
        while not self.stop:
            try:
                self.items.put(item, timeout=0.1)
                return
            except queue.Full:
                pass


class Picture:
    """The figure: the two channels' lines, or the reading as text, whichever the last item was."""

    def __init__(self, headless: bool):
        from .. import plot
        self.fig, self.ax = plot.figure(headless)
        self.frames = plot.FramePlot(self.ax)
        self.reading = self.fig.text(0.5, 0.5, "", ha="center", va="center", fontsize=40,
                                     family="monospace")
        self.scaled = False

    def show(self, item) -> None:
        if isinstance(item, waveforms.Frame):
            self.ax.set_visible(True)
            self.reading.set_text("")
            self.frames.update(item)
            if not self.scaled:  # fixed axes: the whole screen and the whole code range
                w = next(iter(item.channels.values()))
                p = w.preamble
                self.ax.set_xlim(w.time[0] * 1e3, w.time[-1] * 1e3)
                self.ax.set_ylim((0 - p.y_origin - p.y_reference) * p.y_increment,
                                 (255 - p.y_origin - p.y_reference) * p.y_increment)
                self.frames.legend()
                self.ax.set_xlim(w.time[0] * 1e3, w.time[-1] * 1e3)
                self.fig.tight_layout()
                self.scaled = True
        else:
            self.ax.set_visible(False)
            self.scaled = False
            if item.valid:
                value = "%.6g %s" % (item.value, item.unit)
            else:
                value = "OVERLOAD" if item.overload else "no reading"
            self.reading.set_text("%s\n%s" % (item.function.name, value))


def run(args) -> int:
    stop = common.StopFlag()
    headless = args.output is not None
    pic = Picture(headless)
    import matplotlib
    import matplotlib.pyplot as plt
    if not headless:
        if matplotlib.get_backend().lower() == "agg":
            raise errors.HalvrenError("no display for a window: use --frames N --output FILE.png")
        plt.ion()
        pic.fig.show()
    drawn = 0
    first = last = None  # times of the first and the last picture
    with common.open_meter(args) as m:
        r = Reader(m, args.frames, stop)
        r.start()
        try:
            with common.Progress(PROG, lambda: "%d updates" % drawn, enabled=headless):
                while not stop:
                    if not headless and not plt.fignum_exists(pic.fig.number):
                        break  # the window was closed
                    try:
                        item = r.items.get(timeout=0.05)
                    except queue.Empty:
                        if not headless:
                            pic.fig.canvas.flush_events()  # keeps the window responsive
                        continue
                    if item is None:
                        break
                    if isinstance(item, Exception):
                        raise item
                    pic.show(item)
                    pic.fig.canvas.draw()
                    if not headless:
                        pic.fig.canvas.flush_events()
                    drawn += 1
                    last = time.monotonic()
                    if drawn == 1:
                        first = last
        finally:
            stop.event.set()
            r.join(args.timeout + 1)
    if headless:
        pic.fig.savefig(args.output)
        seconds = last - first if drawn > 1 else 0.0  # from the first picture to the last
        print("wrote %s: %d updates in %.3f s (%.2f per second)" % (
            args.output, drawn, seconds, (drawn - 1) / seconds if seconds > 0 else 0))
    return 0


def main(argv=None) -> int:
    args = arguments(argv)
    return common.main(PROG, lambda: run(args))
