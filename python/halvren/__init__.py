"""halvren: the Halvren meter behind halvren-scpi, from Python, through PyVISA (pyvisa-py).

    import halvren
    with halvren.Meter() as m:
        print(m.measure("voltage-dc"))
"""

# The one version of the project: CMake reads it for the bridge, the man pages and the packages.
__version__ = "1.0.0"

from .scpi import DEFAULT_ADDRESS, DEFAULT_TIMEOUT, Connection, resource_name
from .dmm import METER_FUNCTIONS, MeterFunction, MeterResult
from .errors import (AcquisitionTimeout, Busy, ConnectionLost, HalvrenError, LinkFailure,
                     NotRunning, ReplyTimeout, ScpiError)
from .device import CHANNELS, MODES, Identity, Meter
from .waveforms import Frame, Preamble, Waveform

__all__ = ["__version__", "DEFAULT_ADDRESS", "DEFAULT_TIMEOUT", "CHANNELS", "MODES", "Connection", "resource_name",
           "MeterFunction", "METER_FUNCTIONS", "MeterResult", "AcquisitionTimeout", "Busy",
           "ConnectionLost", "HalvrenError", "LinkFailure", "NotRunning", "ReplyTimeout",
           "ScpiError", "Identity", "Meter", "Frame", "Preamble", "Waveform"]
