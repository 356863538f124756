#!/usr/bin/python3
"""Fetches one oscilloscope frame from halvren-scpi with the halvren package and plots both
channels in volts against milliseconds from the trigger, with the trigger instant and level.

    examples/plot_waveform.py [--host 127.0.0.1] [--port 5025] [--output waveform.png]

`halvren-capture --output FILE.png` does the same as an installed program. Stop the scope first
(STOP) to plot the full-resolution capture; while it runs you get the screen preview.
"""

import argparse
import sys

import halvren
from halvren import plot


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=5025)
    p.add_argument("--output", default="waveform.png")
    args = p.parse_args()
    try:
        with halvren.Meter("%s:%d" % (args.host, args.port)) as m:
            # the full record is there while the scope is stopped; else the preview
            frame = m.frame(full=m.trigger_state == "STOP")
            level, source = m.trigger_level, m.trigger_source
    except halvren.HalvrenError as e:
        print("plot_waveform: %s" % e, file=sys.stderr)
        return 1
    plot.save(frame, args.output, level, source)
    print("wrote %s: acquisition %d, %s" % (args.output, frame.sequence, ", ".join(frame.channels)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
