#!/usr/bin/python3
"""What the halvren Python package costs, beside the bridge's own figures: each call sequence
(settings included) against a raw-socket client doing the same exchanges, taking turns; the
decoding of a 65536-point channel and a two-channel frame; and halvren-view's preview rate at
115200 baud against the link limit.

    bench/python_client.py [--build DIR] [--package DIR] [--runs N] [--count N] [--frames N]
                           [--no-view]

--package: import halvren from DIR (e.g. an older checkout's python/) to compare.
Real bridge on the real simulator (unpaced for the per-call figures, -baud 115200 for the view).
Figures are min / median / max over the runs; nothing is asserted.
"""

import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import time
import timeit
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
_PACKAGE = [b if a == "--package" else a[len("--package="):]
            for a, b in zip(sys.argv, sys.argv[1:] + [""]) if a.split("=")[0] == "--package"]
PACKAGE = _PACKAGE[0] if _PACKAGE else os.path.join(SOURCE, "python")
sys.path.insert(0, PACKAGE)
warnings.simplefilter("ignore", DeprecationWarning)

import numpy as np  # noqa: E402

import harness  # noqa: E402
import halvren  # noqa: E402
from halvren import waveforms  # noqa: E402

BITS_PER_BYTE = 10  # 8N1


class RawClient:
    """The least a Python client can do: lines out, replies read to the line feed or to the end
    of a definite-length block; TCP_NODELAY on."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def send(self, line):
        self.sock.sendall(line.encode() + b"\n")

    def _more(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise harness.HarnessError("bridge closed the connection")
        self.buf += chunk

    def query(self, line):
        self.send(line)
        while b"\n" not in self.buf:
            self._more()
        reply, self.buf = self.buf.split(b"\n", 1)
        return reply

    def block(self, line):
        self.send(line)
        while len(self.buf) < 2:
            self._more()
        digits = self.buf[1] - 48
        while len(self.buf) < 2 + digits:
            self._more()
        end = 2 + digits + int(self.buf[2:2 + digits]) + 1
        while len(self.buf) < end:
            self._more()
        data, self.buf = self.buf[2 + digits:end - 1], self.buf[end:]
        return data

    def close(self):
        self.sock.close()


_PREVIEW = "WAV:MODE NORM;STAR 1;STOP 0;POIN 0;POIN:MODE STR"
_FULL = "WAV:MODE RAW;STAR 1;STOP 0;POIN 0;POIN:MODE STR"


def _state_unless_negative(r, x_origin):
    """TRIG:STAT? where halvren asks it: the x origin (bytes) does not show a trigger."""
    if not x_origin.startswith(b"-"):
        r.query("TRIG:STAT?")


def _raw_waveform(r):
    r.send(_PREVIEW)
    r.send("WAV:SOUR CHAN1")
    _state_unless_negative(r, r.query("WAV:PRE?").split(b",")[5])
    r.query("WAV:SEQ?")
    return r.block("WAV:DATA?")


def _raw_frame(r, *before, full=False):
    for line in before:
        r.send(line)
    data = r.block("WAV:FRAM?")
    heads = data.split(b"\n")[1:1 + int(data.split(b"\n", 1)[0].split(b",")[1])]
    if not full and not all(h.split(b",")[6].startswith(b"-") for h in heads):
        r.query("TRIG:STAT?")
    return data


def _setter_then_query(m):
    m.trigger_level = 0.5
    return m.trigger_level


def _strict_setter(m):
    m.strict = True
    m.trigger_level = 0.5
    m.strict = False


def _full(m):
    m.stop()
    return m.frame(full=True)


# name, what halvren calls, the same exchanges on the raw client, calls per run (of --count).
# halvren asks TRIG:STAT? where a preview's preamble cannot tell a trigger (x origin not
# negative) and before a full record (the scope must be stopped): the raw client does the same.
SEQUENCES = [
    ("`*IDN?`: `identity()`", lambda m: m.identity(), lambda r: r.query("*IDN?"), 1.0),
    ("`TRIG:POS?`: `trigger_position`", lambda m: m.trigger_position,
     lambda r: r.query("TRIG:POS?"), 1.0),
    ("setter then query: `trigger_level = 0.5`, `trigger_level`", _setter_then_query,
     lambda r: (r.send("TRIG:EDGE:LEV 0.5"), r.query("TRIG:EDGE:LEV?")), 0.25),
    ("strict setter: `trigger_level = 0.5` (then `SYST:ERR?`)", _strict_setter,
     lambda r: (r.send("TRIG:EDGE:LEV 0.5"), r.query("SYST:ERR?")), 0.25),
    ("`waveform()` of a preview", lambda m: m.waveform("CHAN1"),
     _raw_waveform, 0.25),
    ("`frame()` of a preview", lambda m: m.frame(), lambda r: _raw_frame(r, _PREVIEW), 0.25),
    ("full capture: `stop()`, `frame(full=True)` (131 KB)", _full,
     lambda r: (r.send("STOP"), r.query("TRIG:STAT?"), _raw_frame(r, _FULL, full=True)), 0.02),
    ("`TRIG:STAT?` alone: `trigger_state`", lambda m: m.trigger_state,
     lambda r: r.query("TRIG:STAT?"), 0.25),
]


def per_call(fn, count):
    start = time.perf_counter()
    for _ in range(count):
        fn()
    return (time.perf_counter() - start) / count


def spread(values, scale=1.0, unit=""):
    v = sorted(x * scale for x in values)
    f = "%.0f" if v[-1] >= 100 else "%.3g"
    return (f + "%s (" + f + "–" + f + ")") % (statistics.median(v), unit, v[0], v[-1])


def admitted(fn, timeout=10):
    """fn() once the bridge has let the previous client go."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return fn()
        except (halvren.Busy, OSError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def _first(client, command):
    try:
        client.query(command)
    except (OSError, harness.HarnessError):
        client.close()
        raise OSError("not admitted")
    return client


def call_sequences(port, runs, count, turns=5):
    """Per sequence: (raw times, halvren times), one pair per run; within a run the two take
    `turns` turns each, so that a change of load on the machine hits both."""
    out = {}
    for name, through, raw_way, share in SEQUENCES:
        n = max(1, int(count * share) // turns)
        raw_t, mod_t = [], []
        for _ in range(runs):
            raw_sum = mod_sum = 0.0
            for _ in range(turns):
                raw = admitted(lambda: _first(RawClient(port), "*IDN?"))
                raw_way(raw)
                raw_sum += per_call(lambda: raw_way(raw), n)
                raw.close()
                m = admitted(lambda: halvren.Meter("127.0.0.1:%d" % port))
                through(m)
                mod_sum += per_call(lambda: through(m), n)
                m.close()
            raw_t.append(raw_sum / turns)
            mod_t.append(mod_sum / turns)
        out[name] = (raw_t, mod_t)
    return out


def decode_times(runs):
    text = "0,0,65536,1,1.52587890625e-07,-0.005,0,0.04,0,128"
    pre = waveforms.Preamble.parse(text)
    data = np.random.default_rng(1).integers(0, 256, 65536, dtype=np.uint8).tobytes()
    payload = b"7,2\nCHAN1," + text.encode() + b"\nCHAN2," + text.encode() + b"\n" + data + data
    one = [min(timeit.repeat(lambda: waveforms.Waveform.decode("CHAN1", pre, data),
                             number=20, repeat=5)) / 20 for _ in range(runs)]
    both = [min(timeit.repeat(lambda: waveforms.Frame.parse(payload),
                              number=20, repeat=5)) / 20 for _ in range(runs)]
    return one, both


def view_rate(build, runs, frames):
    rates, per_update = [], []
    exchange = None
    for _ in range(runs):
        sim = harness.Sim(mode="scope", baud=115200)
        bridge = harness.Bridge(sim)
        try:
            exchange = 6 + 6 + len(sim.view())  # request frame, reply head, the view record
            sim.clear_log()
            out = os.path.join("/tmp", "halvren-bench-view-%d.png" % os.getpid())
            # halvren-view as its entry point runs it, from the package under test
            p = subprocess.run([sys.executable, "-c",
                                "import sys; from halvren.programs.view import main; sys.exit(main())",
                                "--address", "127.0.0.1:%d" % bridge.port,
                                "--frames", str(frames), "--output", out],
                               capture_output=True, text=True, timeout=120,
                               env=dict(os.environ, PYTHONPATH=PACKAGE))
            if p.returncode != 0:
                raise harness.HarnessError(p.stderr)
            m = re.search(r"(\d+) updates in ([\d.]+) s \(([\d.]+) per second\)", p.stdout)
            rates.append(float(m.group(3)))
            ops = harness.opcodes(sim.log())
            per_update.append((len(ops), sorted(set(ops))))
            os.unlink(out)
        finally:
            bridge.stop()
            sim.stop()
    limit = 115200 / BITS_PER_BYTE / exchange
    return rates, limit, exchange, per_update


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(SOURCE, "build"))
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--count", type=int, default=2000)
    p.add_argument("--frames", type=int, default=60)
    p.add_argument("--package", help="import halvren from this directory")
    p.add_argument("--no-view", action="store_true", help="leave out the live view's rate")
    p.add_argument("--decode-only", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.decode_only:
        for times in decode_times(args.runs):
            print(" ".join(repr(t) for t in times))
        return 0
    harness.SCPI = os.path.join(args.build, "halvren-scpi")
    harness.SIM = os.path.join(args.build, "halvren-sim")

    sim = harness.Sim(mode="scope")
    bridge = harness.Bridge(sim)
    try:
        calls = call_sequences(bridge.port, args.runs, args.count)
    finally:
        bridge.stop()
        sim.stop()
    print("halvren from %s" % os.path.dirname(halvren.__file__))
    print("| call sequence | raw socket | halvren | halvren / raw, per run | best / best |")
    print("|---|---:|---:|---:|---:|")
    for name, (raw_t, mod_t) in calls.items():
        print("| %s | %s | %s | %s× | %.2f× |" % (
            name, spread(raw_t, 1e6, " µs"), spread(mod_t, 1e6, " µs"),
            spread([m / r for m, r in zip(mod_t, raw_t)]), min(mod_t) / min(raw_t)))
    print()
    print("| decode | fresh pages (as run) | memory kept (`MALLOC_TOP_PAD_=16777216`) |")
    print("|---|---:|---:|")
    cold = decode_times(args.runs)
    warm = subprocess.run([sys.executable, __file__, "--decode-only", "--runs", str(args.runs)]
                          + (["--package=" + args.package] if args.package else []),
                          check=True, capture_output=True, text=True,
                          env=dict(os.environ, MALLOC_TOP_PAD_="16777216"))
    warm = [[float(x) for x in line.split()] for line in warm.stdout.splitlines()]
    for name, c, w in (
            ("`Waveform.decode`, one channel of 65536 points", cold[0], warm[0]),
            ("`Frame.parse`, two channels of 65536 points (131 KB block)", cold[1], warm[1])):
        print("| %s | %s | %s |" % (name, spread(c, 1e6, " µs"), spread(w, 1e6, " µs")))
    if args.no_view:
        return 0
    rates, limit, exchange, ops = view_rate(args.build, args.runs, args.frames)
    print()
    print("halvren-view at -baud 115200: %s previews/s; link limit %.2f/s "
          "(%d bytes per view exchange); ratio %s"
          % (spread(rates), limit, exchange, spread([r / limit for r in rates])))
    print("requests per run of %d updates: %s" % (args.frames, ops))


if __name__ == "__main__":
    sys.exit(main())
