"""halvren: the Halvren meter behind halvren-scpi, from Python, through PyVISA (pyvisa-py).

    import halvren
    with halvren.Meter() as m:
        print(m.measure("voltage-dc"))
"""

import importlib

# The one version of the project: CMake reads it for the bridge, the man pages and the packages.
__version__ = "1.0.0"

# Imported at once, ahead of any "import halvren.load", so that the name is the function, not the
# module (an import of a submodule binds it only when it is first loaded). It imports nothing
# heavy until it is called.
from .load import BadFile, Capture, Record, load  # noqa: E402

from .errors import (AcquisitionTimeout, BadReply, BadValue, Busy, ConnectionLost, HalvrenError,
                     LinkDown, Locked, NoAnswer, NotRunning, ReplyTimeout, ScpiError,
                     TransientError)

# Imported on first use: PyVISA and NumPy take a fifth of a second, which a program spends only
# once its signal handling is in place (halvren.programs.launch).
_LAZY = {
    "METER_FUNCTIONS": "dmm", "MeterFunction": "dmm", "MeterResult": "dmm",
    "DEFAULT_ADDRESS": "scpi", "DEFAULT_TIMEOUT": "scpi", "MODES": "scpi", "Connection": "scpi",
    "resource_name": "scpi",
    "SETTINGS": "meter", "Identity": "meter", "Meter": "meter",
    "CHANNELS": "waveforms", "Frame": "waveforms", "Preamble": "waveforms", "Waveform": "waveforms",
}


def __getattr__(name: str):
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    value = getattr(importlib.import_module("." + module, __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list:
    return sorted(set(globals()) | set(_LAZY))


__all__ = ["DEFAULT_ADDRESS", "DEFAULT_TIMEOUT", "CHANNELS", "MODES", "SETTINGS", "Connection",
           "resource_name", "MeterFunction", "METER_FUNCTIONS", "MeterResult",
           "AcquisitionTimeout", "BadReply", "BadValue", "Busy", "ConnectionLost", "HalvrenError",
           "LinkDown", "Locked", "NoAnswer", "NotRunning", "ReplyTimeout", "ScpiError",
           "TransientError", "__version__", "Identity", "Meter", "Frame", "Preamble", "Waveform",
           "load", "Capture", "Record", "BadFile"]
