"""The SCPI connection to the bridge: opened through PyVISA (pyvisa-py backend), then spoken
directly on the session's socket, so that a closed connection, a reset and an interrupt are noticed
at once, and no exchange waits on TCP's delayed ACK.

One connection serves one thread at a time; the bridge itself serves one client at a time.
"""

from __future__ import annotations

import errno
import math
import os
import reprlib
import socket
import struct
import threading
import time
from typing import Callable, Sequence, TypeVar

import pyvisa
from pyvisa import rname

from . import errors

__all__ = ["DEFAULT_ADDRESS", "DEFAULT_TIMEOUT", "MAX_SECONDS", "MODES", "Connection",
           "check_timeout", "resource_name"]

DEFAULT_ADDRESS = "127.0.0.1:5025"
# Above a full two-channel capture at 115200 baud (about 11.7 s) and the bridge's own 15 s bound.
DEFAULT_TIMEOUT = 20.0
# A bridge answers *IDN? without asking the meter, in well under a millisecond.
_PROBE_TIMEOUT = 2.0
# The bridge frees its slot only once the previous session has fully ended (up to about 1 s):
# retry past that before calling it busy.
_BUSY_RETRY = 2.0
_QUEUE_DEPTH = 16  # the bridge keeps at most 16 errors
# How often a pending read looks at the cancel event (SIGTERM in the programs).
_SLICE = 0.1
_MAX_LINE = 1 << 16
_CHUNK = 1 << 16  # read at once: a preview frame whole, a full record in a few reads
_MAX_BLOCK = 1 << 26  # far above a full two-channel capture; a larger count is a broken reply
MODES = {"dmm": "DMM", "scope": "SCOP", "gen": "GEN"}  # by name: the SYST:MODE word

T = TypeVar("T")


def resource_name(address: str) -> str:
    """The VISA resource string of HOST:PORT; a string with "::" is taken as a resource already
    and must be a TCP socket resource."""
    if "::" in address and address[:1].isalpha():
        _socket_resource(address)
        return address
    host, sep, port = address.rpartition(":")
    if host.startswith("[") or ":" in host:
        raise errors.HalvrenError(
            "IPv6 address %r: pyvisa-py connects over IPv4 only; use the bridge's IPv4 address, "
            "e.g. 127.0.0.1:%s" % (address, port if port.isdigit() else "5025"))
    if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise errors.HalvrenError("bad address %r: expected HOST:PORT" % address)
    return "TCPIP::%s::%s::SOCKET" % (host, port)


def _socket_resource(resource: str) -> str:
    """HOST:PORT of a TCPIP::HOST::PORT::SOCKET resource."""
    try:
        parsed = rname.parse_resource_name(resource)
    except (pyvisa.errors.Error, ValueError) as e:
        raise errors.HalvrenError("bad resource %r: %s" % (resource, e)) from e
    if not isinstance(parsed, rname.TCPIPSocket):
        raise errors.HalvrenError(
            "resource %r is not a TCP socket: the bridge speaks SCPI over raw TCP "
            "(TCPIP::HOST::PORT::SOCKET)" % resource)
    return "%s:%s" % (parsed.host_address, parsed.port)


def _timeval(seconds: float) -> bytes:
    """A struct timeval for SO_RCVTIMEO / SO_SNDTIMEO: at least 1 µs (0 would mean no bound),
    at most what the kernel keeps (it takes a longer one as none)."""
    whole, micro = divmod(max(1, round(seconds * 1e6)), 1000000)
    return struct.pack("ll", min(whole, 2 ** 62), micro)


# The longest wait Python's locks and socket time-outs take (about 292 years on 64-bit Linux):
# beyond it they raise OverflowError.
MAX_SECONDS = threading.TIMEOUT_MAX


def check_timeout(seconds: float) -> float:
    try:
        value = float(seconds) if isinstance(seconds, (int, float)) else math.nan
    except OverflowError:  # an int beyond any double
        value = math.inf
    if isinstance(seconds, bool) or not (math.isfinite(value) and 0 < value <= MAX_SECONDS):
        raise errors.BadValue("bad timeout %s: a finite number of seconds above 0, at most %d"
                              % (reprlib.repr(seconds), MAX_SECONDS))
    return value


