"""halvren-view as a front panel: each key under a real display (Xvfb, TkAgg, a synthetic key
event per key) changes the meter, the readout shows it with the next update, a refused key is a
message in the window, and h shows the key list."""

import json
import os
import shutil
import subprocess
import sys
import time

import pytest

import harness
import pyclient

pytest.importorskip("matplotlib")
np = pytest.importorskip("numpy")

import halvren  # noqa: E402
from halvren.programs.view import step_125  # noqa: E402

# Reads a Tk keysym per line, presses it in the window, and once the reader has run the key and
# two updates are drawn after it, prints the readout, the window's message and whether the key
# list shows, as JSON. "save PATH" writes the window's picture.
_PANEL = r"""
import json, sys, time
from halvren import Meter
from halvren.programs import view
v = view.View(Meter(sys.argv[1]), headless=False)
v.window.fig.show()
v.reader.start()
while v.drawn < 3:
    v.step()
widget = v.window.fig.canvas.get_tk_widget()
widget.focus_force()
for line in sys.stdin:
    line = line.strip()
    if line.startswith("save "):
        v.window.fig.canvas.draw()
        v.window.fig.savefig(line[5:])
        print(json.dumps("saved"), flush=True)
        continue
    before = v.reader.messages
    widget.event_generate("<KeyPress>", keysym=line, when="now")
    deadline = time.monotonic() + 10
    while line not in ("h", "question", "x", "z") and v.reader.messages == before and time.monotonic() < deadline:
        v.step()
    drawn = v.drawn
    while v.drawn < drawn + 2 and time.monotonic() < deadline:
        v.step()
    screen = v.window.screen
    print(json.dumps({"readout": screen.status.get_text() if screen is v.window.scope else "dmm",
                      "message": v.window.message.get_text(), "help": v.window.help.get_visible(),
                      "stats": v.window.stats.get_text() if v.window.stats.get_visible() else None,
                      "in time": time.monotonic() < deadline}), flush=True)
v.reader.finish()
"""


@pytest.mark.parametrize("value, up, down", [
    (1e-3, 2e-3, 5e-4), (2e-3, 5e-3, 1e-3), (5e-3, 1e-2, 2e-3), (3e-3, 5e-3, 2e-3),
    (1e-9, 2e-9, 5e-10), (1.0, 2.0, 0.5), (4.294967295, 5.0, 2.0),
])
def test_timebase_steps_are_1_2_5(value, up, down):
    assert (step_125(value, True), step_125(value, False)) == (up, down)


@pytest.mark.skipif(shutil.which("xvfb-run") is None, reason="no xvfb-run (Debian xvfb)")
def test_every_key_drives_the_meter_and_the_readout_shows_it(make_sim, make_bridge, tmp_path):
    sim = make_sim(mode="scope", settle=10)
    bridge = make_bridge(sim)
    sim.set("timebase", 1000000)  # 1 ms/div
    sim.set("level", 500)
    env = dict(os.environ, MPLBACKEND="TkAgg", PYTHONPATH=pyclient.PYTHON)
    p = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable, "-c", _PANEL,
                          pyclient.address(bridge)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env)

    def press(keysym):
        p.stdin.write(keysym + "\n")
        p.stdin.flush()
        line = p.stdout.readline()
        assert line, p.stderr.read()
        out = json.loads(line)
        assert out == "saved" or out["in time"], out
        return out

    try:
        out = press("Right")
        assert sim.get("timebase") == "2000000" and "timebase  2.00 ms/div" in out["readout"], out
        press("Left")
        out = press("Left")
        assert sim.get("timebase") == "500000" and "timebase  500 µs/div" in out["readout"], out
        out = press("Up")
        level = int(sim.get("level"))
        assert 500 < level <= 600 and out["message"] == "", out  # a tenth of a division up
        out = press("Down")
        assert sim.get("level") == "500" and "500 mV" in out["readout"], out
        for keysym, key, value, shown in [("e", "slope", "1", "falling"), ("t", "source", "1", "CHAN2"),
                                          ("w", "sweep", "1", "NORM sweep"), ("e", "slope", "0", "rising")]:
            out = press(keysym)
            assert sim.get(key) == value and shown in out["readout"], (keysym, out)
        press("r")
        assert sim.get("held") == "1"  # stopped
        press("r")
        assert sim.get("held") == "0"
        out = press("f")
        assert out["message"] == ""
        out = press("s")
        assert sim.get("sweep") == "2" and out["message"] == ""  # single: SING armed
        sim.fault("refuse %d" % harness.OP_SET_TIMEBASE)
        out = press("Right")
        assert out["message"] == 'timebase up: -221 "Settings conflict or control unavailable"', out
        assert sim.get("timebase") == "500000"
        out = press("x")
        assert out["stats"].startswith("statistics") and "CHAN1:frequency" in out["stats"], out
        out = press("z")
        assert out["stats"].splitlines()[1].split()[:2] in (["CHAN1:frequency", "1"], ["CHAN1:frequency", "2"]), out
        out = press("h")
        assert out["help"] and "timebase: next 1-2-5 step up" not in out["readout"]
        assert press("save %s" % (tmp_path / "panel.png")) == "saved"
        out = press("question")
        assert not out["help"]
        press("m")
        assert sim.get("mode") == "dmm"
        press("m")
        assert sim.get("mode") == "gen"
        press("m")
        assert sim.get("mode") == "scope"
        p.stdin.close()
        assert p.wait(timeout=30) == 0, p.stderr.read()
    finally:
        if p.poll() is None:
            p.kill()
    rgb = __import__("matplotlib.image", fromlist=["imread"]).imread(str(tmp_path / "panel.png"))[..., :3]
    red = np.all(np.abs(rgb - np.array((0.839, 0.153, 0.157))) < 0.08, axis=-1)
    assert red[-60:].sum() > 100  # the refused key's message along the bottom, in red


