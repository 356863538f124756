"""halvren: the Halvren meter behind halvren-scpi, from Python, through PyVISA (pyvisa-py).

    import halvren
    with halvren.Meter() as m:
        print(m.measure("voltage-dc"))
"""

# The one version of the project: CMake reads it for the bridge, the man pages and the packages.
__version__ = "1.0.0"

from .scpi import DEFAULT_ADDRESS, DEFAULT_TIMEOUT, Connection, resource_name
from .dmm import METER_FUNCTIONS, MeterFunction, MeterResult
from .errors import (AcquisitionTimeout, BadReply, Busy, ConnectionLost, HalvrenError, LinkDown,
                     LinkFailure, NoAnswer, NotRunning, ReplyTimeout, ScpiError, TransientError)
from .device import CHANNELS, MODES, SETTINGS, BadValue, Identity, Meter
from .waveforms import Frame, Preamble, Waveform

__all__ = ["DEFAULT_ADDRESS", "DEFAULT_TIMEOUT", "CHANNELS", "MODES", "SETTINGS", "Connection",
           "resource_name", "MeterFunction", "METER_FUNCTIONS", "MeterResult",
           "AcquisitionTimeout", "BadReply", "BadValue", "Busy", "ConnectionLost", "HalvrenError",
           "LinkDown", "LinkFailure", "NoAnswer", "NotRunning", "ReplyTimeout", "ScpiError",
           "TransientError", "__version__", "Identity", "Meter", "Frame", "Preamble", "Waveform"]
