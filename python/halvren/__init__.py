"""halvren: the Halvren meter behind halvren-scpi, from Python, through PyVISA (pyvisa-py).

    import halvren
    with halvren.meter() as m:
        print(m.measure("voltage-dc"))
"""

from .scpi import DEFAULT_ADDRESS, DEFAULT_TIMEOUT, connection, resourceName
from .dmm import meterFunction, meterFunctions, meterResult
from .errors import (acquisitionTimeout, busy, connectionLost, halvrenError, linkFailure,
                     notRunning, replyTimeout, scpiError)
from .device import CHANNELS, MODES, identity, meter
from .waveforms import frame, preamble, waveform

__all__ = ["DEFAULT_ADDRESS", "DEFAULT_TIMEOUT", "CHANNELS", "MODES", "connection", "resourceName",
           "meterFunction", "meterFunctions", "meterResult", "acquisitionTimeout", "busy",
           "connectionLost", "halvrenError", "linkFailure", "notRunning", "replyTimeout",
           "scpiError", "identity", "meter", "frame", "preamble", "waveform"]
