#!/usr/bin/python3
"""Several clients on one bridge (-clients 2) over the paced link, side by side in one run.

    bench/clients.py [--build DIR] [--baud N] [--seconds S] [--runs N]

Figures, min / median / max over the runs:
- commands per second of one client alone saturating the link with READ? (DMM mode), then of
  two clients doing it together: their sum as a share of the one client's rate, and client A's
  share of the pair's commands;
- *IDN? from client B while client A runs a full capture (WAV:DATA?, held, RAW): B's round trip;
- a meter query from B (TRIG:POS?, scope mode) while A keeps the link busy with previews
  (WAV:DATA? in NORM mode): B's round trip beside A's time per command.
No target is asserted; the exit status is non-zero only when the benchmark could not run.
"""

import argparse
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import BenchError, Sim  # noqa: E402


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise BenchError("the bridge closed the connection")
            self.buf += chunk
        end = self.buf.index(b"\n")
        line = bytes(self.buf[:end])
        del self.buf[:end + 1]
        return line.decode()

    def block(self):
        while len(self.buf) < 2:
            self.buf += self.sock.recv(1 << 20)
        digits = int(self.buf[1:2])
        while len(self.buf) < 2 + digits:
            self.buf += self.sock.recv(1 << 20)
        size = int(self.buf[2:2 + digits])
        end = 2 + digits + size + 1
        while len(self.buf) < end:
            self.buf += self.sock.recv(1 << 20)
        del self.buf[:end]
        return size

    def query(self, command):
        self.sock.sendall(command.encode() + b"\n")
        return self.line()

    def query_block(self, command):
        self.sock.sendall(command.encode() + b"\n")
        return self.block()

    def close(self):
        self.sock.close()


def saturate(client, command, until):
    """Commands answered before the monotonic time `until`."""
    n = 0
    while time.monotonic() < until:
        if client.query(command) == "NAN":
            raise BenchError("%s answered NAN" % command)
        n += 1
    return n


def together(*bodies):
    out = [None] * len(bodies)

    def run(i):
        out[i] = bodies[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(bodies))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if None in out:
        raise BenchError("a client failed")
    return out


def run_once(build, baud, seconds):
    sim = Sim(build, "-baud", str(baud))
    bridge = None
    try:
        sim.control("set mode dmm")
        bridge = e2e.Bridge(build, sim.device, "-clients", "2")
        a, b = Client(bridge.port), Client(bridge.port)
        figures = {}

        alone = saturate(a, "READ?", time.monotonic() + seconds) / seconds
        until = time.monotonic() + seconds
        na, nb = together(lambda: saturate(a, "READ?", until), lambda: saturate(b, "READ?", until))
        figures["one client alone, READ? per s"] = alone
        figures["two clients together, share of one alone"] = (na + nb) / seconds / alone
        figures["two clients together, A's share of the commands"] = na / (na + nb)

        sim.control("set mode scope")
        sim.full_capture_state()
        a.query("WAV:MODE RAW;SOUR CHAN1;*IDN?")
        idn = []
        done = threading.Event()

        def capture():
            size = a.query_block("WAV:DATA?")
            done.set()
            return size

        def identify():
            while not done.is_set():
                t = time.monotonic()
                b.query("*IDN?")
                idn.append(time.monotonic() - t)
                time.sleep(0.01)
            return len(idn)

        together(capture, identify)
        figures["*IDN? from B during A's paced full capture, median ms"] = statistics.median(idn) * 1e3
        figures["*IDN? from B during A's paced full capture, max ms"] = max(idn) * 1e3

        sim.control("set held 0")
        a.query("WAV:MODE NORM;*IDN?")
        per_a, per_b = [], []
        until = time.monotonic() + seconds

        def previews():
            while time.monotonic() < until:
                t = time.monotonic()
                a.query_block("WAV:DATA?")
                per_a.append(time.monotonic() - t)
            return len(per_a)

        def meter_queries():
            while time.monotonic() < until:
                t = time.monotonic()
                b.query("TRIG:POS?")
                per_b.append(time.monotonic() - t)
                time.sleep(0.005)
            return len(per_b)

        together(previews, meter_queries)
        figures["A's preview (WAV:DATA?) alongside B, median ms"] = statistics.median(per_a) * 1e3
        figures["B's TRIG:POS? beside A's previews, median ms"] = statistics.median(per_b) * 1e3
        figures["B's TRIG:POS? beside A's previews, max ms"] = max(per_b) * 1e3
        a.close()
        b.close()
        return figures
    finally:
        if bridge is not None:
            bridge.stop()
        sim.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    ap.add_argument("--baud", type=int, default=115200)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    try:
        runs = [run_once(args.build, args.baud, args.seconds) for _ in range(args.runs)]
    except (BenchError, OSError) as e:
        print("clients.py: %s" % e, file=sys.stderr)
        return 1
    print("| figure (%d runs, %d baud) | min | median | max |" % (args.runs, args.baud))
    print("|---|---|---|---|")
    for name in runs[0]:
        values = sorted(r[name] for r in runs)
        print("| %s | %.3g | %.3g | %.3g |" % (name, values[0], statistics.median(values), values[-1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
