"""The SCPI connection to the bridge through PyVISA (pyvisa-py backend): open with the right
terminations and timeout, tell a stopped or busy bridge apart, and turn PyVISA's failures and the
bridge's NAN replies into halvren exceptions.

One connection serves one thread at a time; the bridge itself serves one client at a time.
"""

from __future__ import annotations

import time
from typing import Optional

import pyvisa

from . import errors

DEFAULT_ADDRESS = "127.0.0.1:5025"
# Above a full two-channel capture at 115200 baud (about 11.7 s) and the bridge's own 15 s bound.
DEFAULT_TIMEOUT = 20.0
# A bridge answers *IDN? without asking the meter, in well under a millisecond; a connection that
# gets no answer in this time was closed at once (PyVISA reports that as a time-out).
_PROBE_TIMEOUT = 0.25
# The bridge frees its slot only once the previous session has fully ended: retry this long
# before calling it busy.
_BUSY_RETRY = 0.75
_QUEUE_DEPTH = 16  # the bridge keeps at most 16 errors


def resource_name(address: str) -> str:
    """The VISA resource string of HOST:PORT; a string with "::" is taken as a resource already."""
    if "::" in address:
        return address
    host, sep, port = address.rpartition(":")
    if not sep or not host or not port.isdigit():
        raise errors.HalvrenError("bad address %r: expected HOST:PORT" % address)
    return "TCPIP::%s::%s::SOCKET" % (host.strip("[]"), port)


class Connection:
    """An open SCPI connection. With strict=True every command is followed by SYST:ERR?, and an
    error it queued is raised as ScpiError; queries answered NAN raise in either mode."""

    def __init__(self, address: str = DEFAULT_ADDRESS, *, resource: Optional[str] = None,
                 timeout: float = DEFAULT_TIMEOUT, strict: bool = False):
        self.address = resource or address
        self.resource = resource or resource_name(address)
        self.timeout = timeout
        self.strict = strict
        self._manager = pyvisa.ResourceManager("@py")
        self._inst = None
        self._open()

    # --- opening and closing ---

    def _open(self) -> None:
        deadline = time.monotonic() + _BUSY_RETRY
        while True:
            inst = self._open_once()
            try:
                inst.timeout = _PROBE_TIMEOUT * 1000
                idn = inst.query("*IDN?")
            except (pyvisa.errors.VisaIOError, ConnectionResetError, BrokenPipeError) as e:
                # accepted, then closed without a word: PyVISA sees that as a time-out
                inst.close()
                if (isinstance(e, pyvisa.errors.VisaIOError)
                        and e.error_code != pyvisa.constants.StatusCode.error_timeout):
                    raise errors.HalvrenError("cannot talk to %s: %s" % (self.address, e)) from None
                if time.monotonic() >= deadline:
                    raise errors.Busy(self.address) from None
                continue
            except ConnectionRefusedError:
                inst.close()
                raise errors.NotRunning(self.address, "connection refused") from None
            except OSError as e:
                inst.close()
                raise errors.NotRunning(self.address, e.strerror or str(e)) from None
            if not idn.startswith("Halvren,"):
                inst.close()
                raise errors.HalvrenError("%s is not a Halvren bridge: *IDN? answered %r"
                                          % (self.address, idn))
            inst.timeout = self.timeout * 1000
            self._inst = inst
            self.idn = idn
            return

    def _open_once(self):
        try:
            return self._manager.open_resource(self.resource, read_termination="\n",
                                               write_termination="\n", timeout=self.timeout * 1000)
        except pyvisa.errors.Error as e:
            raise errors.HalvrenError("cannot open %s: %s" % (self.address, e)) from None
        except Exception as e:  # pyvisa-py raises a bare Exception("could not connect: ...")
            raise errors.NotRunning(self.address, str(e)) from None

    def close(self) -> None:
        if self._inst is not None:
            inst, self._inst = self._inst, None
            try:
                inst.close()
            except Exception:  # already broken: nothing left to release
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _live(self):
        if self._inst is None:
            raise errors.ConnectionLost("the connection to %s is closed" % self.address)
        return self._inst

    # --- commands ---

    def _call(self, command: str, fn, *args, **kwargs):
        inst = self._live()
        try:
            return fn(inst, *args, **kwargs)
        except pyvisa.errors.VisaIOError as e:
            if e.error_code == pyvisa.constants.StatusCode.error_timeout:
                seconds = inst.timeout / 1000
                self.close()
                raise errors.ReplyTimeout(command, seconds) from None
            self.close()
            raise errors.ConnectionLost("%s to %s: %s" % (command, self.address, e)) from None
        except OSError as e:
            self.close()
            raise errors.ConnectionLost(
                "%s to %s: %s" % (command, self.address, e.strerror or e)) from None

    def write(self, command: str) -> None:
        """Sends one line; in strict mode, raises the first error it queued."""
        self._call(command, lambda inst: inst.write(command))
        if self.strict:
            self.check(command)

    def query(self, command: str) -> str:
        """One reply line; a failed query (NAN) raises the error the bridge queued for it."""
        reply = self._call(command, lambda inst: inst.query(command))
        if reply == "NAN":
            self._raise_queued(command)
        if self.strict:
            self.check(command)
        return reply

    def query_block(self, command: str) -> bytes:
        """The data of the definite-length block that answers command."""
        try:
            data = self._call(command, lambda inst: inst.query_binary_values(
                command, datatype="B", container=bytes))
        except (pyvisa.errors.InvalidBinaryFormat, ValueError):  # NAN in place of a block
            self._raise_queued(command)
        if self.strict:
            self.check(command)
        return data

    def _raise_queued(self, command: str):
        queued = self.errors()
        if not queued:
            raise errors.HalvrenError("%s failed and the bridge queued no error" % command)
        first = queued[0]
        raise type(first)(first.code, first.message, command)

    def errors(self) -> list:
        """Every queued error, oldest first, as ScpiError values; the queue is then empty."""
        out = []
        for _ in range(_QUEUE_DEPTH + 1):
            line = self._call("SYST:ERR?", lambda inst: inst.query("SYST:ERR?"))
            if line.startswith("0,"):
                break
            out.append(errors.from_queue(line))
        return out

    def check(self, command: str = "") -> None:
        """Raises the oldest queued error (the queue is emptied), if any."""
        queued = self.errors()
        if queued:
            first = queued[0]
            raise type(first)(first.code, first.message, command)
