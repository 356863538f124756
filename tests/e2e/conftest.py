"""Fixtures: a simulator, a bridge on it, and a client of that bridge, all cleaned up after each
test whatever happened. make_sim / make_bridge start more, with options."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402


def pytest_configure(config):
    # pyvisa-py 0.5 on Python 3.11 imports a module that is being retired; not ours to fix.
    config.addinivalue_line("filterwarnings", "ignore:'xdrlib' is deprecated:DeprecationWarning")


def pytest_collection_modifyitems(config, items):
    if not os.path.exists("/dev/ptmx"):
        skip = pytest.mark.skip(reason="no pseudo-terminals on this machine")
        for item in items:
            item.add_marker(skip)


@pytest.fixture
def make_sim():
    started = []

    def make(*args, **options):
        s = harness.Sim(*args, **options)
        started.append(s)
        return s

    yield make
    for s in started:
        s.stop()


@pytest.fixture
def make_bridge():
    started = []

    def make(*args, **kwargs):
        b = harness.Bridge(*args, **kwargs)
        started.append(b)
        return b

    yield make
    for b in started:
        b.stop()


@pytest.fixture
def clients():
    """Opened clients are closed after the test."""
    opened = []

    def connect(bridge):
        c = bridge.connect()
        opened.append(c)
        return c

    yield connect
    for c in opened:
        c.close()


@pytest.fixture
def sim(make_sim):
    return make_sim()


@pytest.fixture
def bridge(make_bridge, sim):
    return make_bridge(sim)


@pytest.fixture
def client(clients, bridge):
    return clients(bridge)


@pytest.fixture
def instrument(bridge):
    """A stock PyVISA client (pyvisa-py backend), set up as the README advises."""
    pyvisa = pytest.importorskip("pyvisa")
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % bridge.port,
                            read_termination="\n", write_termination="\n", timeout=20000)
    yield inst
    inst.close()
    rm.close()
