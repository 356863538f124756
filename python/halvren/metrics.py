"""The latest reading of each quantity a log takes, served over HTTP as OpenMetrics gauges for a
monitoring system (Prometheus) to scrape. Needs Debian's python3-prometheus-client, imported only
when an exporter is made."""

from __future__ import annotations

import argparse
import datetime
import socket
import socketserver
import threading
from dataclasses import dataclass
from typing import Iterable
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer

from . import errors

__all__ = ["DEFAULT_HOST", "READING", "READING_TIME", "UP", "Exporter", "Latest", "listen_address"]

DEFAULT_HOST = "127.0.0.1"
READING = "halvren_reading"
READING_TIME = "halvren_reading_time_seconds"
UP = "halvren_up"


def listen_address(text: str) -> tuple[str, int]:
    """HOST:PORT, [IPv6]:PORT, :PORT or PORT (the last two on loopback); port 0 lets the system
    choose (argparse exits 2 otherwise)."""
    host, sep, port = text.rpartition(":")
    if not sep:
        host, port = "", text
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    try:
        number = int(port)
    except ValueError:
        raise argparse.ArgumentTypeError("%r: expected HOST:PORT or PORT" % text) from None
    if not 0 <= number <= 65535:
        raise argparse.ArgumentTypeError("%r: the port is outside 0 to 65535" % text)
    return host or DEFAULT_HOST, number


@dataclass
class Latest:
    """A quantity's latest row: its value (None when it has none) and its time (Unix seconds)."""
    value: float | None
    time: float


class _Quiet(WSGIRequestHandler):
    def log_message(self, *args) -> None:
        pass  # a scrape a second is no news


class _Server(socketserver.ThreadingMixIn, WSGIServer):
    daemon_threads = True  # a scraper that hangs holds no exit up


class Exporter:
    """Listens at once (so a bad address fails before the meter is touched) and serves from a
    thread of its own until close(). The log calls meter() once it has the identity, rows()
    for each acquisition written, failed() for a reading that failed and gone() when it ends on
    a failure: from then on no value is served, only its time and up 0."""

    def __init__(self, host: str, port: int):
        try:
            from prometheus_client.core import GaugeMetricFamily
            from prometheus_client.openmetrics import exposition
            from prometheus_client.registry import CollectorRegistry
        except ImportError as e:
            raise errors.HalvrenError("--metrics needs the Python module prometheus_client "
                                      "(Debian: apt install python3-prometheus-client)") from e
        self._gauge = GaugeMetricFamily
        self._encode = exposition.generate_latest
        self._content_type = exposition.CONTENT_TYPE_LATEST
        self._lock = threading.Lock()
        self._identity = ""
        self._up = False
        self._started = False
        self._latest: dict[tuple[str, str], Latest] = {}
        self._registry = CollectorRegistry()
        self._registry.register(self)
        try:
            family = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0][0]
            server_class = type("Server", (_Server,), {"address_family": family})
            self._server = server_class((host, port), _Quiet)
        except OSError as e:
            raise errors.HalvrenError("--metrics %s:%d: %s" % (host, port, e.strerror or e)) from e
        self._server.set_app(self._app)
        self.host, self.port = self._server.server_address[:2]
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.2,),
                                        daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "http://%s:%d/metrics" % (host, self.port)

    @property
    def started(self) -> bool:
        """The log has begun: meter() was called."""
        return self._started

    def meter(self, identity: str) -> None:
        with self._lock:
            self._identity = identity
            self._up = self._started = True

    def rows(self, rows: Iterable[list]) -> None:
        """Rows of the log's CSV (time, function, value, unit, ...), as written."""
        with self._lock:
            for fields in rows:
                value = float(fields[2]) if fields[2] != "" else None
                when = datetime.datetime.fromisoformat(fields[0]).timestamp()
                self._latest[(fields[1], fields[3])] = Latest(value, when)

    def failed(self) -> None:
        """A reading failed: every quantity of the log failed with it, and none has a value
        until the next reading."""
        with self._lock:
            for latest in self._latest.values():
                latest.value = None

    def gone(self) -> None:
        with self._lock:
            self._up = False
            for latest in self._latest.values():
                latest.value = None

    def collect(self) -> list:
        with self._lock:
            identity, up = self._identity, self._up
            latest = [(k, Latest(v.value, v.time)) for k, v in self._latest.items()]
        labels = ["meter", "quantity", "unit"]
        reading = self._gauge(READING, "The latest value of each quantity logged, in its unit; "
                              "none while it has none (no reading, a failed one, the log ended)",
                              labels=labels)
        when = self._gauge(READING_TIME, "When the latest reading of each quantity was taken "
                           "(Unix time)", labels=labels, unit="seconds")
        for (quantity, unit), x in latest:
            if x.value is not None:
                reading.add_metric([identity, quantity, unit], x.value)
            when.add_metric([identity, quantity, unit], x.time)
        alive = self._gauge(UP, "1 while the log reads from the bridge, 0 once it has ended on "
                            "a failure (the bridge or the meter's link went away)",
                            labels=["meter"])
        alive.add_metric([identity], 1.0 if up else 0.0)
        return [alive, reading, when]

    def _app(self, environ, start_response):
        if environ.get("PATH_INFO", "/") not in ("/", "/metrics"):
            start_response("404 Not Found", [("Content-Type", "text/plain")])
            return [b"the metrics are at /metrics\n"]
        body = self._encode(self._registry)
        start_response("200 OK", [("Content-Type", self._content_type),
                                  ("Content-Length", str(len(body)))])
        return [body]

    def close(self) -> None:
        self._server.shutdown()
        self._thread.join()
        self._server.server_close()
