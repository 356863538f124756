"""What the three programs share: the address options, one-line failures, and progress on
standard error for anything that takes longer than a second."""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
import time
from typing import Callable, Optional

from .. import errors
from ..device import Meter
from ..scpi import DEFAULT_ADDRESS, DEFAULT_TIMEOUT


def parser(prog: str, description: str, waits_for: str) -> argparse.ArgumentParser:
    """The shared options; waits_for ends the --timeout help: what the default leaves time for."""
    p = argparse.ArgumentParser(prog=prog, description=description)
    where = p.add_mutually_exclusive_group()
    where.add_argument("--address", default=DEFAULT_ADDRESS, metavar="HOST:PORT",
                       help="the bridge's address (default %(default)s)")
    where.add_argument("--resource", metavar="RESOURCE",
                       help="any VISA resource string, e.g. TCPIP::127.0.0.1::5025::SOCKET")
    p.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT, metavar="S",
                   help="seconds to wait for one reply (default %(default)g: " + waits_for + ")")
    return p


def open_meter(args) -> Meter:
    return Meter(args.address, resource=args.resource, timeout=args.timeout)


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
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except OSError as e:
        fail(prog, "%s%s" % (e.filename + ": " if e.filename else "", e.strerror or e))
    return 1


def fail(prog: str, text: str) -> None:
    print("%s: %s" % (prog, text), file=sys.stderr, flush=True)


class StopFlag:
    """SIGINT and SIGTERM set the flag instead of raising, so a loop ends between two records."""

    def __init__(self):
        self.event = threading.Event()
        for sig in (signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, lambda *_: self.event.set())

    def __bool__(self) -> bool:
        return self.event.is_set()

    def wait(self, seconds: float) -> bool:
        """Sleeps up to seconds; True when stopped meanwhile."""
        return self.event.wait(seconds) if seconds > 0 else self.event.is_set()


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
        self._thread: Optional[threading.Thread] = None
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
