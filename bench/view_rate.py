#!/usr/bin/python3
"""halvren-view in a real window against a raw client doing the same exchanges: previews drawn
per second on the simulator at -baud 115200, also while keys of the front panel arrive, and
without pacing how fast the window draws; the multimeter view's readings per second beside its
link limit.

    bench/view_rate.py [--build DIR] [--runs N] [--frames N] [--key-every S]

The view runs under Xvfb (xvfb-run, Debian xvfb) with matplotlib's TkAgg backend and counts the
updates it has drawn to the canvas (blitted and handed to Tk); the raw client is a plain socket
that sends the view's own lines (SYST:MODE?, the preview window, WAV:FRAM? per preview, the
trigger settings every few seconds) and only parses the blocks. The two take turns, in
alternating order, on one bridge. Both rates run from the first preview to the last. With keys,
the same window gets a synthetic Tk key press every --key-every seconds (right, left, up, down:
timebase up and down a 1-2-5 step, trigger level up and down a tenth of a division), through
Tk and matplotlib's key event to the view's own handler, as a user's keys go. Each link
limit comes from the bytes counted on the pty per update (bench/serial_bytes.py: strace on the
bridge's serial reads and writes, a short run's bytes taken from a long one's, in runs of their
own), both directions at 10 bits a byte. Nothing is asserted; figures are median (min-max) over
the runs.
"""

import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE, "python"))

import harness  # noqa: E402
import serial_bytes  # noqa: E402
from halvren import waveforms  # noqa: E402
from halvren.programs import view  # noqa: E402

BITS_PER_BYTE = 10  # 8N1
# halvren-view as its entry point runs it, from the package this bench imports; at the end, the
# CPU seconds of the process and its run time on stderr.
VIEW = [sys.executable, "-c", "import os, sys, time; from halvren.programs.view import main; "
        "start = time.monotonic(); r = main(); t = os.times(); "
        "print('cpu %f wall %f' % (t.user + t.system, time.monotonic() - start), file=sys.stderr); "
        "sys.exit(r)"]
CPU = re.compile(r"cpu ([\d.]+) wall ([\d.]+)")
# The view's own window and loop (View, as halvren-view runs it) with a key pressed every few
# seconds from the first update on, as Tk key events to the canvas's widget.
KEYED_VIEW = r"""
import sys, time
from halvren import Meter
from halvren.programs import view
address, frames, every = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
keys = sys.argv[4].split(",")
v = view.View(Meter(address), headless=False)
v.window.fig.show()
v.reader.start()
widget = v.window.fig.canvas.get_tk_widget()
widget.focus_force()
pressed, due = 0, None
try:
    while v.drawn < frames:
        v.step()
        now = time.monotonic()
        if v.drawn and (due is None or now >= due):
            widget.event_generate("<KeyPress>", keysym=keys[pressed % len(keys)], when="now")
            pressed += 1
            due = (now if due is None else due) + every
finally:
    v.reader.finish()
print(v.rate(), flush=True)
print("keys %d ran %d message %r" % (pressed, v.reader.messages, v.reader.message), flush=True)
"""
KEYS = ("Right", "Left", "Up", "Down")
VIEW_ENV = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "python"))
TRIGGER_QUERIES = ["TRIG:EDGE:SOUR?", "TRIG:EDGE:SLOP?", "TRIG:EDGE:LEV?", "TRIG:POS?",
                   "TRIG:SWE?"]  # what view.Trigger.read asks, one line each
RATE = re.compile(r"(\d+) updates in ([\d.]+) s \(([\d.]+) per second\), (\d+) fetched "
                  r"\(([\d.]+) per second\)")


