"""halvren: the Halvren meter behind halvren-scpi, from Python, through PyVISA (pyvisa-py).

    import halvren
    with halvren.Meter() as m:
        print(m.measure("voltage-dc"))
"""

__version__ = "1.0.0"  # the project version in CMakeLists.txt

from .scpi import DEFAULT_ADDRESS, DEFAULT_TIMEOUT, Connection, resource_name
from .dmm import METER_FUNCTIONS, MeterFunction, MeterResult
from .errors import (AcquisitionTimeout, BadReply, Busy, ConnectionLost, HalvrenError, LinkDown,
                     LinkFailure, NoAnswer, NotRunning, ReplyTimeout, ScpiError, TransientError)
from .device import CHANNELS, MODES, Identity, Meter
from .waveforms import Frame, Preamble, Waveform

__all__ = ["DEFAULT_ADDRESS", "DEFAULT_TIMEOUT", "CHANNELS", "MODES", "Connection", "resource_name",
           "MeterFunction", "METER_FUNCTIONS", "MeterResult", "AcquisitionTimeout", "Busy",
           "BadReply", "ConnectionLost", "HalvrenError", "LinkDown", "LinkFailure", "NoAnswer",
           "NotRunning", "ReplyTimeout", "ScpiError", "TransientError", "__version__", "Identity", "Meter", "Frame", "Preamble", "Waveform"]
