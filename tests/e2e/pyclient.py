"""The halvren Python package and its programs as pip installs them: the build tree's staged
install (HALVREN_PYTHON, which CTest also puts on PYTHONPATH), so that the tests import the package
and run its entry-point programs as users do. conftest.py puts it in place for every test file."""

import importlib.abc
import os
import subprocess
import sys

from harness import SOURCE

PYTHON = (os.environ.get("HALVREN_PYTHON")
          or os.path.join(os.environ.get("HALVREN_BUILD") or os.path.join(SOURCE, "build"),
                          "python", "build", "stage"))

PROGRAM_TIMEOUT = 60


class _NotStaged(importlib.abc.MetaPathFinder):
    """Fails an import of halvren saying why, rather than finding an installed copy."""

    def find_spec(self, name, path, target=None):
        if name == "halvren":
            # not an ImportError: pytest.importorskip would skip the tests instead
            raise RuntimeError("no staged halvren package at %s: build first (cmake --build)"
                               % PYTHON)
        return None


def use_staged():
    """The staged package first on sys.path, and on the PYTHONPATH of the programs the tests run.
    A build of the bridge alone stages none: its tests run all the same, and an import of halvren
    fails saying so."""
    if not os.path.isfile(os.path.join(PYTHON, "halvren", "__init__.py")):
        sys.meta_path.insert(0, _NotStaged())
        return
    if PYTHON not in sys.path:
        sys.path.insert(0, PYTHON)
    os.environ["PYTHONPATH"] = PYTHON + (os.pathsep + os.environ["PYTHONPATH"]
                                         if os.environ.get("PYTHONPATH") else "")


def address(bridge):
    return "127.0.0.1:%d" % bridge.port


def path(name):
    """The entry-point program <name> that pip wrote."""
    return os.path.join(PYTHON, "bin", name)


def program(name, *args, timeout=PROGRAM_TIMEOUT, **kw):
    """Runs the program <name> (through its own #! line); returns the CompletedProcess, as text."""
    return subprocess.run([path(name)] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout, **kw)


def png_metadata(path):
    """The JSON a program wrote into a PNG's Description text (Pillow; callers skip without it)."""
    import json
    from PIL import Image
    with Image.open(path) as picture:
        return json.loads(picture.text["Description"])


def csv_comments(text):
    """The "# key: value" lines above a CSV's header, as a dictionary."""
    out = {}
    for line in text.splitlines():
        if not line.startswith("# "):
            break
        key, _, value = line[2:].partition(": ")
        out[key] = value
    return out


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
