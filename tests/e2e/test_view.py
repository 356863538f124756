"""halvren-view beyond its pictures: what the window shows after updates drawn by blitting, the
axes and screens following the meter, pause, failures of the reader, signals and a dead bridge."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import harness
import pyclient

np = pytest.importorskip("numpy")
pytest.importorskip("matplotlib")

import halvren  # noqa: E402
from halvren.programs import view as hview  # noqa: E402
from halvren.programs import view_screens  # noqa: E402


def pixels(view):
    return np.asarray(view.window.fig.canvas.buffer_rgba()).copy()


def as_full_redraw(view):
    """The canvas after a full draw of the same state: what blitting must have produced."""
    view.window.fig.canvas.draw()
    return pixels(view)


def draw_until(view, predicate, timeout=harness.IO_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if view.step(0.05) and predicate(view.shown):
            return view.shown
    raise AssertionError("no such update within %g s; last %r" % (timeout, view.shown))


@pytest.fixture
def live(make_sim, make_bridge):
    """A headless View on a bridge of an unpaced simulator in scope mode, its reader running."""
    sim = make_sim(mode="scope", settle=10)
    bridge = make_bridge(sim)
    m = halvren.Meter(pyclient.address(bridge))
    v = hview.View(m, headless=True)
    v.reader.start()
    yield sim, v
    v.reader.finish()


def scope_with(**pre):
    def check(item):
        if not isinstance(item, hview.ScopeUpdate):
            return False
        p = next(iter(item.frame.channels.values())).preamble
        return all(abs(getattr(p, k) - want) <= 1e-9 * abs(want) for k, want in pre.items())
    return check


def trace_fills_axes(v):
    ax = v.window.scope.ax
    left, right = ax.get_xlim()
    bottom, top = ax.get_ylim()
    for line in v.window.scope.lines.values():
        x, y = line.get_data()
        assert left - 1e-9 <= x.min() and x.max() <= right + 1e-9
        assert (x.max() - x.min()) >= 0.99 * (right - left)  # the whole screen, not a part
        assert bottom <= y.min() and y.max() <= top


def test_updates_follow_timebase_scale_and_mode_and_blitting_draws_what_a_full_redraw_draws(live):
    sim, v = live
    # (sim key, value, what the next update shows)
    steps = [
        (None, None, scope_with(x_increment=1e-2 / 299)),                   # 1 ms/div
        ("timebase", 5000000, scope_with(x_increment=5e-2 / 299)),          # 5 ms/div
        ("scale", 2000, scope_with(y_increment=8.0 / 127)),                 # 2 V/div
        ("sig1.amp", 3.0, lambda i: isinstance(i, hview.ScopeUpdate)),      # same axes, new data
        ("mode", "dmm", lambda i: isinstance(i, halvren.dmm.MeterResult)),
        ("dmm.value", 2.5, lambda i: getattr(i, "value", 0) == 2.5),       # the trend rescales
        ("mode", "gen", lambda i: isinstance(i, hview.Notice)),
        ("mode", "scope", lambda i: isinstance(i, hview.ScopeUpdate)),
    ]
    for key, value, shows in steps:
        if key is not None:
            sim.set(key, value)
        draw_until(v, shows)
        v.step(1.0)  # one more, blitted unless the layout changed again
        assert np.array_equal(pixels(v), as_full_redraw(v)), key
        if isinstance(v.shown, hview.ScopeUpdate):
            trace_fills_axes(v)
            assert v.window.meter.ax.get_visible() is False
        elif isinstance(v.shown, hview.Notice):
            assert v.window.meter.reading.get_text() == "signal generator: nothing to view"
        else:
            assert v.window.scope.ax.get_visible() is False
            assert v.window.meter.reading.get_text() == view_screens.si(v.shown.value, "V", 5)
    assert "timebase  5.00 ms/div" in v.window.scope.status.get_text()
    assert "vertical  2.00 V/div" in v.window.scope.status.get_text()


TRENDS = [  # function, its code, the nominal value in each unit it may be shown in
    # 1 µF with noise sits on a prefix's edge: the first reading decides (1.0000 µF, 999.97 nF)
    ("capacitance", 5, {"µF": 1.0, "nF": 1000.0}),
    ("current-dc", 6, {"mA": 12.3}),
    ("resistance", 2, {"kΩ": 4.7}),
]


def test_the_trend_is_in_the_unit_of_the_reading(live):
    sim, v = live
    sim.set("mode", "dmm")
    sim.set("dmm.noise", 1e-4)  # readings that differ in the fifth digit, as a real meter's
    for name, code, nominals in TRENDS:
        sim.set("dmm.function", code)
        draw_until(v, lambda i: getattr(i, "function", None) is not None and i.function.name == name and i.valid)
        for _ in range(5):  # a trend of several readings
            draw_until(v, lambda i: getattr(i, "function", None) is not None and i.function.name == name)
        meter = v.window.meter
        unit = meter.reading.get_text().rpartition(" ")[2]
        assert unit in nominals, meter.reading.get_text()
        nominal = nominals[unit]
        assert meter.ax.get_ylabel() == "%s (%s)" % (name, unit)
        values = meter.trend.get_ydata()
        values = values[np.isfinite(values)]
        assert len(values) >= 5 and np.allclose(values, nominal, rtol=1e-2), values
        v.window.fig.canvas.draw()
        labels = [t.get_text() for t in meter.ax.get_yticklabels() if t.get_text()]
        bottom, top = meter.ax.get_ylim()
        # plain numbers in that unit around the reading: no offset, no power of ten, distinct
        assert meter.ax.yaxis.get_offset_text().get_text() == "", name
        assert labels and not any("e" in t or "×" in t for t in labels), labels
        assert len(set(labels)) == len(labels), labels
        assert bottom <= values.min() and values.max() <= top and top - bottom < nominal, (bottom, top)


def test_the_reader_never_waits_for_the_drawing_and_the_newest_is_drawn(live):
    _, v = live
    first = draw_until(v, lambda i: isinstance(i, hview.ScopeUpdate)).frame.sequence
    _, fetched = v.reader.latest.counted()
    # nothing drawn meanwhile, as during a long draw: the reader goes on all the same
    assert harness.wait_until(lambda: v.reader.latest.fetched >= fetched + 20)
    assert v.step(1.0)
    assert v.shown.frame.sequence >= first + 20  # the newest, not the first left waiting


def test_pause_asks_nothing_and_resume_goes_on_on_the_same_connection(live):
    from matplotlib.backend_bases import KeyEvent
    _, v = live
    canvas = v.window.fig.canvas
    draw_until(v, lambda i: isinstance(i, hview.ScopeUpdate))
    canvas.callbacks.process("key_press_event", KeyEvent("key_press_event", canvas, " "))
    assert "PAUSED" in v.window.scope.status.get_text()
    assert v.reader.parked.wait(harness.IO_TIMEOUT)
    while v.step(0.05):  # what was fetched before the pause
        pass
    newest, fetched = v.reader.latest.counted()
    time.sleep(0.3)  # unpaused, this is a hundred previews
    assert v.reader.latest.fetched == fetched and not v.step(0)
    canvas.callbacks.process("key_press_event", KeyEvent("key_press_event", canvas, " "))
    draw_until(v, lambda i: True)
    assert "PAUSED" not in v.window.scope.status.get_text()
    # previews are numbered per connection: as many more as were fetched since, so the same
    # connection, and none asked for while paused
    later, count = v.reader.latest.counted()
    assert count > fetched and later.frame.sequence - newest.frame.sequence == count - fetched


def test_a_meter_without_a_preview_is_told_until_one_comes_back(live):
    sim, v = live
    draw_until(v, lambda i: isinstance(i, hview.ScopeUpdate))
    sim.set("preview.samples", 1)  # one sample a channel: the bridge answers -230
    draw_until(v, lambda i: isinstance(i, hview.Notice))
    assert "-230" in v.window.meter.reading.get_text() and v.window.meter.panel.get_visible()
    sim.set("preview.samples", 300)
    draw_until(v, lambda i: isinstance(i, hview.ScopeUpdate))
    assert np.array_equal(pixels(v), as_full_redraw(v))


class _Failing:
    cancel = None

    def __init__(self, failure):
        self.failure = failure

    @property
    def mode(self):
        raise self.failure

    def close(self):
        pass


@pytest.mark.parametrize("failure", [RuntimeError("bug"), halvren.ConnectionLost("127.0.0.1:1")])
def test_any_failure_of_the_reader_reaches_the_drawing_thread(failure):
    r = hview.Reader(_Failing(failure))
    r.start()
    with pytest.raises(type(failure)):
        r.latest.take(harness.IO_TIMEOUT)
    r.finish()
    assert not r.is_alive()


class SilentBridge:
    """Answers *IDN? like a bridge, then takes commands and never answers: a reply pending."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = b""
        self.reset = threading.Event()
        self.pending = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.listener.accept()
        conn.settimeout(harness.IO_TIMEOUT)
        with conn:
            try:
                while True:
                    data = conn.recv(4096)
                    if not data:
                        return
                    self.received += data
                    if b"*IDN?\n" in data:
                        conn.sendall(b"Halvren,HM-200,,1.0.3\n")
                    elif data.endswith(b"?\n"):
                        self.pending.set()
            except ConnectionResetError:
                self.reset.set()
            except OSError:
                pass

    def close(self):
        self.listener.close()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_while_a_reply_is_pending_ends_the_view_at_once_with_a_reset(tmp_path, sig):
    server = SilentBridge()
    try:
        p = subprocess.Popen([os.path.join(pyclient.PYTHON, "bin", "halvren-view"), "--address",
                              "127.0.0.1:%d" % server.port, "--frames", "5", "--output",
                              str(tmp_path / "v.png")], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        assert server.pending.wait(harness.IO_TIMEOUT)  # its query waits for the reply
        p.send_signal(sig)
        # well before the 20 s the reply could still take
        out, err = p.communicate(timeout=5)
        assert (p.returncode, out) == (1, "")
        assert err == "halvren-view: stopped before the first update: no picture written\n"
        assert server.reset.wait(harness.IO_TIMEOUT)  # abandoned: closed with a reset
        assert not (tmp_path / "v.png").exists()
    finally:
        server.close()


@pytest.mark.parametrize("ending", ["frames", "sigint"])
def test_an_ordinary_end_writes_the_picture_and_closes_normally(make_sim, make_bridge, tmp_path, ending):
    bridge = make_bridge(make_sim(mode="scope"), "-verbose")
    out = tmp_path / "v.png"
    frames = 5 if ending == "frames" else 100000000
    p = subprocess.Popen([os.path.join(pyclient.PYTHON, "bin", "halvren-view"), "--address",
                          pyclient.address(bridge), "--frames", str(frames), "--output", str(out)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if ending != "frames":
        assert p.stderr.readline().startswith("halvren-view: ")  # the progress line: drawing
        p.send_signal(signal.SIGINT)
    stdout, _ = p.communicate(timeout=30)
    assert p.returncode == 0 and stdout.startswith("wrote %s: " % out) and out.stat().st_size > 0
    # the bridge admits the next client once that session has ended: a plain end of input,
    # which -verbose does not report as a disconnect
    harness.admitted_client(bridge).close()
    assert "client disconnected" not in bridge.stderr()


def test_a_dead_bridge_is_a_one_line_failure(make_sim, make_bridge, tmp_path):
    bridge = make_bridge(make_sim(mode="scope"))
    p = subprocess.Popen([os.path.join(pyclient.PYTHON, "bin", "halvren-view"), "--address",
                          pyclient.address(bridge), "--frames", "100000000", "--output",
                          str(tmp_path / "v.png")], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    assert p.stderr.readline().startswith("halvren-view: ")  # the progress line: it is drawing
    bridge.proc.kill()
    out, err = p.communicate(timeout=10)
    assert (p.returncode, out) == (1, "")
    assert err.count("\n") == 1 and "Traceback" not in err
    assert err.startswith("halvren-view: lost the connection to %s: " % pyclient.address(bridge))
    assert not (tmp_path / "v.png").exists()


# In a Tk window: the space bar as Tk delivers it pauses the reader, and again resumes it; a
# resized window goes on drawing.
_TK_PAUSE = """
import sys, time
import halvren
from halvren.programs import view
v = view.View(halvren.Meter(sys.argv[1]), headless=False)
v.window.fig.show()
v.reader.start()
while v.drawn < 3:
    v.step()
widget = v.window.fig.canvas.get_tk_widget()
widget.focus_force()
widget.event_generate("<KeyPress>", keysym="space", when="now")
deadline = time.monotonic() + 10
while not v.reader.parked.is_set() and time.monotonic() < deadline:
    v.step()
print("parked" if v.reader.parked.is_set() else "not parked")
widget.event_generate("<KeyPress>", keysym="space", when="now")
drawn = v.drawn
while v.drawn == drawn and time.monotonic() < deadline:
    v.step()
print("resumed" if v.drawn > drawn else "not resumed")
v.window.fig.canvas.manager.window.geometry("600x300")  # smaller than the saved background
drawn = v.drawn
while v.drawn < drawn + 5 and time.monotonic() < deadline:
    v.step()
print("resized to", v.window.fig.canvas.get_width_height()[0], "and drawn", v.drawn - drawn)
v.reader.finish()
"""


@pytest.mark.skipif(shutil.which("xvfb-run") is None, reason="no xvfb-run (Debian xvfb)")
def test_the_window_draws_and_pauses_under_a_real_display(bridge, sim):
    sim.set("mode", "scope")
    xvfb = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"]
    env = dict(os.environ, MPLBACKEND="TkAgg", PYTHONPATH=pyclient.PYTHON)
    p = subprocess.run(xvfb + [os.path.join(pyclient.PYTHON, "bin", "halvren-view"),
                               "--address", pyclient.address(bridge), "--frames", "20"],
                       capture_output=True, text=True, timeout=120, env=env)
    assert p.returncode == 0, p.stderr
    assert p.stdout.startswith("20 updates in ") and "Traceback" not in p.stderr
    p = subprocess.run(xvfb + [sys.executable, "-c", _TK_PAUSE, pyclient.address(bridge)],
                       capture_output=True, text=True, timeout=120, env=env)
    assert (p.returncode, p.stdout) == (0, "parked\nresumed\nresized to 600 and drawn 5\n"), p.stderr


def test_the_multimeter_view_asks_readings_one_after_the_other_and_trends_each(live):
    sim, v = live
    sim.set("mode", "dmm")
    sim.set("dmm.noise", 1e-4)
    draw_until(v, lambda i: getattr(i, "function", None) is not None)
    first = v.drawn
    while v.drawn < first + 5:
        v.step(0.1)
    v.reader.pause(True)
    assert v.reader.parked.wait(harness.IO_TIMEOUT)
    deadline = time.monotonic() + 1
    while time.monotonic() < deadline:  # draws what came before the pause
        v.step(0.05)
    # The bridge numbers the lines of a connection, and this one asked none before: no wait
    # after a reading, many of them for each drawn, and every one of them in the trend.
    readings, drawn = v.shown.count, v.drawn - first + 1
    assert readings > 3 * drawn, (readings, drawn)
    values = v.window.meter._values
    assert values.size == readings and np.allclose(values, 1.234, rtol=1e-3), values
    assert np.std(values) > 0  # readings of their own, not one repeated


@pytest.mark.parametrize("levels, shown", [(None, "10%,90%"), ("20,80", "20%,80%"), ("0.2V,1.2V", "0.2V,1.2V")])
def test_the_readout_measures_rise_and_fall_at_the_levels_and_says_which(make_sim, make_bridge, levels, shown):
    from halvren import measure
    sim = make_sim(mode="scope", settle=10)
    bridge = make_bridge(sim)
    chosen = measure.Levels.parse(levels) if levels else measure.DEFAULT_LEVELS
    v = hview.View(halvren.Meter(pyclient.address(bridge)), headless=True, levels=chosen)
    v.reader.start()
    try:
        v.key("x")
        update = draw_until(v, lambda i: isinstance(i, hview.ScopeUpdate))
        status = v.window.scope.status.get_text().splitlines()
        assert status[-1] == "rise/fall " + shown
        w = update.frame.channels["CHAN1"]
        rows = v.window.scope.measured["CHAN1"].get_text().splitlines()
        for name, label in (("rise_time", "rise"), ("fall_time", "fall")):
            m = measure.measure(w, name, levels=chosen)
            assert m.ok and "  %-6s %s" % (label, view_screens.si(m.value, "s", 4)) in rows, rows
        if levels:  # another result than at the default levels
            assert measure.measure(w, "rise_time", levels=chosen).value != measure.measure(w, "rise_time").value
        stats = v.window.stats.get_text()
        assert ("CHAN1:rise_time(%s)" % shown in stats) == (levels is not None), stats
    finally:
        v.reader.finish()


def test_the_picture_says_which_levels_the_readout_used(make_sim, make_bridge, tmp_path):
    pytest.importorskip("PIL.Image")
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim)
    out = tmp_path / "v.png"
    p = pyclient.program("halvren-view", "--address", pyclient.address(bridge), "--frames", 2,
                         "--output", out, "--levels", "200mV,1.2V")
    assert p.returncode == 0, p.stderr
    assert pyclient.png_metadata(out) == {"measure_levels": "0.2V,1.2V"}


@pytest.mark.parametrize("value", ["80,20", "20", "10%,1V", "0.1V,x"])
def test_bad_levels_are_an_option_error_before_anything_is_sent(make_sim, make_bridge, value):
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim)
    sim.clear_log()
    p = pyclient.program("halvren-view", "--address", pyclient.address(bridge), "--frames", "1",
                         "--output", "/nonexistent/v.png", "--levels", value)
    assert p.returncode == 2 and "--levels" in p.stderr and "Traceback" not in p.stderr, p.stderr
    assert harness.opcodes(sim.log()) == []


def test_a_long_trend_is_drawn_as_the_extremes_of_each_span():
    t = np.linspace(-60.0, 0.0, 30000)
    v = np.sin(t * 7.0) + np.where(np.arange(t.size) == 12345, 5.0, 0.0)  # one spike
    v[20000:20100] = np.nan  # invalid readings
    bt, bv = view_screens._bands(t, v, 1000)
    assert bt.size == bv.size <= 2000 and np.all(np.diff(bt) >= 0)
    assert np.nanmax(bv) == np.nanmax(v) and np.nanmin(bv) == np.nanmin(v)  # no extreme lost
    starts = np.searchsorted(t, bt[::2])
    ends = np.append(starts[1:], t.size)
    for (s, e), lo, hi in zip(zip(starts, ends), bv[0::2], bv[1::2]):
        span = v[s:e]
        if np.all(np.isnan(span)):  # a gap in the trend, as the readings have
            assert np.isnan(lo) and np.isnan(hi)
        else:
            assert (lo, hi) == (np.nanmin(span), np.nanmax(span))
    short = t[:2000], v[:2000]
    assert all(a is b for a, b in zip(view_screens._bands(*short, 1000), short))  # drawn as they are
