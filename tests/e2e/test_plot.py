"""examples/plot_waveform.py against the simulator: it writes a picture with both traces on it."""

import os
import subprocess
import sys

import pytest

from harness import SOURCE

np = pytest.importorskip("numpy")
image = pytest.importorskip("matplotlib.image")

SCRIPT = os.path.join(SOURCE, "examples", "plot_waveform.py")
TRACES = {"CHAN1": (1.0, 0.498, 0.055), "CHAN2": (0.122, 0.467, 0.706)}  # tab:orange, tab:blue


def run(bridge, output):
    return subprocess.run([sys.executable, SCRIPT, "--host", "127.0.0.1", "--port", str(bridge.port),
                           "--output", str(output)], capture_output=True, text=True, timeout=60)


def pixels_near(rgb, colour, tolerance=0.08):
    return int(np.count_nonzero(np.all(np.abs(rgb - np.array(colour)) < tolerance, axis=-1)))


@pytest.mark.parametrize("held", [0, 1])  # the screen preview, the full capture
def test_plot_writes_both_traces(sim, bridge, tmp_path, held):
    sim.set("mode", "scope")
    sim.set("held", held)
    output = tmp_path / "frame.png"
    p = run(bridge, output)
    assert p.returncode == 0, p.stderr
    assert "CHAN1, CHAN2" in p.stdout
    rgb = image.imread(str(output))[..., :3]
    assert rgb.shape[0] >= 300 and rgb.shape[1] >= 600
    colours = np.unique((rgb * 255).astype(np.uint8).reshape(-1, 3), axis=0)
    assert len(colours) >= 10  # not blank: background, axes, text, traces, markers
    for name, colour in TRACES.items():
        assert pixels_near(rgb, colour) >= 500, name


def test_plot_reports_a_meter_that_is_not_a_scope(sim, bridge, tmp_path):
    output = tmp_path / "frame.png"
    p = run(bridge, output)
    assert p.returncode == 1
    assert "-221" in p.stderr
    assert not output.exists()


@pytest.mark.parametrize("level_mv, marked", [(500, True), (5000, False)])  # TD, AUTO untriggered
def test_plot_marks_the_trigger_only_when_there_is_one(sim, bridge, tmp_path, level_mv, marked):
    sim.set("mode", "scope")
    sim.set("level", level_mv)
    output = tmp_path / "frame.png"
    p = run(bridge, output)
    assert p.returncode == 0, p.stderr
    rgb = image.imread(str(output))[..., :3]
    red = pixels_near(rgb, (0.839, 0.153, 0.157))  # tab:red, the trigger marker and level
    assert (red >= 100) == marked, red
