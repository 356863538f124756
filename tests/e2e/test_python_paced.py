"""A full two-channel capture at 115200 baud (about 11.7 s of frame bytes) through halvren-capture
with the default timeout: the default is enough, and the wait shows progress on stderr."""

import pytest

import pyclient

np = pytest.importorskip("numpy")


def test_full_capture_at_115200_baud_within_the_default_timeout(make_sim, make_bridge, tmp_path):
    bridge = make_bridge(make_sim(mode="scope", baud=115200))
    out = tmp_path / "full.npz"
    p = pyclient.program("halvren-capture", "--address", pyclient.address(bridge), "--full", "--output", out)
    assert p.returncode == 0, p.stderr
    assert "halvren-capture: record 1: transferring the full record (" in p.stderr
    data = np.load(out)
    assert data["CHAN1_codes"].shape == data["CHAN2_codes"].shape == (1, 65536)
