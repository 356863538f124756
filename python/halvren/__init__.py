"""halvren: the Halvren meter behind halvren-scpi, from Python, through PyVISA (pyvisa-py).

    import halvren
    with halvren.Meter() as m:
        print(m.measure("voltage-dc"))
"""

import importlib

# The one version of the project: CMake reads it for the bridge, the man pages and the packages.
__version__ = "1.0.0"

from .errors import (AcquisitionTimeout, BadReply, BadValue, Busy, ConnectionLost, HalvrenError,
                     LinkDown, Locked, NoAnswer, NotRunning, ReplyTimeout, ScpiError,
                     TransientError)

# Imported on first use: PyVISA and NumPy take a fifth of a second, which a program spends only
# once its signal handling is in place (halvren.programs.launch).
_LAZY = {
    "METER_FUNCTIONS": "dmm", "MeterFunction": "dmm", "MeterResult": "dmm",
    "DEFAULT_ADDRESS": "scpi", "DEFAULT_TIMEOUT": "scpi", "MODES": "scpi", "Connection": "scpi",
    "resource_name": "scpi",
    "SETTINGS": "device", "Identity": "device", "Meter": "device",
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
           "TransientError", "__version__", "Identity", "Meter", "Frame", "Preamble", "Waveform"]
