"""One long session of mixed commands, pipelined: every reply must come, in order, well formed and
as a model of the session predicts, and the bridge must not grow while it serves them.

HALVREN_SOAK_COMMANDS sets the number of commands (default 100000)."""

import os
import random
import time

import harness
from harness import INVALID, NO_ERROR, UNDEFINED, figure, rss_kib

IDN = "Halvren,HM-200,,1.0.3"
COMMANDS = int(os.environ.get("HALVREN_SOAK_COMMANDS", "100000"))
WARM_UP = 10000
BATCH = 500
GROWTH_KIB = 2048
PREVIEW = 300      # samples per channel of the simulator's screen preview
FULL = 65536       # samples per channel of its full capture


class SessionModel:
    """What the session should answer: the error queue, the trigger position, the timebase and
    the preview numbering, kept as the commands are generated."""

    def __init__(self):
        self.errors = []
        self.position = 50
        self.timebase = "0.001"
        self.sequence = 0
        self.held = False

    def error(self, entry):
        if len(self.errors) < 16:
            self.errors.append(entry)

    def pop(self):
        return self.errors.pop(0) if self.errors else NO_ERROR


def command(m, rng):
    """One command and what it answers: ("line", text), ("block", check) or None."""
    r = rng.random()
    if r < 0.10:
        return "*IDN?", ("line", IDN)
    if r < 0.22:
        return "SYST:ERR?", ("line", m.pop())
    if r < 0.30:
        return "TRIG:POS?", ("line", str(m.position))
    if r < 0.38:
        m.position = rng.choice([40, 60])
        return ":TRIG:POS %d" % m.position, None
    if r < 0.44:
        return ":TIM:SCAL?", ("line", m.timebase)
    if r < 0.50:
        m.timebase = rng.choice(["0.001", "0.002"])
        return ":TIM:SCAL %sE-3" % m.timebase[-1], None
    if r < 0.56:
        return "SYST:MODE?", ("line", "SCOP")
    if r < 0.62:
        m.error(UNDEFINED)
        return rng.choice(["FOO:BAR", "TRIG:NOPE 1"]), None
    if r < 0.66:
        m.error(UNDEFINED)
        return "NOSUCH?", ("line", "NAN")
    if r < 0.72:
        m.error(INVALID)
        return rng.choice([":TRIG:POS 500", ":WAV:POIN -1", "SYST:MODE XYZ", ":TRIG:SWE FAST"]), None
    if r < 0.86:
        if m.held:
            return ":WAV:DATA?", ("block", lambda b: len(b) == FULL)
        m.sequence += 1
        return ":WAV:DATA?", ("block", lambda b: len(b) == PREVIEW)
    if m.held:
        want = None
        length = 2 * FULL
    else:
        m.sequence += 1
        want = m.sequence
        length = 2 * PREVIEW

    def frame(b, want=want, length=length):
        head, chan1, chan2, data = b.split(b"\n", 3)
        seq, channels = head.split(b",")
        return (channels == b"2" and (want is None or int(seq) == want) and chan1.startswith(b"CHAN1,0,0,")
                and chan2.startswith(b"CHAN2,0,0,") and len(data) == length)
    return ":WAV:FRAM?", ("block", frame)


def batch(m, rng, n, with_capture):
    """n commands as lines of one to three commands; with_capture puts a full capture among them."""
    pieces = [command(m, rng) for _ in range(n // 2)]
    if with_capture:
        m.held = True
        pieces += [("STOP", None), command(m, rng), command(m, rng)]
        m.held = False
        pieces.append(("RUN", None))
    pieces += [command(m, rng) for _ in range(n - n // 2)]
    lines, line = [], []
    for text, _ in pieces:
        # Within a line a header is completed by the one before it: absolute ones stay as they are.
        line.append(text if text[0] in "*:" else ":" + text)
        if len(line) >= rng.choice([1, 1, 2, 3]):
            lines.append(";".join(line))
            line = []
    if line:
        lines.append(";".join(line))
    lines = [l[1:] if l.startswith(":") and ";" not in l else l for l in lines]
    data = ("\n".join(lines) + "\n").encode()
    return data, [want for _, want in pieces if want is not None], len(pieces)


def run(client, m, rng, commands, seen):
    done = 0
    while done < commands:
        n = min(BATCH, commands - done)
        data, wants, count = batch(m, rng, n, with_capture=(seen + done) // BATCH % 10 == 5)
        client.send_raw(data)
        for kind, want in wants:
            if kind == "line":
                got = client.read_line()
                assert got == want, "command %d: %r, wanted %r" % (seen + done, got, want)
            else:
                block = client.read_block()
                assert want(block), "command %d: bad block of %d bytes" % (seen + done, len(block))
        done += count
    return done


def test_soak(make_sim, make_bridge):
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim)
    client = bridge.connect(timeout=30)
    rng = random.Random(2024)
    m = SessionModel()
    t = time.monotonic()
    done = run(client, m, rng, WARM_UP, 0)
    before = rss_kib(bridge.proc.pid)
    done += run(client, m, rng, max(0, COMMANDS - WARM_UP), done)
    after = rss_kib(bridge.proc.pid)
    took = time.monotonic() - t
    assert client.query("*IDN?") == IDN
    figure("soak commands", "%d in %.1f s, every reply in order and well formed" % (done, took))
    figure("soak VmRSS", "%d KiB after warm-up, %d KiB after the soak (%+d KiB)" % (before, after, after - before))
    # A clean exit also lets a sanitized build run its leak check.
    assert bridge.interrupt() == (0, "", "")
    client.close()
    if not harness.sanitized(harness.SCPI):
        assert after - before <= GROWTH_KIB, "grew by %d KiB" % (after - before)
