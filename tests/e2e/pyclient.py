"""The halvren Python package and its programs, from this checkout, for the test_python_* files."""

import os
import subprocess
import sys

from harness import SOURCE

PYTHON = os.path.join(SOURCE, "python")
if PYTHON not in sys.path:
    sys.path.insert(0, PYTHON)

PROGRAM_TIMEOUT = 60


def address(bridge):
    return "127.0.0.1:%d" % bridge.port


def program(name, *args, timeout=PROGRAM_TIMEOUT, **kw):
    """Runs python/bin/<name> (through its own #! line); returns the CompletedProcess, as text."""
    return subprocess.run([os.path.join(PYTHON, "bin", name)] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout, **kw)


def rising(t, v, level, hysteresis):
    """Times at which v rises through level, with hysteresis against noise (no loop over samples):
    each is the first sample above level + hysteresis after one below level - hysteresis."""
    import numpy as np
    idx = np.flatnonzero(np.abs(v - level) > hysteresis)
    high = v[idx] > level
    ups = idx[1:][high[1:] & ~high[:-1]]
    return t[ups]


def frequency(t, v, level=0.0, hysteresis=0.3):
    import numpy as np
    ups = rising(t, v, level, hysteresis)
    return 1.0 / np.mean(np.diff(ups))
