"""halvren-log --metrics as a lab runs it: scraped by a real Prometheus server and read back
through its query API, beside halvren-view on a shared bridge, and with the bridge gone."""

import csv
import datetime
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import urllib.parse
import urllib.request

import pytest

import harness
import pyclient
from fakebridge import queue

LOG = pyclient.path("halvren-log")
PROMETHEUS = shutil.which("prometheus")
RESULT = b"0,1.5,0,NAN,0,0,-1,0,0,1,1797600000000\n"  # a meter reading, as the bridge gives it
WAIT = 60  # seconds: bounds every wait on Prometheus (start-up, scrapes)


def readme_block(start):
    """The code block of halvren-log's documentation that begins with the line start."""
    with open(os.path.join(harness.SOURCE, "docs", "programs.md")) as f:
        text = f.read()
    text = text[text.index("`--metrics HOST:PORT` serves"):]
    block = text[text.index("```yaml\n" + start) + len("```yaml\n"):]
    return block[:block.index("```")]


SCRAPE_CONFIG = readme_block("scrape_configs:")
ALERT = readme_block("- alert:").split("expr: ", 1)[1].strip()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_log(*args):
    """halvren-log with --metrics on a port the system picks; returns it and the metrics URL."""
    p = subprocess.Popen([LOG, "--metrics", "0", *map(str, args)], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    line = p.stderr.readline()
    assert line.startswith("halvren-log: metrics at http://127.0.0.1:"), line
    return p, line.split(" at ", 1)[1].strip()


def scrape(url):
    with urllib.request.urlopen(url, timeout=5) as r:
        return r.headers["Content-Type"], r.read().decode()


def samples(text, name):
    """{labels text: value} of one metric in an exposition."""
    out = {}
    for line in text.splitlines():
        if line.startswith(name + "{"):
            labels, value = line[len(name):].rsplit(" ", 1)
            out[labels] = float(value)
    return out


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    try:
        _, err = p.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
    return p.returncode, err


class Prometheus:
    """Debian's prometheus on loopback, scraping one target every second, its data in a
    temporary directory."""

    def __init__(self, tmp_path, target):
        config = tmp_path / "prometheus.yml"
        # the documented one, scraping every second
        config.write_text("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                          + SCRAPE_CONFIG.replace("bench1.lab:9120", target))
        self.url = "http://127.0.0.1:%d" % free_port()
        self.log = tmp_path / "prometheus.log"
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen(
                [PROMETHEUS, "--config.file=%s" % config, "--storage.tsdb.path=%s" % (tmp_path / "data"),
                 "--web.listen-address=" + self.url[len("http://"):]],
                stdout=subprocess.DEVNULL, stderr=log)
        if not harness.wait_until(self._ready, timeout=WAIT, interval=0.2):
            self.stop()
            pytest.fail("prometheus did not get ready: %s" % self.log.read_text()[-2000:])

    def _ready(self):
        assert self.proc.poll() is None, self.log.read_text()[-2000:]
        try:
            with urllib.request.urlopen(self.url + "/-/ready", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def query(self, expr):
        """The result of an instant query: [(labels, value or [(time, value)...])]."""
        url = self.url + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        with urllib.request.urlopen(url, timeout=10) as r:
            body = json.load(r)
        assert body["status"] == "success", body
        return [(s["metric"], [(float(t), float(v)) for t, v in s["values"]] if "values" in s
                 else float(s["value"][1])) for s in body["data"]["result"]]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def prometheus(tmp_path):
    if PROMETHEUS is None:
        pytest.skip("prometheus is not installed (Debian: apt install prometheus; scripts/deps does)")
    started = []

    def start(target):
        started.append(Prometheus(tmp_path, target))
        return started[-1]
    yield start
    for s in started:
        s.stop()


def test_prometheus_reads_the_values_of_the_csv_and_learns_when_the_bridge_goes(
        make_sim, make_bridge, prometheus, tmp_path):
    sim = make_sim(settle=0)
    sim.set("dmm.noise", 0.01)  # each reading differs: a scrape shows which row it is
    bridge = make_bridge(sim)
    out = tmp_path / "log.csv"
    log, url = start_log("--address", pyclient.address(bridge), "--interval", 0.3, "--output", out)
    try:
        server = prometheus(urllib.parse.urlsplit(url).netloc)
        assert harness.wait_until(lambda: server.query("count_over_time(halvren_reading[5m]) >= 5"),
                                  timeout=WAIT, interval=0.5), server.log.read_text()[-2000:]
        assert server.query("halvren_up") and server.query("halvren_up")[0][1] == 1
        assert server.query(ALERT) == []  # the documented alert: quiet while readings come
        bridge.stop()  # the bridge goes away while the log runs
        assert harness.wait_until(lambda: server.query("halvren_up == 0"), timeout=WAIT, interval=0.5)
        # a scrape since then: the value is gone (stale), not the last one shown as fresh
        assert server.query("halvren_reading") == []
        assert [labels["__name__"] for labels, _ in server.query(ALERT)] == ["halvren_up"]
        readings = server.query("halvren_reading[5m]")
        times = server.query("halvren_reading_time_seconds[5m]")
        ups = [v for _, v in server.query("halvren_up[5m]")[0][1]]
    finally:
        status, err = stop(log)
    assert status == 1 and "metrics served until Ctrl-C or SIGTERM" in err and "Traceback" not in err, err
    assert ups[0] == 1 and ups[-1] == 0 and sorted(ups, reverse=True) == ups

    with open(out, newline="") as f:
        rows = list(csv.DictReader(f))
    by_time = {datetime.datetime.fromisoformat(r["time"]).timestamp(): r for r in rows}
    identity = json.loads((tmp_path / "log.csv.json").read_text())["instrument"]
    ((labels, scraped),) = readings
    assert labels == {"__name__": "halvren_reading", "job": "halvren", "instance": labels["instance"],
                      "meter": identity, "quantity": "voltage-dc", "unit": "V"}
    ((time_labels, stamps),) = times
    assert {k: v for k, v in time_labels.items() if k != "__name__"} == \
        {k: v for k, v in labels.items() if k != "__name__"}
    when = dict(stamps)
    # Every scrape of a value is the CSV's row of the time scraped with it.
    pairs = [(when[t], v) for t, v in scraped]
    assert all(float(by_time[row_time]["value"]) == v for row_time, v in pairs), (pairs, rows)
    assert len({v for _, v in pairs}) >= 3  # the gauge follows the log
    # after the bridge went: the time of the last reading stays, as the last row's
    assert stamps[-1][1] == datetime.datetime.fromisoformat(rows[-1]["time"]).timestamp()


def test_beside_the_view_on_a_shared_bridge_the_metrics_follow_the_measurements(
        make_sim, make_bridge, tmp_path):
    pytest.importorskip("prometheus_client")
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim, "-clients", "2")
    address = pyclient.address(bridge)
    out = tmp_path / "m.csv"
    log, url = start_log("--address", address, "--measure", "frequency,peak_to_peak", "--source", 1,
                         "--interval", 0.2, "--output", out)
    try:
        view = pyclient.program("halvren-view", "--address", address, "--frames", 5,
                                "--output", tmp_path / "v.png")
        assert view.returncode == 0, view.stderr
        harness.wait_until(lambda: "CHAN1:peak_to_peak" in scrape(url)[1])
        content_type, text = scrape(url)
    finally:
        status, err = stop(log)
    assert status == 0 and "Traceback" not in err, err
    assert content_type.startswith("application/openmetrics-text") and text.endswith("# EOF\n"), text
    assert "# TYPE halvren_reading_time_seconds gauge\n# UNIT halvren_reading_time_seconds seconds\n" in text
    with open(out, newline="") as f:
        rows = list(csv.DictReader(f))
    values = samples(text, "halvren_reading")
    stamps = samples(text, "halvren_reading_time_seconds")
    assert samples(text, "halvren_up") == {'{meter="%s"}' % bridge.connect().query("*IDN?"): 1.0}
    for name, unit in [("frequency", "Hz"), ("peak_to_peak", "V")]:
        (key,) = [k for k in values if 'quantity="CHAN1:%s"' % name in k and 'unit="%s"' % unit in k]
        row = [r for r in rows if r["function"] == "CHAN1:" + name and
               datetime.datetime.fromisoformat(r["time"]).timestamp() == stamps[key]]
        assert row and float(row[0]["value"]) == values[key], (key, rows)


@pytest.mark.parametrize("text, address", [
    ("9120", ("127.0.0.1", 9120)), (":9120", ("127.0.0.1", 9120)), ("0", ("127.0.0.1", 0)),
    ("0.0.0.0:9120", ("0.0.0.0", 9120)), ("bench1.lab:9120", ("bench1.lab", 9120)),
    ("[::1]:9120", ("::1", 9120)),
])
def test_a_port_alone_listens_on_loopback(text, address):
    from halvren.metrics import listen_address
    assert listen_address(text) == address


@pytest.mark.parametrize("value, message", [
    ("99999", "'99999': the port is outside 0 to 65535"),
    ("localhost:http", "'localhost:http': expected HOST:PORT or PORT"),
])
def test_a_bad_metrics_address_exits_2(value, message):
    p = pyclient.program("halvren-log", "--metrics", value)
    assert p.returncode == 2 and "argument --metrics: " + message in p.stderr, p.stderr


def test_a_port_in_use_or_no_client_module_is_one_line_before_the_bridge_is_asked(fake, tmp_path):
    pytest.importorskip("prometheus_client")
    bridge = fake({})
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        p = pyclient.program("halvren-log", "--address", bridge.address, "--metrics", "127.0.0.1:%d" % port)
    assert p.returncode == 1 and p.stderr == \
        "halvren-log: --metrics 127.0.0.1:%d: Address already in use\n" % port, p.stderr
    assert bridge.received == []
    # Without the module: it says what to install, and the log does not start.
    shadow = tmp_path / "prometheus_client"
    shadow.mkdir()
    (shadow / "__init__.py").write_text("raise ImportError('No module named prometheus_client')\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path) + os.pathsep + os.environ["PYTHONPATH"])
    p = pyclient.program("halvren-log", "--address", bridge.address, "--metrics", "0", env=env)
    assert p.returncode == 1 and p.stderr == (
        "halvren-log: --metrics needs the Python module prometheus_client "
        "(Debian: apt install python3-prometheus-client)\n"), p.stderr
    assert bridge.received == []
    p = pyclient.program("halvren-log", "--help", env=env)  # optional: the log runs without it
    assert p.returncode == 0 and "--metrics HOST:PORT" in p.stdout


def test_a_reading_that_fails_takes_the_value_away_and_keeps_its_time(fake, tmp_path):
    pytest.importorskip("prometheus_client")
    go = threading.Event()
    calls = []

    def result(conn):
        calls.append(1)
        if len(calls) == 1:
            return RESULT
        if len(calls) == 2:
            go.wait(30)
            return b"NAN\n"  # a transient -310 (the link check answers DMM)
        return None  # unanswered: the log waits on it
    bridge = fake({"*OPC?": b"1\n", "SYST:DMM:RES?": result, "SYST:MODE?": b"DMM\n",
                   "SYST:ERR?": queue('0,"No error"', '-310,"Serial Debug transport error"',
                                      '-310,"Serial Debug transport error"')})
    out = tmp_path / "l.csv"
    log, url = start_log("--address", bridge.address, "--interval", 0, "--output", out)
    labels = '{meter="Halvren,HM-200,,1.0.3",quantity="voltage-dc",unit="V"}'
    try:
        assert harness.wait_until(lambda: samples(scrape(url)[1], "halvren_reading") == {labels: 1.5})
        text = scrape(url)[1]
        assert samples(text, "halvren_reading_time_seconds") == {labels: 1797600000.0}
        go.set()
        assert harness.wait_until(lambda: len(calls) == 3)  # past the failed reading
        text = scrape(url)[1]
    finally:
        status, err = stop(log)
    assert samples(text, "halvren_reading") == {}  # no value passed off as fresh
    assert samples(text, "halvren_reading_time_seconds") == {labels: 1797600000.0}  # the last reading's
    assert samples(text, "halvren_up") == {'{meter="Halvren,HM-200,,1.0.3"}': 1.0}  # the log goes on
    assert status == 0 and "Traceback" not in err, err
    with open(out, newline="") as f:
        assert [(r["value"], r["error"] != "") for r in csv.DictReader(f)] == [("1.5", False), ("", True)]


def test_a_log_that_cannot_start_ends_at_once_with_metrics_too():
    pytest.importorskip("prometheus_client")
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))  # nobody listens: refused
        p = pyclient.program("halvren-log", "--address", "127.0.0.1:%d" % closed.getsockname()[1],
                             "--metrics", "0", timeout=20)
    assert p.returncode == 1 and "Traceback" not in p.stderr, p.stderr
    assert p.stderr.startswith("halvren-log: metrics at http://127.0.0.1:") and p.stderr.count("\n") == 2