class Raw:
    """One line out, the reply read straight off the socket."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def _more(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise OSError("the bridge closed the connection")
        self.buf += chunk

    def line(self, command):
        self.sock.sendall(command.encode() + b"\n")
        while b"\n" not in self.buf:
            self._more()
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def write(self, command):
        self.sock.sendall(command.encode() + b"\n")

    def block(self, command):
        self.sock.sendall(command.encode() + b"\n")
        while len(self.buf) < 2 or len(self.buf) < 2 + self.buf[1] - 48:
            self._more()
        digits = self.buf[1] - 48
        size = int(self.buf[2:2 + digits])
        end = 2 + digits + size + 1
        while len(self.buf) < end:
            self._more()
        data, self.buf = self.buf[2 + digits:end - 1], self.buf[end:]
        return data

    def close(self):
        self.sock.close()


def admitted(port, timeout=10):
    """A raw client once the bridge has let the previous one go."""
    deadline = time.monotonic() + timeout
    while True:
        raw = Raw(port)
        try:
            if raw.line("*IDN?").startswith(b"Halvren,"):
                return raw
        except OSError:
            pass
        raw.close()
        if time.monotonic() > deadline:
            raise harness.HarnessError("the bridge did not admit the raw client")
        time.sleep(0.05)


def raw_rate(port, frames):
    """Previews per second of the view's exchanges without the drawing."""
    raw = admitted(port)
    try:
        raw.line("SYST:MODE?")
        raw.write(view._PREVIEW)
        due = 0.0
        first = None
        for _ in range(frames):
            if time.monotonic() >= due:
                for q in TRIGGER_QUERIES:
                    raw.line(q)
                due = time.monotonic() + view.TRIGGER_EVERY
            waveforms.Frame.parse(raw.block("WAV:FRAM?"))
            if first is None:
                first = time.monotonic()
        return (frames - 1) / (time.monotonic() - first)
    finally:
        raw.close()


RAW_READINGS = 300


def raw_reading_rate(port, count):
    """Readings per second of SYST:DMM:RES? one after the other, the multimeter view's query."""
    raw = admitted(port)
    try:
        start = time.monotonic()
        for _ in range(count):
            raw.line("SYST:DMM:RES?")
        return count / (time.monotonic() - start)
    finally:
        raw.close()


def _in_window(command):
    deadline = time.monotonic() + 10
    while True:
        p = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24", *command],
                           capture_output=True, text=True, timeout=300,
                           env=dict(VIEW_ENV, MPLBACKEND="TkAgg"))
        if p.returncode == 0 or "busy" not in p.stderr or time.monotonic() > deadline:
            break
    m = RATE.search(p.stdout)
    if p.returncode != 0 or not m:
        raise harness.HarnessError("halvren-view: %s%s" % (p.stdout, p.stderr))
    return p, m


def window_rate(port, frames):
    """(updates drawn per second, items fetched, items fetched per second, CPU share of the
    process over its run) of halvren-view in a window under Xvfb."""
    p, m = _in_window([*VIEW, "--address", "127.0.0.1:%d" % port, "--frames", str(frames)])
    cpu = CPU.search(p.stderr)
    return (float(m.group(3)), int(m.group(4)), float(m.group(5)),
            float(cpu.group(1)) / float(cpu.group(2)))


def keyed_rate(port, frames, every):
    """(updates drawn per second, keys pressed, previews fetched per second) of the view's
    window with a key every every seconds; every key ran but perhaps the last, none refused."""
    p, m = _in_window([sys.executable, "-c", KEYED_VIEW, "127.0.0.1:%d" % port, str(frames),
                       str(every), ",".join(KEYS)])
    keys = re.search(r"keys (\d+) ran (\d+) message (.*)", p.stdout)
    # the key pressed with the last update may be left unrun
    if int(keys.group(2)) < int(keys.group(1)) - 1 or keys.group(3) != "''":
        raise harness.HarnessError("keys not run, or refused: %s" % keys.group(0))
    return float(m.group(3)), int(keys.group(1)), float(m.group(5))


