"""scripts/demo as a user runs it: ready on the simulator, and Ctrl-C (SIGINT to the terminal's
process group) stops the bridge and the simulator and exits 0."""

import os
import signal
import subprocess

import pytest

from harness import READY, SCPI, SIM, SOURCE, STOP_TIMEOUT, Client, _LineReader, wait_until


@pytest.mark.parametrize("paced", [False, True])
def test_demo_stops_both_on_ctrl_c(paced):
    argv = [os.path.join(SOURCE, "scripts", "demo")] + (["--paced"] if paced else [])
    env = dict(os.environ, HALVREN_SCPI=SCPI, HALVREN_SIM=SIM)
    # A session of its own stands for the terminal: Ctrl-C signals the whole group.
    p = subprocess.Popen(argv + ["-listen", "127.0.0.1:0"], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        out = _LineReader(p.stdout)
        ready = None
        while ready is None:
            line = out.line()
            assert line is not None, p.stderr.read().decode()
            ready = READY.match(line)
        c = Client(ready.group(1), int(ready.group(2)))
        assert c.query("*IDN?") == "Halvren,HM-200,,1.0.3"
        c.close()
        os.killpg(p.pid, signal.SIGINT)
        assert p.wait(STOP_TIMEOUT) == 0
        err = p.stderr.read().decode()
        assert "unbound variable" not in err
        assert ("(-baud 115200)" in err) == paced
        # Nothing of the group is left running.
        assert wait_until(lambda: not _group_alive(p.pid))
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(STOP_TIMEOUT)


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False