def test_view_statistics_are_numpys_over_the_previews_drawn_and_reset(make_sim, make_bridge):
    import halvren
    from halvren import measure
    from halvren.programs import view as hview
    sim = make_sim(mode="scope", settle=10)
    bridge = make_bridge(sim)
    v = hview.View(halvren.Meter(pyclient.address(bridge)), headless=True)
    v.reader.start()
    try:
        v.key("x")
        shown = []
        while len(shown) < 6:
            if v.step(0.1):
                shown.append(v.shown)
                sim.set("sig1.amp", "%.2f" % (1.0 + 0.1 * len(shown)))  # values that differ
        for (channel, name), s in v.stats.items():
            values = [measure.measure(u.frame.channels[channel], name).value for u in shown]
            values = np.array([x for x in values if x is not None])
            if values.size == 0:  # no edge of the square within a sample, say: nothing counted
                assert s.count == 0
                continue
            assert s.values() == pytest.approx([len(values), values.mean(), values.min(), values.max(),
                                                values.std()], rel=1e-12, abs=1e-12 * abs(values.mean()))
        assert np.std([measure.measure(u.frame.channels["CHAN1"], "peak_to_peak").value for u in shown]) > 0.05
        text = v.window.stats.get_text().splitlines()
        assert text[0].split() == ["statistics", "count", "mean", "min", "max", "std"]
        assert [line.split()[:2] for line in text[1:3]] == [["CHAN1:frequency", "6"], ["CHAN1:peak_to_peak", "6"]]
        v.key("z")
        assert v.stats == {} and v.window.stats.get_text() == "statistics: no acquisition yet"
        v.key("x")  # hidden: nothing counted
        while not v.step(0.1):
            pass
        assert v.stats == {} and not v.window.stats.get_visible()
    finally:
        v.reader.finish()


def test_view_statistics_count_a_held_acquisition_once(make_sim, make_bridge):
    import halvren
    from halvren.programs import view as hview
    sim = make_sim(mode="scope", settle=10)
    sim.set("held", 1)  # stopped: every preview is the one acquisition it holds
    bridge = make_bridge(sim)
    v = hview.View(halvren.Meter(pyclient.address(bridge)), headless=True)
    v.reader.start()

    def counts(updates):
        drawn = v.drawn + updates
        deadline = time.monotonic() + 20
        while v.drawn < drawn and time.monotonic() < deadline:
            v.step(0.1)
        assert v.drawn >= drawn
        return v.stats[("CHAN1", "frequency")].count

    try:
        v.key("x")
        assert counts(6) == 1
        sim.set("capture.sequence", 1000)  # another acquisition while the scope stays stopped
        deadline = time.monotonic() + 20
        while counts(1) == 1 and time.monotonic() < deadline:
            pass
        assert counts(4) == 2
        v.key("z")
        assert counts(3) == 1  # after a reset the held one counts again, once
        sim.set("held", 0)  # running: each preview is an acquisition of its own
        deadline = time.monotonic() + 20
        while counts(1) < 5 and time.monotonic() < deadline:
            pass
        assert counts(1) >= 5
    finally:
        v.reader.finish()


