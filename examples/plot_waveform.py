#!/usr/bin/python3
"""Fetches one oscilloscope frame (WAV:FRAM?) from halvren-scpi and plots both channels in volts
against milliseconds from the trigger.

    examples/plot_waveform.py [--host 127.0.0.1] [--port 5025] [--output waveform.png]

Needs PyVISA with the pyvisa-py backend, and matplotlib (Debian: python3-pyvisa python3-pyvisa-py
python3-matplotlib). Stop the scope first (STOP) to plot the full-resolution capture; while it runs
you get the screen preview. The trigger point and level are drawn only when there is a trigger:
a stopped scope's record, or a preview while TRIG:STAT? says TD (an untriggered preview starts
at time 0).
"""

import argparse
import sys

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt  # noqa: E402
import pyvisa  # noqa: E402


class Channel:
    """One channel of a frame: its name, preamble and bytes, as volts and seconds."""

    def __init__(self, name, preamble, data):
        f = preamble.split(",")
        self.name = name
        self.peak = f[1] == "1"  # each point a minimum and a maximum byte
        self.points = int(f[2])
        x_increment, x_origin = float(f[4]), float(f[5])
        y_increment, y_origin, y_reference = float(f[7]), float(f[8]), float(f[9])
        self.volts = [(b - y_origin - y_reference) * y_increment for b in data]
        per_point = 2 if self.peak else 1
        self.seconds = [x_origin + (k // per_point) * x_increment for k in range(len(data))]


def parse_frame(payload):
    """The frame's acquisition number and its channels, CHAN1 first."""
    lines = payload.split(b"\n", 1)
    sequence, count = (int(x) for x in lines[0].split(b","))
    rest = lines[1]
    heads = []
    for _ in range(count):
        line, rest = rest.split(b"\n", 1)
        name, preamble = line.decode("ascii").split(",", 1)
        heads.append((name, preamble))
    channels = []
    for name, preamble in heads:
        f = preamble.split(",")
        size = int(f[2]) * (2 if f[1] == "1" else 1)
        channels.append(Channel(name, preamble, rest[:size]))
        rest = rest[size:]
    return sequence, channels


def fetch(host, port):
    rm = pyvisa.ResourceManager("@py")
    try:
        inst = rm.open_resource("TCPIP::%s::%d::SOCKET" % (host, port), read_termination="\n",
                                write_termination="\n", timeout=20000)  # full captures take seconds
        try:
            try:
                payload = inst.query_binary_values("WAV:FRAM?", datatype="B", container=bytes)
            except (pyvisa.errors.InvalidBinaryFormat, ValueError):  # "NAN": the reason is queued
                raise RuntimeError(inst.query("SYST:ERR?")) from None
            level, source = None, None
            if inst.query("TRIG:STAT?") in ("TD", "STOP"):
                try:
                    level = float(inst.query("TRIG:EDGE:LEV?"))
                    source = inst.query("TRIG:EDGE:SOUR?")
                except ValueError:  # "NAN": the trigger is not known
                    level, source = None, None
        finally:
            inst.close()
    finally:
        rm.close()
    return payload, level, source


def plot(sequence, channels, level, source, output):
    fig, ax = plt.subplots(figsize=(10, 5), dpi=100)
    colours = {"CHAN1": "tab:orange", "CHAN2": "tab:blue"}
    for ch in channels:
        ax.plot([t * 1e3 for t in ch.seconds], ch.volts, color=colours.get(ch.name), linewidth=0.8,
                label="%s (%d points%s)" % (ch.name, ch.points, ", min/max" if ch.peak else ""))
    if level is not None:
        ax.axvline(0, color="tab:red", linestyle="--", linewidth=1, label="trigger")
        ax.axhline(level, color="tab:red", linestyle=":", linewidth=1,
                   label="trigger level %g V (%s)" % (level, source))
    ax.set_xlabel("time from trigger (ms)" if level is not None else "time (ms)")
    ax.set_ylabel("voltage (V)")
    ax.set_title("Halvren acquisition %d" % sequence)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=4, fontsize="small", frameon=False)
    fig.tight_layout()
    fig.savefig(output)
    plt.close(fig)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=5025)
    p.add_argument("--output", default="waveform.png")
    args = p.parse_args()
    try:
        payload, level, source = fetch(args.host, args.port)
    except (pyvisa.Error, OSError, RuntimeError) as e:
        print("plot_waveform: no frame from %s:%d: %s" % (args.host, args.port, e), file=sys.stderr)
        return 1
    sequence, channels = parse_frame(payload)
    if not channels:
        print("plot_waveform: the frame holds no channel", file=sys.stderr)
        return 1
    plot(sequence, channels, level, source, args.output)
    print("wrote %s: acquisition %d, %s" % (args.output, sequence, ", ".join(c.name for c in channels)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
