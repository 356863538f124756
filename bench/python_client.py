#!/usr/bin/python3
"""What the halvren Python package costs, beside the bridge's own figures: each call sequence
(settings included) against a raw-socket client that writes the same bytes in the same writes
(checked against what halvren wrote before the timed turns), taking turns; the decoding of a
65536-point channel and a two-channel frame; and halvren-view's preview rate at 115200 baud
against the link limit of the bytes counted on the pty per update.

    bench/python_client.py [--build DIR] [--package DIR] [--runs N] [--count N] [--frames N]
                           [--no-view]
    bench/python_client.py --parts [--runs N] [--count N]

--package: import halvren from DIR (e.g. an older checkout's python/) to compare.
--parts: where a preview call's time goes: the call, halvren's transport alone, the raw client.
Real bridge on the real simulator (unpaced for the per-call figures, -baud 115200 for the view).
Figures are min / median / max over the runs; the only check is that both sides write alike.
"""

import argparse
import os
import re
import socket
import statistics
import struct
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
import serial_bytes  # noqa: E402
from halvren import waveforms  # noqa: E402

BITS_PER_BYTE = 10  # 8N1


class RawClient:
    """The least a Python client can do: each write given as the bytes to send, replies read to
    the line feed or to the end of a definite-length block, each read one recv_into() of a kept
    buffer on a blocking socket (one system call; the kernel bounds the wait, SO_RCVTIMEO);
    TCP_NODELAY on. The writes are kept (sent) so that the bench can hold them against what
    halvren wrote."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(None)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.pack("ll", 10, 0))
        self.chunk = memoryview(bytearray(1 << 16))
        self.buf = b""
        self.sent = None  # a list while the writes are kept

    def send(self, data):
        if self.sent is not None:
            self.sent.append(data)
        self.sock.sendall(data)

    def _more(self):
        n = self.sock.recv_into(self.chunk)
        if not n:
            raise harness.HarnessError("bridge closed the connection")
        self.buf += self.chunk[:n]

    def query(self, data):
        """Sends data (settings, then one query) and reads the query's reply line."""
        self.send(data)
        while b"\n" not in self.buf:
            self._more()
        reply, self.buf = self.buf.split(b"\n", 1)
        return reply

    def block(self, data):
        self.send(data)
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


class Recording:
    """halvren's socket with every sendall kept: the bytes halvren writes, write for write."""

    def __init__(self, sock):
        self._sock, self.sent = sock, []

    def sendall(self, data, *flags):
        self.sent.append(bytes(data))
        return self._sock.sendall(data, *flags)

    def send(self, data, *flags):  # a partial send would be a write halvren makes: keep it
        n = self._sock.send(data, *flags)
        self.sent.append(bytes(data[:n]))
        return n

    def __getattr__(self, name):
        return getattr(self._sock, name)


_PREVIEW = b"WAV:MODE NORM;STAR 1;STOP 0;POIN 0;POIN:MODE STR\n"
_FULL = b"WAV:MODE RAW;STAR 1;STOP 0;POIN 0;POIN:MODE STR\n"


def _state_unless_negative(r, x_origin):
    """TRIG:STAT? where halvren asks it: the x origin (bytes) does not show a trigger."""
    if not x_origin.startswith(b"-"):
        r.query(b"TRIG:STAT?\n")


def _raw_waveform(r):
    # halvren: the window, the source and WAV:PRE? in one write
    _state_unless_negative(r, r.query(_PREVIEW + b"WAV:SOUR CHAN1\nWAV:PRE?\n").split(b",")[5])
    r.query(b"WAV:SEQ?\n")
    return r.block(b"WAV:DATA?\n")


def _raw_frame(r, window, full=False):
    data = r.block(window + b"WAV:FRAM?\n")  # the window and the query in one write
    heads = data.split(b"\n")[1:1 + int(data.split(b"\n", 1)[0].split(b",")[1])]
    if not full and not all(h.split(b",")[6].startswith(b"-") for h in heads):
        r.query(b"TRIG:STAT?\n")
    return data