# key, the meter's opcodes it costs (no read of the setting, no read of the trigger after it),
# and what the readout shows with the next update
KNOBS = [
    ("right", [harness.OP_SET_TIMEBASE], "timebase  2.00 ms/div"),
    ("left", [harness.OP_SET_TIMEBASE], "timebase  1.00 ms/div"),
    ("up", [harness.OP_VIEW, harness.OP_SET_TRIGGER], "CHAN1 rising 600 mV"),
    ("down", [harness.OP_VIEW, harness.OP_SET_TRIGGER], "CHAN1 rising 500 mV"),
    ("e", [harness.OP_VIEW, harness.OP_SET_TRIGGER], "CHAN1 falling 500 mV"),
    ("t", [harness.OP_VIEW, harness.OP_SET_TRIGGER], "CHAN2 falling 500 mV"),
    ("w", [harness.OP_VIEW, harness.OP_SET_TRIGGER], "NORM sweep"),
]


class _Recorded(halvren.Meter):
    """A Meter that records the commands it sends, queries with their "?"."""

    def __init__(self, address):
        super().__init__(address)
        self.sent = []

    def query(self, command, *a, **kw):
        self.sent.append(command)
        return super().query(command, *a, **kw)

    def query_block(self, command, *a, **kw):
        self.sent.append(command)
        return super().query_block(command, *a, **kw)

    def write(self, command, *a, **kw):
        self.sent.append(command)
        return super().write(command, *a, **kw)


def test_a_knob_costs_the_link_its_setting_alone_and_the_readout_shows_it(make_sim, make_bridge, monkeypatch):
    from halvren.programs import view as hview
    monkeypatch.setattr(hview, "TRIGGER_EVERY", 1e6)  # read at the start only
    sim = make_sim(mode="scope", settle=10)
    sim.set("timebase", 1000000)  # 1 ms/div, 1 V/div: a tenth of a division is 100 mV
    sim.set("level", 500)
    bridge = make_bridge(sim)
    m = _Recorded(pyclient.address(bridge))
    v = hview.View(m, headless=True)
    v.reader.start()
    try:
        while not (v.step(0.1) and v.shown.trigger is not None):
            pass
        for key, ops, shown in KNOBS:
            v.reader.pause(True)
            assert harness.wait_until(v.reader.parked.is_set)
            v.reader.latest.take(0)  # a preview of before the key, not to be drawn after it
            sim.clear_log()
            del m.sent[:]
            messages = v.reader.messages
            v.key(key)  # run by the parked reader, between two exchanges
            assert harness.wait_until(lambda: v.reader.messages > messages)
            assert v.reader.message == "", (key, v.reader.message)
            v.reader.pause(False)
            assert harness.wait_until(lambda: not v.reader.parked.is_set())
            deadline = time.monotonic() + harness.IO_TIMEOUT
            drawn = v.drawn
            while v.drawn < drawn + 3 and time.monotonic() < deadline:
                v.step(0.1)
            # the key's setting (and its error check), then previews: nothing read before them,
            # nothing read again after them (the running simulator's previews repeat: not a
            # reason to ask whether the scope stopped)
            sent = [c for c in m.sent if c.endswith("?") and c != "SYST:ERR?"]
            assert sent and set(sent) == {"WAV:FRAM?"}, (key, m.sent)
            logged = harness.opcodes(sim.log())
            assert logged[:len(ops) + 1] == ops + [harness.OP_VIEW], (key, logged)
            assert shown in v.window.scope.status.get_text(), (key, v.window.scope.status.get_text())
        assert (sim.get("timebase"), sim.get("level"), sim.get("slope"), sim.get("source"),
                sim.get("sweep")) == ("1000000", "500", "1", "1", "1")
    finally:
        v.reader.finish()