def spread(values, digits=3):
    v = sorted(values)
    f = "%.0f" if v[-1] >= 10 ** digits else "%%.%dg" % digits
    return (f + " (" + f + "–" + f + ")") % (statistics.median(v), v[0], v[-1])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(SOURCE, "build"))
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--frames", type=int, default=300,
                   help="previews per run (default 300, about 17 s at 115200 baud: the trigger "
                   "reads every 5 s fall inside the measured span, as in the bytes counted)")
    p.add_argument("--key-every", type=float, default=0.5,
                   help="seconds between two keys in the runs with keys (default 0.5)")
    args = p.parse_args()
    if shutil.which("xvfb-run") is None:
        print("view_rate: needs xvfb-run (Debian xvfb) and python3-tk", file=sys.stderr)
        return 1
    harness.SCPI = os.path.join(args.build, "halvren-scpi")
    harness.SIM = os.path.join(args.build, "halvren-sim")

    raws, views, ratios, fetched, keyed, pressed = [], [], [], [], [], []
    sim = harness.Sim(mode="scope", baud=115200)
    bridge = harness.Bridge(sim)
    try:
        exchange = serial_bytes.per_update(bridge.proc.pid, sim.device,
                                           lambda n: window_rate(bridge.port, n),
                                           20, 20 + args.frames)
        limit = 115200 / BITS_PER_BYTE / exchange
        for run in range(args.runs):
            sides = [("raw", lambda: raw_rate(bridge.port, args.frames)),
                     ("view", lambda: window_rate(bridge.port, args.frames)),
                     ("keys", lambda: keyed_rate(bridge.port, args.frames, args.key_every))]
            got = dict((name, fn()) for name, fn in (sides if run % 2 == 0 else sides[::-1]))
            raws.append(got["raw"])
            views.append(got["view"][0])
            fetched.append(got["view"][1])
            ratios.append(views[-1] / raws[-1])
            keyed.append(got["keys"][0])
            pressed.append(got["keys"][1])
            print("run %d: raw %.2f/s, window %.2f/s (%d fetched for %d drawn), with keys %.2f/s "
                  "(%d keys)" % (run + 1, raws[-1], views[-1], fetched[-1], args.frames,
                                 keyed[-1], pressed[-1]), file=sys.stderr)
    finally:
        bridge.stop()
        sim.stop()

    readings, drawn, cpus = [], [], []
    sim = harness.Sim(mode="dmm", baud=115200)
    bridge = harness.Bridge(sim)
    try:
        dmm_frames = max(args.frames // 2, 10)  # about 10 s
        counts = []
        for frames in (10, 10 + dmm_frames):  # bytes per reading fetched, as per_update does
            with serial_bytes.Counted(bridge.proc.pid, sim.device) as c:
                n = window_rate(bridge.port, frames)[1]
            counts.append((c.total, n))
        in_view = (counts[1][0] - counts[0][0]) / (counts[1][1] - counts[0][1])
        with serial_bytes.Counted(bridge.proc.pid, sim.device) as c:
            raw_reading_rate(bridge.port, RAW_READINGS)
        reading = c.total / RAW_READINGS
        raw_readings = raw_reading_rate(bridge.port, RAW_READINGS)
        for _ in range(args.runs):
            got = window_rate(bridge.port, dmm_frames)
            drawn.append(got[0])
            readings.append(got[2])
            cpus.append(got[3])
    finally:
        bridge.stop()
        sim.stop()
    dmm_limit = 115200 / BITS_PER_BYTE / reading

    unpaced = []
    sim = harness.Sim(mode="scope")
    bridge = harness.Bridge(sim)
    try:
        for _ in range(args.runs):
            unpaced.append(window_rate(bridge.port, args.frames))
    finally:
        bridge.stop()
        sim.stop()

    print("| figure | median (min–max) |")
    print("|---|---:|")
    print("| link limit at 115200 baud (%.1f bytes on the pty per update, counted) | %.2f updates/s |"
          % (exchange, limit))
    print("| raw client, the view's exchanges, 115200 baud | %s previews/s |" % spread(raws))
    print("| halvren-view in its window (TkAgg, Xvfb), 115200 baud | **%s** updates/s |"
          % spread(views))
    print("| window / raw client | **%s** |" % spread(ratios))
    print("| window / link limit | %s |" % spread([v / limit for v in views]))
    print("| the same window, a key every %g s (%s), 115200 baud | **%s** updates/s, %s keys "
          "a run |" % (args.key_every, ", ".join(KEYS), spread(keyed), spread(pressed)))
    print("| with keys / link limit | **%s** |" % spread([k / limit for k in keyed]))
    print("| with keys / without, same run | %s |" % spread([k / v for k, v in zip(keyed, views)]))
    print("| previews fetched per %d drawn, 115200 baud | %s |" % (args.frames, spread(fetched)))
    print("| halvren-view in its window, unpaced simulator | %s updates/s, %s ms an update |"
          % (spread([u[0] for u in unpaced]), spread([1000 / u[0] for u in unpaced], 2)))
    print("| previews fetched per %d drawn, unpaced | %s |"
          % (args.frames, spread([u[1] for u in unpaced])))
    print("| multimeter view in its window, 115200 baud | **%s** readings/s (%.1f bytes on the "
          "pty per reading, mode queries included, counted) |" % (spread(readings), in_view))
    print("| multimeter view / raw client | **%s** |"
          % spread([r / raw_readings for r in readings]))
    print("| multimeter view, readings drawn | %s/s |" % spread(drawn))
    print("| multimeter view, CPU of its process over the run (start-up included) | %s %% |"
          % spread([100 * c for c in cpus]))
    print("| link limit for readings (%.1f bytes on the pty per SYST:DMM:RES?, counted) | %.0f "
          "readings/s |" % (reading, dmm_limit))
    print("| raw client, %d SYST:DMM:RES? one after the other | %.0f readings/s |"
          % (RAW_READINGS, raw_readings))
    return 0


if __name__ == "__main__":
    sys.exit(main())
