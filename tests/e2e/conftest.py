"""Fixtures: a simulator, a bridge on it, and a client of that bridge, all cleaned up after each
test whatever happened. make_sim / make_bridge start more, with options; fake starts a fake bridge
in this process (fakebridge.FakeBridge)."""

import os
import sys

import pytest

# The helpers beside this file (harness, pyclient, fakebridge), then the halvren package under
# test, for every test file and the programs they run.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fakebridge  # noqa: E402
import harness  # noqa: E402
import pyclient  # noqa: E402

pyclient.use_staged()


def pytest_configure(config):
    # pyvisa-py 0.5 on Python 3.11 imports a module that is being retired; not ours to fix.
    config.addinivalue_line("filterwarnings", "ignore:'xdrlib' is deprecated:DeprecationWarning")


def pytest_collection_modifyitems(config, items):
    if not os.path.exists("/dev/ptmx"):
        skip = pytest.mark.skip(reason="no pseudo-terminals on this machine")
        for item in items:
            item.add_marker(skip)


def _ended_after(start, end: str = "stop"):
    """A fixture's value: start(...), and each thing it started ended (its method end) after the
    test."""
    started = []

    def make(*args, **kwargs):
        s = start(*args, **kwargs)
        started.append(s)
        return s

    yield make
    for s in started:
        getattr(s, end)()


@pytest.fixture
def make_sim():
    yield from _ended_after(harness.Sim)


@pytest.fixture
def make_bridge():
    yield from _ended_after(harness.Bridge)


@pytest.fixture
def fake():
    """make(replies, admit): a started FakeBridge."""
    yield from _ended_after(fakebridge.FakeBridge)


@pytest.fixture
def clients():
    """connect(bridge): an open client, closed after the test."""
    yield from _ended_after(lambda bridge: bridge.connect(), "close")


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
