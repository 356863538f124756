"""What can go wrong between a script and the bridge, as exceptions a program can report in one
line.

Every exception here derives from HalvrenError; its text is the whole line a program prints.
"""

from __future__ import annotations


class HalvrenError(Exception):
    """Any failure of the halvren module."""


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


class ConnectionLost(HalvrenError):
    """The connection broke during a command (the bridge stopped, or closed it)."""


class ReplyTimeout(HalvrenError):
    """A query got no reply in time. The connection is closed: a late reply would otherwise be
    read as the answer to the next query."""

    def __init__(self, command: str, seconds: float):
        super().__init__("%s got no reply within %g s" % (command, seconds))
        self.command = command
        self.seconds = seconds


class ScpiError(HalvrenError):
    """An error the bridge queued: its SCPI code and message, and the command that caused it."""

    def __init__(self, code: int, message: str, command: str = ""):
        self.code = code
        self.message = message
        self.command = command
        super().__init__(self._text())

    def _text(self) -> str:
        text = '%d "%s"' % (self.code, self.message)
        return "%s: %s" % (self.command, text) if self.command else text


class LinkFailure(ScpiError):
    """-310: the bridge's serial link to the meter failed; it stays failed until the bridge is
    restarted."""

    def _text(self) -> str:
        return super()._text() + ": the meter link failed; restart the bridge to reconnect"


class AcquisitionTimeout(ScpiError):
    """-230 after SING: the single acquisition did not complete within the bridge's 5 s bound."""

    def _text(self) -> str:
        return (super()._text()
                + ": the single acquisition did not complete within the bridge's 5 s bound")


def from_queue(line: str, command: str = "") -> ScpiError:
    """The exception for one SYST:ERR? line, such as -222,"Invalid parameter"."""
    code, _, message = line.partition(",")
    message = message.strip().strip('"')
    number = int(code)
    kind = LinkFailure if number == -310 else ScpiError
    return kind(number, message, command)