def _raw_full(r):
    r.send(b"STOP\n")
    r.query(b"TRIG:STAT?\n")  # halvren checks that the scope is stopped
    return _raw_frame(r, _FULL, full=True)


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


# name, what halvren calls, the same writes and reads on the raw client, calls per run (of
# --count). halvren asks TRIG:STAT? where a preview's preamble cannot tell a trigger (x origin
# not negative) and before a full record (the scope must be stopped): the raw client does the
# same. Before the timed turns the bench checks that both sides write the same bytes in the same
# writes (same_writes).
SEQUENCES = [
    ("`*IDN?`: `identity()`", lambda m: m.identity(), lambda r: r.query(b"*IDN?\n"), 1.0),
    ("`TRIG:POS?`: `trigger_position`", lambda m: m.trigger_position,
     lambda r: r.query(b"TRIG:POS?\n"), 1.0),
    ("setter then query: `trigger_level = 0.5`, `trigger_level`", _setter_then_query,
     lambda r: (r.send(b"TRIG:EDGE:LEV 0.5\n"), r.query(b"TRIG:EDGE:LEV?\n")), 0.25),
    ("strict setter: `trigger_level = 0.5` (then `SYST:ERR?`)", _strict_setter,
     lambda r: r.query(b"TRIG:EDGE:LEV 0.5\nSYST:ERR?\n"), 0.25),
    ("`waveform()` of a preview", lambda m: m.waveform("CHAN1"),
     _raw_waveform, 0.25),
    ("`frame()` of a preview", lambda m: m.frame(), lambda r: _raw_frame(r, _PREVIEW), 0.25),
    ("full capture: `stop()`, `frame(full=True)` (131 KB)", _full, _raw_full, 0.02),
    ("`TRIG:STAT?` alone: `trigger_state`", lambda m: m.trigger_state,
     lambda r: r.query(b"TRIG:STAT?\n"), 0.25),
]


