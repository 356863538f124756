"""Admission of one client at a time, the -verbose log and the line limit."""

import re

from harness import IO_TIMEOUT, wait_until

IDN = "Halvren,HM-200,,1.0.3"
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def admitted(bridge, clients):
    """A client that got through admission (retrying while the old session is still ending)."""
    def attempt():
        c = clients(bridge)
        try:
            return c if c.query("*IDN?") == IDN else None
        except (EOFError, ConnectionResetError):
            c.close()
            return None
    c = wait_until(attempt, timeout=IO_TIMEOUT, interval=0.05)
    assert c, "no client admitted"
    return c


def test_second_client_is_closed_without_a_byte(bridge, clients):
    first = clients(bridge)
    assert first.query("*IDN?") == IDN
    second = clients(bridge)
    assert second.at_eof()
    assert second.buf == b""
    assert first.query("SYST:MODE?") == "DMM"


def test_client_admitted_after_the_first_leaves(bridge, clients):
    first = clients(bridge)
    assert first.query("*IDN?") == IDN
    first.close()
    later = admitted(bridge, clients)
    # A new session: nothing of the first one's error queue survives.
    assert later.query("SYST:ERR?") == '0,"No error"'


def test_verbose_logs_each_command_and_no_normal_close(sim, make_bridge, clients):
    bridge = make_bridge(sim, "-verbose")
    c = clients(bridge)
    assert c.query("*IDN?") == IDN
    c.send("syst:mode  dmm ;:SYST:ERR?")
    assert c.read_line() == '0,"No error"'
    c.close()
    admitted(bridge, clients)
    # Logged before dispatch; the pipe may still be on its way.
    assert wait_until(lambda: bridge.stderr().count("*IDN? \n") == 2)
    lines = bridge.stderr().splitlines()
    assert [re.sub("^" + STAMP, "", l) for l in lines] == ["*IDN? ", "SYST:MODE dmm", "SYST:ERR? ", "*IDN? "]
    assert all(re.match(STAMP, l) for l in lines)


def test_line_limit(sim, make_bridge, clients):
    bridge = make_bridge(sim, "-verbose")
    c = clients(bridge)
    # 8192 bytes with the line feed fill the buffer exactly and are read.
    assert c.query("*IDN?" + " " * (8191 - 5)) == IDN
    # One byte more: the session ends, nothing of the line is handled.
    c.send("*IDN?" + " " * (8192 - 5))
    assert c.at_eof()
    assert c.buf == b""
    bridge.wait_stderr(r"^%sclient disconnected: .+\n" % STAMP)
    assert bridge.stderr().count("client disconnected: ") == 1
    admitted(bridge, clients)
