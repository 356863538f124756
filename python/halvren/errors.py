"""What can go wrong between a script and the bridge, as exceptions a program can report in one
line.

Every exception here derives from HalvrenError; its text is the whole line a program prints.
"""

from __future__ import annotations

from typing import Sequence

__all__ = ["UNDEFINED_HEADER", "SETTINGS_CONFLICT", "DATA_UNAVAILABLE", "TRANSPORT_ERROR",
           "WAIT_BOUND", "HalvrenError", "BadValue", "NotRunning", "Busy", "Locked",
           "ConnectionLost", "NoAnswer", "ReplyTimeout", "ScpiError", "TransientError", "LinkDown",
           "AcquisitionTimeout", "BadReply", "from_queue"]

# The codes of the bridge's queued errors that a client acts on.
UNDEFINED_HEADER = -113   # a command this bridge does not have
SETTINGS_CONFLICT = -221  # refused in the meter's current mode
DATA_UNAVAILABLE = -230   # no reading yet, a channel not in the acquisition, a wait that ran out
TRANSPORT_ERROR = -310    # the meter link: one invalid record, or a link that no longer answers
# How long the bridge's *OPC? and *WAI wait for a single acquisition or a function change before
# they give up with DATA_UNAVAILABLE; a client that waits longer asks again.
WAIT_BOUND = 5.0


class HalvrenError(Exception):
    """Any failure of the halvren module."""


class BadValue(HalvrenError, ValueError):
    """A value that the meter does not take, refused before anything is sent."""


class NotRunning(HalvrenError):
    """Nothing listens at the address: the bridge is not running there."""

    def __init__(self, address: str, reason: str):
        super().__init__("no bridge at %s: %s (is halvren-scpi running?)" % (address, reason))
        self.address = address


class Busy(HalvrenError):
    """The bridge closed the connection at once: another client holds its one client slot."""

    def __init__(self, address: str):
        super().__init__("the bridge at %s is busy: another client holds its connection "
                         "(ours was closed at once)" % address)
        self.address = address


class Locked(HalvrenError):
    """The sequence lock was not granted: another client holds it, or the bridge serves one
    client at a time and has no lock."""

    def __init__(self, address: str, reason: str):
        super().__init__("no lock on the meter at %s: %s" % (address, reason))
        self.address = address


class ConnectionLost(HalvrenError):
    """The bridge went away (stopped, interrupted, unplugged) or closed the connection."""

    def __init__(self, address: str, detail: str = "the bridge closed the connection"):
        super().__init__("lost the connection to %s: %s" % (address, detail))
        self.address = address
        self.detail = detail


class NoAnswer(HalvrenError):
    """The bridge accepted the connection (or a command) and then said nothing in time."""

    def __init__(self, address: str, command: str, seconds: float):
        super().__init__("no answer from %s to %s within %g s" % (address, command, seconds))
        self.address = address
        self.command = command
        self.seconds = seconds


class ReplyTimeout(NoAnswer):
    """A query got no reply in time. The connection is closed: a late reply would otherwise be
    read as the answer to the next query."""


class ScpiError(HalvrenError):
    """An error the bridge queued: its SCPI code and message, and the command that caused it.
    others: the other errors drained with it, in queue order (reported, never dropped)."""

    def __init__(self, code: int, message: str, command: str = "",
                 others: Sequence["ScpiError"] = ()):
        self.code = code
        self.message = message
        self.command = command
        self.others = list(others)
        super().__init__(self._text())

    def _own(self) -> str:
        text = '%d "%s"' % (self.code, self.message)
        return "%s: %s" % (self.command, text) if self.command else text

    def _text(self) -> str:
        text = self._own()
        if self.others:
            text += " (also queued: %s)" % ", ".join(
                '%d "%s"' % (e.code, e.message) for e in self.others)
        return text

    def again(self, command: str, others: Sequence["ScpiError"] = ()) -> "ScpiError":
        """The same error, of the same kind, as caused by command."""
        return type(self)(self.code, self.message, command, others)


class TransientError(ScpiError):
    """-310 once while the meter link still answers (such as one invalid meter record): the next
    reading may well work."""

    def _own(self) -> str:
        return super()._own() + ": a transient meter error (the link still answers)"


class LinkDown(ScpiError):
    """-310 and the meter link no longer answers: it stays down until the bridge is restarted."""

    def _own(self) -> str:
        return super()._own() + ": the meter link failed; restart the bridge to reconnect"


class AcquisitionTimeout(ScpiError):
    """-230 after SING: the single acquisition did not complete within the bridge's WAIT_BOUND."""

    def _own(self) -> str:
        return (super()._own() + ": the single acquisition did not complete within the bridge's"
                " %g s bound" % WAIT_BOUND)


class BadReply(HalvrenError):
    """A reply outside the protocol: the bridge (or whatever answered) sent what no command
    answers."""

    def __init__(self, command: str, what: str, reply):
        text = reply if isinstance(reply, str) else bytes(reply[:80]).decode("latin-1")
        super().__init__("%s: %s: %r" % (command, what, text[:80]))
        self.command = command


def from_queue(line: str, command: str = "") -> ScpiError:
    """The exception for one SYST:ERR? line, such as -222,"Invalid parameter" (-310 as a
    ScpiError: whether it is transient takes a look at the link, which Connection does)."""
    code, sep, message = line.strip().partition(",")
    message = message.strip()
    try:
        number = int(code)
    except ValueError:
        number = 0
    if (not sep or number >= 0 or len(message) < 2 or not message.startswith('"')
            or not message.endswith('"')):
        raise BadReply("SYST:ERR?", "not an error queue entry", line)
    return ScpiError(number, message[1:-1].replace('\\"', '"').replace("\\\\", "\\"), command)
