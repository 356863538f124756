"""The entry points of halvren-log, halvren-capture and halvren-view (pyproject.toml): SIGINT and SIGTERM are
taken from the program's first moment, before the imports of NumPy, PyVISA and matplotlib,
which take a fifth of a second. A signal meanwhile is kept, and delivered once the program has
its own handling in place (deliver), so it ends the program as it would a moment later: no
traceback, no silent death by SIGTERM.
"""

import importlib
import signal

_kept: list = []


def _keep(sig, _frame) -> None:
    if sig not in _kept:
        _kept.append(sig)


def deliver() -> None:
    """Raises the signals kept so far, now that the program's own handlers are installed."""
    while _kept:
        signal.raise_signal(_kept.pop(0))


def _start(name: str) -> int:
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, _keep)
    return importlib.import_module("halvren.programs." + name).main()


def log() -> int:
    return _start("log")


def capture() -> int:
    return _start("capture")


def view() -> int:
    return _start("view")
