"""What the three programs share: the options, the settings they make, how SIGINT and SIGTERM
stop them, one-line failures, writes that go out whole, and progress on standard error for
anything that takes longer than a second."""

from __future__ import annotations

import argparse
import contextlib
import errno
import math
import os
import re
import signal
import sys
import threading
import time
from typing import Callable, Sequence

from .. import errors
from ..meter import SETTINGS, Meter
from ..scpi import DEFAULT_ADDRESS, DEFAULT_TIMEOUT, MAX_SECONDS, MODES


def parser(prog: str, description: str, waits_for: str) -> argparse.ArgumentParser:
    """The shared options; waits_for ends the --timeout help: what the default leaves time for."""
    p = argparse.ArgumentParser(prog=prog, description=description)
    # A value with a unit ("--trigger-level -250mV", "-1e-3") is a value, not an option: argparse
    # takes only plain negative numbers so, by this matcher of its own.
    p._negative_number_matcher = re.compile(r"^-\.?\d")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--address", default=DEFAULT_ADDRESS, metavar="HOST:PORT",
                       help="the bridge's address (default %(default)s)")
    where.add_argument("--resource", metavar="RESOURCE",
                       help="a VISA TCP socket resource, TCPIP::HOST::PORT::SOCKET (IPv4)")
    p.add_argument("--timeout", type=positive_seconds, default=DEFAULT_TIMEOUT, metavar="S",
                   help="seconds to wait for one reply (default %(default)g: "
                        + waits_for + ")")
    return p