def same_writes(name, port, through, raw_way):
    """The writes of one call of each side (after one call to reach the steady state: the scope
    stopped or running as in the turns), checked equal byte for byte and write for write;
    halvren's, for the report. The bridge takes one client at a time: one side, then the other."""
    m = admitted(lambda: halvren.Meter("127.0.0.1:%d" % port))
    try:
        through(m)
        m._sock = Recording(m._sock)
        through(m)
        wrote = m._sock.sent
        m._sock = m._sock._sock
    finally:
        m.close()
    raw = admitted(lambda: _first(RawClient(port), b"*IDN?\n"))
    try:
        raw_way(raw)
        raw.sent = []
        raw_way(raw)
    finally:
        raw.close()
    if raw.sent != wrote:
        raise harness.HarnessError("%s: the raw client writes %r, halvren %r"
                                   % (name, raw.sent, wrote))
    return wrote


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
    out, writes = {}, {}
    for name, through, raw_way, share in SEQUENCES:
        n = max(1, int(count * share) // turns)
        raw_t, mod_t = [], []
        writes[name] = same_writes(name, port, through, raw_way)
        for _ in range(runs):
            raw_sum = mod_sum = 0.0
            for _ in range(turns):
                raw = admitted(lambda: _first(RawClient(port), b"*IDN?\n"))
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
    return out, writes


# Where a preview call's time goes: the call, halvren's transport alone (the same writes and
# reply reads through Connection.query / query_block, no decoding), and the raw client.
_WINDOW = _PREVIEW.decode().rstrip("\n")
PARTS = [
    ("`identity()`", lambda m: m.identity(), lambda m: m.query("*IDN?"),
     lambda r: r.query(b"*IDN?\n")),
    ("`waveform()` of a preview", lambda m: m.waveform("CHAN1"),
     lambda m: (m.query("WAV:PRE?", before=(_WINDOW, "WAV:SOUR CHAN1")), m.query("WAV:SEQ?"),
                m.query_block("WAV:DATA?")), _raw_waveform),
    ("`frame()` of a preview", lambda m: m.frame(),
     lambda m: m.query_block("WAV:FRAM?", before=(_WINDOW,)), lambda r: _raw_frame(r, _PREVIEW)),
]


def parts(port, runs, count, turns=5):
    """Per call: (raw, transport, call) times, one triple per run, the three taking turns; and
    the decoding of the call's replies alone."""
    out = {}
    for name, call, transport, raw_way in PARTS:
        same_writes(name, port, call, raw_way)
        same_writes(name + " (transport)", port, transport, raw_way)
        n = max(1, count // turns)
        times = []
        for _ in range(runs):
            sums = [0.0, 0.0, 0.0]
            for _ in range(turns):
                raw = admitted(lambda: _first(RawClient(port), b"*IDN?\n"))
                raw_way(raw)
                sums[0] += per_call(lambda: raw_way(raw), n)
                raw.close()
                m = admitted(lambda: halvren.Meter("127.0.0.1:%d" % port))
                call(m)
                sums[1] += per_call(lambda: transport(m), n)
                sums[2] += per_call(lambda: call(m), n)
                m.close()
            times.append([x / turns for x in sums])
        out[name] = times
    m = admitted(lambda: halvren.Meter("127.0.0.1:%d" % port))
    try:
        block = m.query_block("WAV:FRAM?", before=(_WINDOW,))
        pre_text = m.query("WAV:PRE?", before=(_WINDOW, "WAV:SOUR CHAN1"))
        data = m.query_block("WAV:DATA?")
    finally:
        m.close()
    frame = waveforms.Frame.parse(block, "WAV:FRAM?")
    decode = {
        "`frame()`'s own code besides the transport and `Frame.parse`: the window text and the "
        "trigger mark (`_window`, `_marked`; no exchange, the x origins are negative)":
            lambda: (m._window(False, 1, 0, 0, False), m._marked(frame)),
        "`Frame.parse` of the preview frame (%d bytes)" % len(block):
            lambda: waveforms.Frame.parse(block, "WAV:FRAM?"),
        "the same, then both channels' `time` and `volts` read":
            lambda: _read_arrays(waveforms.Frame.parse(block, "WAV:FRAM?")),
        "`Preamble.parse` and `Waveform.decode` of one preview channel (%d points)" % len(data):
            lambda: waveforms.Waveform.decode("CHAN1", waveforms.Preamble.parse(pre_text), data),
    }
    decoded = {k: [min(timeit.repeat(f, number=200, repeat=5)) / 200 for _ in range(runs)]
               for k, f in decode.items()}
    return out, decoded


def _read_arrays(frame):
    """What a caller that plots or saves the channels reads: time and volts are worked out on
    first read."""
    return [(w.time, w.volts) for w in frame.channels.values()]


def decode_times(runs):
    """Per run: one channel of 65536 points decoded, then a two-channel frame parsed; each
    alone and with its time and volts read."""
    text = "0,0,65536,1,1.52587890625e-07,-0.005,0,0.04,0,128"
    pre = waveforms.Preamble.parse(text)
    data = np.random.default_rng(1).integers(0, 256, 65536, dtype=np.uint8).tobytes()
    payload = b"7,2\nCHAN1," + text.encode() + b"\nCHAN2," + text.encode() + b"\n" + data + data

    def best(f):
        return [min(timeit.repeat(f, number=20, repeat=5)) / 20 for _ in range(runs)]
    one = waveforms.Waveform.decode
    return (best(lambda: one("CHAN1", pre, data)),
            best(lambda: (lambda w: (w.time, w.volts))(one("CHAN1", pre, data))),
            best(lambda: waveforms.Frame.parse(payload)),
            best(lambda: _read_arrays(waveforms.Frame.parse(payload))))


def _view(port, frames):
    """halvren-view headless, as its entry point runs it, from the package under test: its
    updates per second."""
    out = os.path.join("/tmp", "halvren-bench-view-%d.png" % os.getpid())
    p = subprocess.run([sys.executable, "-c",
                        "import sys; from halvren.programs.view import main; sys.exit(main())",
                        "--address", "127.0.0.1:%d" % port,
                        "--frames", str(frames), "--output", out],
                       capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, PYTHONPATH=PACKAGE))
    if p.returncode != 0:
        raise harness.HarnessError(p.stderr)
    os.unlink(out)
    return float(re.search(r"(\d+) updates in ([\d.]+) s \(([\d.]+) per second\)",
                           p.stdout).group(3))


def view_rate(build, runs, frames):
    """Updates per second of the headless view at 115200 baud, and its link limit from the bytes
    counted on the pty per update."""
    rates, per_update = [], []
    sim = harness.Sim(mode="scope", baud=115200)
    bridge = harness.Bridge(sim)
    try:
        for _ in range(runs):
            sim.clear_log()
            rates.append(_view(bridge.port, frames))
            ops = harness.opcodes(sim.log())
            per_update.append((len(ops), sorted(set(ops))))
        exchanged = serial_bytes.per_update(bridge.proc.pid, sim.device,
                                            lambda n: _view(bridge.port, n), 20, 20 + frames)
    finally:
        bridge.stop()
        sim.stop()
    limit = 115200 / BITS_PER_BYTE / exchanged
    return rates, limit, exchanged, per_update


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(SOURCE, "build"))
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--count", type=int, default=2000)
    p.add_argument("--frames", type=int, default=300,
                   help="updates per view run (default 300, about 17 s: the trigger reads every "
                   "5 s fall inside the measured span, as in the bytes counted)")
    p.add_argument("--package", help="import halvren from this directory")
    p.add_argument("--no-view", action="store_true", help="leave out the live view's rate")
    p.add_argument("--parts", action="store_true",
                   help="only where the preview calls' time goes: the call, halvren's transport "
                   "alone and the raw client, taking turns, and the decoding alone")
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
    if args.parts:
        try:
            times, decoded = parts(bridge.port, args.runs, args.count)
        finally:
            bridge.stop()
            sim.stop()
        print("| call | raw socket | halvren's transport | the call | transport / raw | "
              "call / raw |")
        print("|---|---:|---:|---:|---:|---:|")
        for name, t in times.items():
            raw_t, tr_t, call_t = zip(*t)
            print("| %s | %s | %s | %s | %s | %s |" % (
                name, spread(raw_t, 1e6, " µs"), spread(tr_t, 1e6, " µs"),
                spread(call_t, 1e6, " µs"), spread([b / a for a, b in zip(raw_t, tr_t)]),
                spread([c / a for a, c in zip(raw_t, call_t)])))
        for name, t in decoded.items():
            print("%s: %s" % (name, spread(t, 1e6, " µs")))
        return 0
    try:
        calls, writes = call_sequences(bridge.port, args.runs, args.count)
    finally:
        bridge.stop()
        sim.stop()
    print("halvren from %s" % os.path.dirname(halvren.__file__))
    print("writes per call, the same on both sides (checked):")
    for name, wrote in writes.items():
        print("  %s: %d: %s" % (name, len(wrote), " | ".join(repr(w) for w in wrote)))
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
    for name, c, w in zip((
            "`Waveform.decode`, one channel of 65536 points",
            "the same, then its `time` and `volts` read",
            "`Frame.parse`, two channels of 65536 points (131 KB block)",
            "the same, then every channel's `time` and `volts` read"), cold, warm):
        print("| %s | %s | %s |" % (name, spread(c, 1e6, " µs"), spread(w, 1e6, " µs")))
    if args.no_view:
        return 0
    rates, limit, exchange, ops = view_rate(args.build, args.runs, args.frames)
    print()
    print("halvren-view at -baud 115200: %s updates/s; link limit %.2f/s "
          "(%.1f bytes on the pty per update, counted); ratio %s"
          % (spread(rates), limit, exchange, spread([r / limit for r in rates])))
    print("requests per run of %d updates: %s" % (args.frames, ops))


if __name__ == "__main__":
    sys.exit(main())