class Connection:
    """An open SCPI connection. With strict=True every command is followed by SYST:ERR?, and an
    error it queued is raised as ScpiError; queries answered NAN raise in either mode.

    cancel: an event that, once set, makes a pending exchange give up (within 0.1 s) with
    KeyboardInterrupt, as Ctrl-C does; the connection is then aborted."""

    def __init__(self, address: str = DEFAULT_ADDRESS, *, resource: str | None = None,
                 timeout: float = DEFAULT_TIMEOUT, strict: bool = False,
                 cancel: threading.Event | None = None):
        self.timeout = check_timeout(timeout)
        self.resource = resource_name(resource or address)
        self.address = _socket_resource(self.resource)
        self.strict = strict
        self.cancel = cancel
        self._manager = pyvisa.ResourceManager("@py")
        self._inst = None
        self._sock: socket.socket | None = None
        self._buf = bytearray()
        self._chunk = memoryview(bytearray(_CHUNK))
        self._open()

    # --- opening and closing ---

    def _open(self) -> None:
        deadline = time.monotonic() + _BUSY_RETRY
        while True:
            self._connect()
            try:
                idn = self._exchange("*IDN?", lambda d: self._line("*IDN?", d),
                                     min(self.timeout, _PROBE_TIMEOUT))
            except errors.ConnectionLost as e:
                # accepted, then closed without a word: another client holds the slot, or the
                # previous session of ours is still ending
                if time.monotonic() >= deadline:
                    raise errors.Busy(self.address) from e
                time.sleep(0.02)
                continue
            except errors.ReplyTimeout as e:
                raise errors.NoAnswer(self.address, "*IDN?", e.seconds) from e
            if not idn.startswith("Halvren,"):
                self.close()
                raise errors.HalvrenError("%s is not a Halvren bridge: *IDN? answered %r"
                                          % (self.address, idn[:80]))
            self.idn = idn
            return

    def _connect(self) -> None:
        try:
            inst = self._manager.open_resource(
                self.resource, read_termination="\n", write_termination="\n",
                open_timeout=int(min(self.timeout, 10.0) * 1000))
        except pyvisa.errors.Error as e:
            raise errors.HalvrenError("cannot open %s: %s" % (self.address, e)) from e
        except Exception as e:  # pyvisa-py raises a bare Exception("could not connect: ...")
            raise errors.NotRunning(self.address, str(e)) from e
        sock = inst.visalib.sessions[inst.session].interface
        # pyvisa-py connects without blocking and reports success once the socket is ready,
        # refused or not
        failure = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if failure:
            inst.close()
            raise errors.NotRunning(self.address, "connection refused" if
                                    failure == errno.ECONNREFUSED else os.strerror(failure))
        # a setting has no reply: with Nagle on, the next line waits for the delayed ACK
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # Blocking, the kernel bounding each wait: a read is one recv_into() that returns within
        # _SLICE (the cancel event, the deadline), where a Python socket with a time-out polls
        # before every recv; a send gives up after the timeout on a bridge that stopped reading.
        sock.settimeout(None)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, _timeval(_SLICE))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, _timeval(self.timeout))
        self._wait = _SLICE
        self._inst, self._sock = inst, sock
        self._buf.clear()

    def close(self) -> None:
        """A normal close: the bridge sees the end of our input."""
        self._release(False)

    def abort(self) -> None:
        """Closes with a reset (SO_LINGER 0), so that the bridge ends the session at once: for a
        command abandoned midway (interrupt, failure mid-transfer)."""
        self._release(True)

    def _release(self, reset: bool) -> None:
        inst, sock = self._inst, self._sock
        self._inst = self._sock = None
        self._buf.clear()
        if inst is None:
            return
        try:
            if reset:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            inst.close()
        except Exception:  # already broken: nothing left to release
            pass

    @property
    def closed(self) -> bool:
        return self._sock is None

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb) -> None:
        # a failure midway has reset the connection already; an interrupt or a foreign error
        # abandons whatever the bridge may still be doing
        if kind is None or issubclass(kind, errors.HalvrenError):
            self.close()
        else:
            self.abort()

    # --- the wire ---

    def _exchange(self, command: str, body: Callable[[float], T],
                  timeout: float | None = None, before: Sequence[str] = ()) -> T:
        """Sends command and runs body(deadline) to read its reply. Anything that leaves the
        stream out of step closes the connection: a reset when we abandon the command."""
        if self._sock is None:
            raise errors.ConnectionLost(self.address, "the connection is closed")
        seconds = self.timeout if timeout is None else timeout
        try:
            self._send(command, before)
            return body(time.monotonic() + seconds)
        except errors.ConnectionLost:
            self.abort()
            raise
        except errors.ReplyTimeout as e:
            self.abort()  # a late reply would be read as the answer to the next query
            raise errors.ReplyTimeout(self.address, command, seconds) from e
        except (socket.timeout, TimeoutError) as e:
            self.abort()
            raise errors.ReplyTimeout(self.address, command, seconds) from e
        except OSError as e:
            self.abort()
            raise errors.ConnectionLost(
                self.address, "%s: %s" % (command, e.strerror or e)) from e
        except BaseException:  # KeyboardInterrupt, a framing error: the reply is abandoned
            self.abort()
            raise

    def _send(self, command: str, before: Sequence[str] = ()) -> None:
        try:
            data = "".join(line + "\n" for line in (*before, command)).encode("utf-8")
        except UnicodeEncodeError as e:
            raise errors.HalvrenError("%r: not a command: %s" % (command, e)) from e
        try:
            self._sock.sendall(data)  # one segment for settings and the query after them
        except BlockingIOError as e:  # SO_SNDTIMEO ran out
            raise TimeoutError(command) from e

    def _fill(self, command: str, deadline: float) -> None:
        """Waits for more bytes of the reply to command and appends them to the buffer."""
        n = self._read(command, self._chunk, deadline, lambda: "(%s got no reply)" % command)
        self._buf += self._chunk[:n]

    def _read(self, command: str, into: memoryview, deadline: float,
              lost: Callable[[], str]) -> int:
        """Waits for bytes of the reply to command and reads them into into (one recv_into() of
        the blocking socket): how many; lost() ends the message when the bridge closes the
        connection instead. A wait looks at the cancel event every _SLICE."""
        sock = self._sock
        while True:
            if self.cancel is not None and self.cancel.is_set():
                raise KeyboardInterrupt
            left = deadline - time.monotonic()
            if left <= 0:
                raise errors.ReplyTimeout(self.address, command, self.timeout)
            wait = min(left, _SLICE)
            if wait < _SLICE or self._wait < _SLICE:  # near the deadline, or just past one
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, _timeval(wait))
                self._wait = wait
            try:
                n = sock.recv_into(into)
            except BlockingIOError:  # SO_RCVTIMEO ran out
                continue
            if n == 0:
                raise errors.ConnectionLost(
                    self.address, "the bridge closed the connection %s" % lost())
            return n

    def _line(self, command: str, deadline: float) -> str:
        scanned = 0
        while True:
            end = self._buf.find(b"\n", scanned)
            if end >= 0:
                line = bytes(self._buf[:end])
                del self._buf[:end + 1]
                return line.rstrip(b"\r").decode("utf-8", "replace")
            scanned = len(self._buf)
            if scanned > _MAX_LINE:
                raise errors.BadReply(command, "a reply line without an end", self._buf)
            self._fill(command, deadline)

    def _block(self, command: str, deadline: float) -> bytes | None:
        """The data of a definite-length block, or None when the reply is NAN."""
        while not self._buf:
            self._fill(command, deadline)
        if self._buf[0] != ord("#"):
            line = self._line(command, deadline)
            if line == "NAN":
                return None
            raise errors.BadReply(command, "neither a block nor NAN", line)
        while len(self._buf) < 2:
            self._fill(command, deadline)
        digits = self._buf[1] - ord("0")
        if not 1 <= digits <= 9:
            raise errors.BadReply(command, "a block header without a length", self._buf[:12])
        while len(self._buf) < 2 + digits:
            self._fill(command, deadline)
        count = bytes(self._buf[2:2 + digits])
        if not count.isdigit() or int(count) > _MAX_BLOCK:
            raise errors.BadReply(command, "a block length that is not a byte count",
                                  self._buf[:2 + digits])
        size = int(count)
        start = 2 + digits
        if len(self._buf) > start + size:  # all here already: one copy
            data = self._buf[start:start + size + 1]
            del self._buf[:start + size + 1]
        else:
            del self._buf[:start]
            data = self._exactly(command, size + 1, deadline)
        if data[size] != ord("\n"):
            raise errors.BadReply(command, "a block that does not end with one line feed",
                                  data[max(0, size - 8):size + 1])
        return bytes(memoryview(data)[:size])

    def _exactly(self, command: str, size: int, deadline: float) -> bytearray:
        out = bytearray(size)
        have = min(size, len(self._buf))
        out[:have] = self._buf[:have]
        del self._buf[:have]
        view = memoryview(out)
        while have < size:
            have += self._read(command, view[have:], deadline,
                               lambda: "%d bytes into the reply to %s" % (have, command))
        return out

    # --- commands ---

    def write(self, command: str) -> None:
        """Sends one line; in strict mode, raises the error it queued."""
        if not self.strict:
            self._exchange(command, lambda deadline: None)
            return
        # the check goes in the same segment as the command
        line = self._exchange("SYST:ERR?", lambda d: self._line("SYST:ERR?", d), before=(command,))
        if not line.startswith("0,"):
            queued = [errors.from_queue(line)] + self.errors()
            raise self._named(queued[0], command, queued[1:])

    def _settings(self, before: Sequence[str]) -> Sequence[str]:
        """The settings to send along with the next query: in strict mode each is sent and
        checked on its own instead."""
        if not self.strict:
            return before
        for line in before:
            self.write(line)
        return ()

    def query(self, command: str, *, before: Sequence[str] = ()) -> str:
        """One reply line; a failed query (NAN) raises the error it caused. before: settings
        (lines without a reply) sent ahead of it."""
        reply = self._exchange(command, lambda deadline: self._line(command, deadline),
                               before=self._settings(before))
        if reply == "NAN":
            self._raise_queued(command)
        if self.strict:
            self.check(command)
        return reply

    def query_block(self, command: str, *, before: Sequence[str] = ()) -> bytes:
        """The data of the definite-length block that answers command; before as for query()."""
        data = self._exchange(command, lambda deadline: self._block(command, deadline),
                              before=self._settings(before))
        if data is None:
            self._raise_queued(command)
        if self.strict:
            self.check(command)
        return data

    def errors(self) -> list[errors.ScpiError]:
        """Every queued error, oldest first, as ScpiError values; the queue is then empty."""
        out = []
        for _ in range(_QUEUE_DEPTH + 1):
            line = self._exchange("SYST:ERR?", lambda d: self._line("SYST:ERR?", d))
            if line.startswith("0,"):
                break
            out.append(errors.from_queue(line))
        return out

    def _raise_queued(self, command: str):
        """A query answered NAN: its own error is the newest in the queue (the bridge queues one
        per failed command); older ones came from earlier commands and go along with it."""
        queued = self.errors()
        if not queued:
            raise errors.HalvrenError("%s failed and the bridge queued no error" % command)
        if len(queued) >= _QUEUE_DEPTH:
            # a full queue drops new entries: the newest one may not be this command's
            raise errors.HalvrenError(
                "%s failed with the bridge's error queue full, so its own error is not known "
                "(drained: %s)" % (command, ", ".join('%d "%s"' % (e.code, e.message)
                                                       for e in queued)))
        raise self._named(queued[-1], command, queued[:-1])

    def check(self, command: str = "") -> None:
        """Raises the oldest queued error, with the rest of the queue (then empty), if any."""
        queued = self.errors()
        if queued:
            raise self._named(queued[0], command, queued[1:])

    def _named(self, cause: errors.ScpiError, command: str, others) -> errors.ScpiError:
        if cause.code != errors.TRANSPORT_ERROR:
            return cause.again(command, others)
        # -310 is one invalid record as well as a dead link: one cheap meter query tells them
        reply = self._exchange("SYST:MODE?", lambda d: self._line("SYST:MODE?", d))
        if reply in MODES.values():
            return errors.TransientError(cause.code, cause.message, command, others)
        self.errors()  # the -310 of the check itself
        return errors.LinkDown(cause.code, cause.message, command, others)