def _number(text: str) -> float:
    try:
        value = float(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError("%r is not a number" % text) from e
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError("%r is not a finite number" % text)
    return value


def seconds(text: str) -> float:
    """An option value of seconds: finite, 0 or more, and no longer than the platform's waits
    can take (argparse exits 2 otherwise)."""
    value = _number(text)
    if value < 0:
        raise argparse.ArgumentTypeError("%r is negative" % text)
    if value > MAX_SECONDS:
        raise argparse.ArgumentTypeError("%r is above %d, the longest wait this platform can time"
                                         % (text, MAX_SECONDS))
    return value


def positive_seconds(text: str) -> float:
    """An option value of seconds: finite and above 0."""
    value = seconds(text)
    if value == 0:
        raise argparse.ArgumentTypeError("%r is not above 0" % text)
    return value


def count(text: str) -> int:
    """An option value that counts: a whole number, 1 or more."""
    try:
        value = int(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError("%r is not a whole number" % text) from e
    if value < 1:
        raise argparse.ArgumentTypeError("%r is below 1" % text)
    return value


def add_how_long(group, count_help: str, duration_help: str) -> None:
    """--count and --duration, into a group of options that exclude each other."""
    group.add_argument("--count", type=count, metavar="N", help=count_help)
    group.add_argument("--duration", type=seconds, metavar="S", help=duration_help)


LEVELS_HELP = ("the reference levels of rise_time and fall_time: LOW,HIGH in percent of the "
               "amplitude (20,80) or in volts with a unit (0.2V,1.5V, 200mV,1.5V); default "
               "10,90")


def levels(text: str):
    """An option value of reference levels (measure.Levels; argparse exits 2 otherwise)."""
    from ..measure import Levels  # NumPy: only when measuring
    try:
        return Levels.parse(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from e


def add_levels(p: argparse.ArgumentParser) -> None:
    p.add_argument("--levels", type=levels, metavar="LOW,HIGH", help=LEVELS_HELP)


SCOPE_SETTINGS = tuple(name for name, s in SETTINGS.items() if s.option and s.option.scope)


def _parameter(name: str) -> Callable[[str], str]:
    setting = SETTINGS[name]

    def parse(text: str) -> str:
        try:
            return setting.parameter(text)
        except errors.BadValue as e:
            raise argparse.ArgumentTypeError(str(e)) from None
    parse.__name__ = setting.option.metavar  # argparse names the type in some errors
    return parse


def add_settings(p: argparse.ArgumentParser, names: Sequence[str]) -> None:
    """The options of the meter's settings (from the table), each checked before anything is
    sent, and --restore."""
    for name in names:
        o = SETTINGS[name].option
        p.add_argument(o.flag, dest="set_" + name, type=_parameter(name), metavar=o.metavar,
                       help=o.help)
    p.add_argument("--restore", action="store_true",
                   help="when the program ends (Ctrl-C too), put back the settings it changed; "
                        "by default they stay on the meter")


def wanted_settings(args, names: Sequence[str] = tuple(SETTINGS)) -> dict[str, str]:
    """{setting: parameter} of the options given, in the table's order."""
    return {n: getattr(args, "set_" + n) for n in SETTINGS
            if n in names and getattr(args, "set_" + n, None) is not None}


def scope_settings(m: Meter) -> dict:
    """The oscilloscope's settings as the programs' files record them, read back from the
    meter."""
    return {
        "timebase_s_per_div": m.timebase,
        "trigger_source": m.trigger_source,
        "trigger_slope": m.trigger_slope,
        "trigger_level_V": m.trigger_level,
        "trigger_position_pct": m.trigger_position,
        "trigger_sweep": m.trigger_sweep,
    }


class Changes:
    """The settings a program makes, each checked with SYST:ERR? as it is sent (a refused one
    raises the bridge's error), and with keep=False the values they replaced, put back last
    first by restore()."""

    def __init__(self, args, keep: bool):
        self.args = args
        self.keep = keep
        self.before: dict[str, str] = {}

    def note(self, m: Meter, name: str) -> None:
        """Keeps the value a setting has now, for restore()."""
        s = SETTINGS[name]
        if self.keep or name in self.before:
            return
        if name == "function":
            self.note(m, "mode")  # a function is set from any mode, and switches to DMM
            if self.before["mode"] != MODES["dmm"]:
                return  # the function is there to read only in DMM mode
        self.before[name] = s.format(m.setting(name))

    def set(self, m: Meter, name: str, parameter: str) -> None:
        self.note(m, name)
        m.change(name, parameter)

    def apply(self, m: Meter, wanted: dict[str, str]) -> None:
        for name, parameter in wanted.items():
            self.set(m, name, parameter)

    def restore(self, m: Meter | None) -> None:
        """Puts back what was replaced, on m while it is open, on a new connection otherwise
        (after Ctrl-C gave up an exchange on m)."""
        if not self.before:
            return
        if m is None or m.closed:
            m = Meter(self.args.address, resource=self.args.resource, timeout=self.args.timeout)
            with m:
                self._put_back(m)
        else:
            self._put_back(m)
        self.before.clear()

    def _put_back(self, m: Meter) -> None:
        for name, parameter in reversed(list(self.before.items())):
            m.change(name, parameter)


# Set by the first SIGINT or SIGTERM (StopFlag); a Meter of open_meter gives up a pending reply
# when it is set, so that a signal acts within a fraction of a second.
_stopping = threading.Event()


def open_meter(args) -> Meter:
    return Meter(args.address, resource=args.resource, timeout=args.timeout, cancel=_stopping)


def main(prog: str, body: Callable[[], int]) -> int:
    """Runs body; an expected failure becomes one line on stderr and exit status 1."""
    try:
        return body()
    except errors.HalvrenError as e:
        fail(prog, str(e))
    except KeyboardInterrupt:
        fail(prog, "interrupted")
    except BrokenPipeError:
        # the reader of our output went away: nothing left to tell anyone
        _quiet_stdout()
    except OSError as e:
        fail(prog, one_line(e))
    return 1


def one_line(e: BaseException) -> str:
    """A failure as the one line a program says: an OSError as "file: what"."""
    if isinstance(e, OSError):
        return "%s%s" % (e.filename + ": " if e.filename else "", e.strerror or e)
    return str(e)


def _quiet_stdout() -> None:
    try:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except (OSError, AttributeError, ValueError):
        pass


def stdout_fd() -> int:
    """Descriptor 1, once it is known to be open; OSError naming "standard output" otherwise."""
    try:
        if sys.stdout is None:
            raise OSError(errno.EBADF, os.strerror(errno.EBADF))
        fd = sys.stdout.fileno()
        os.fstat(fd)
    except (OSError, ValueError) as e:
        code = e.errno if isinstance(e, OSError) and e.errno else errno.EBADF
        raise OSError(code, os.strerror(code), "standard output") from None
    return fd


def write_all(fd: int, data: bytes) -> None:
    """All of data, however many writes it takes; OSError as the write that failed raised it."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def read_only(st: os.stat_result) -> bool:
    """No write bit: a file that says "keep", though root may write it all the same."""
    return not st.st_mode & 0o222


def fail(prog: str, text: str) -> None:
    if sys.stderr is not None:
        try:
            print("%s: %s" % (prog, text), file=sys.stderr, flush=True)
        except OSError:
            pass  # nowhere left to say it


_STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM)


class StopFlag:
    """How SIGINT and SIGTERM stop the program. By default the first sets the flag instead of
    raising, so a loop ends between two records; a reply pending meanwhile is given up
    (KeyboardInterrupt from the meter's read), and a second signal raises KeyboardInterrupt
    wherever the program is. at_once: each raises KeyboardInterrupt at once, even mid-reply, as
    Python's own SIGINT does. Either way signals_held() keeps them out of a block that must end
    whole."""

    def __init__(self, at_once: bool = False):
        self.event = _stopping
        self.event.clear()  # a run in the same process starts afresh
        handler = signal.default_int_handler if at_once else self._signalled
        for sig in _STOPPING_SIGNALS:
            signal.signal(sig, handler)

    def _signalled(self, *_) -> None:
        if self.event.is_set():
            raise KeyboardInterrupt
        self.event.set()

    def __bool__(self) -> bool:
        return self.event.is_set()

    def wait(self, seconds: float) -> bool:
        """Sleeps up to seconds; True when stopped meanwhile."""
        return self.event.wait(seconds) if seconds > 0 else self.event.is_set()


@contextlib.contextmanager
def signals_held():
    """SIGINT and SIGTERM are delivered once the body is done, so that a file is never left half
    written or renamed; the program then stops as it would have."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, _STOPPING_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


class Progress:
    """A status line on stderr, shown only once the work has taken a second, then refreshed every
    second: in place on a terminal, as plain lines (every 5 s) otherwise."""

    def __init__(self, prog: str, text: Callable[[], str], enabled: bool = True):
        self.prog = prog
        self.text = text
        self.tty = sys.stderr.isatty()
        self.enabled = enabled
        self.shown = False
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._started = time.monotonic()

    def __enter__(self):
        if self.enabled:
            self._thread = threading.Thread(target=self._run, daemon=True)
            self._thread.start()
        return self

    def _run(self) -> None:
        period = 1.0 if self.tty else 5.0
        if self._stop.wait(1.0):
            return
        while True:
            self._show()
            if self._stop.wait(period):
                return

    def _show(self) -> None:
        line = "%s: %s (%.0f s)" % (self.prog, self.text(), time.monotonic() - self._started)
        if self.tty:
            sys.stderr.write("\r" + line + "\x1b[K")
        else:
            sys.stderr.write(line + "\n")
        sys.stderr.flush()
        self.shown = True

    def __exit__(self, *exc) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        if self.shown and self.tty:
            sys.stderr.write("\n")
            sys.stderr.flush()
