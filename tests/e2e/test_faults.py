"""A meter that misbehaves: hang-ups in the middle of a full capture, noise and broken reply
frames, and SIGINT while the bridge is deep in a transfer or a wait. The link must break once and
stay broken, the bridge must live on and keep answering what needs no meter, and an interrupt must
end it cleanly whatever it was doing."""

import os
import signal
import socket
import termios
import time

import pytest

from harness import (NO_ERROR, TRANSPORT, admitted_client, figure, settled, stalled_socket,
                     wait_until)

IDN = "Halvren,HM-200,,1.0.3"
BLOCK = 1019                      # the largest block of one capture read
CAPTURE_INFO = "48560111"         # request head of a capture's size
CAPTURE_READ = "48560112"         # request head of a capture read
# Bound for a request on a broken link: it must not touch the port, let alone wait the window.
AT_ONCE = 1.0


def timed(fn, *args):
    t = time.monotonic()
    value = fn(*args)
    return value, time.monotonic() - t


def codes(record, slot):
    """The sample codes of one channel of an OSCRAW1 record, as the bridge sends them."""
    n = 2 if record[50] == 3 else 1
    k = 0 if slot == 0 or n == 1 else 1
    return bytes(b ^ 0x80 for b in record[160 + k::n])


def assert_broken_for_good(sim, client, bridge):
    """Every meter command fails at once with -310; what needs no meter still works."""
    sim.fault("none")  # nothing repairs the link, not even a meter that behaves again
    sim.clear_log()
    for query in ["TRIG:POS?", "SYST:MODE?", "WAV:DATA?"]:
        reply, took = timed(client.query, query)
        assert reply == "NAN", query
        assert took < AT_ONCE, "%s took %.2f s on a broken link" % (query, took)
        assert client.query("SYST:ERR?") == TRANSPORT
    client.send("TRIG:POS 40")
    assert client.query("SYST:ERR?") == TRANSPORT
    assert sim.log_hex() == [], "a broken link must not write to the port"
    assert client.query("*IDN?") == IDN
    assert client.query("SYST:ERR?") == NO_ERROR
    assert bridge.proc.poll() is None
    # The link belongs to the process: a new client finds it broken too.
    client.close()
    later = admitted_client(bridge)
    assert later, "no client admitted after the first left"
    assert later.query("TRIG:POS?") == "NAN"
    assert later.query("SYST:ERR?") == TRANSPORT
    later.close()
    assert bridge.interrupt() == (0, "", "")


@pytest.mark.parametrize("offset", [0, 64 * BLOCK, 128 * BLOCK])
def test_hangup_during_full_capture(make_sim, make_bridge, offset):
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim)
    client = bridge.connect()
    sim.set("held", 1)
    sim.fault("capture-hangup-at %d" % offset)
    sim.clear_log()
    reply, took = timed(client.query, "WAV:DATA?")
    assert reply == "NAN"
    assert client.query("SYST:ERR?") == TRANSPORT
    offsets = sorted({int.from_bytes(bytes.fromhex(f)[6:10], "little")
                      for f in sim.log_hex() if f.startswith(CAPTURE_READ)})
    assert offsets == list(range(0, offset + 1, BLOCK))  # as far as the hang-up, no further
    assert_broken_for_good(sim, client, bridge)
    figure("hangup at capture offset %d" % offset, "NAN after %.3f s, -310, link broken, bridge alive" % took)


def test_noise_before_every_reply_is_skipped(make_sim, make_bridge):
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim)
    client = bridge.connect()
    sim.fault("garbage")
    assert client.query("TRIG:POS?") == "50"
    client.send("TRIG:POS 40")
    assert client.query("TRIG:POS?") == "40"
    assert len(client.query_block("WAV:DATA?")) == 300
    sim.set("held", 1)
    # 129 capture reads, each reply behind its own junk.
    assert client.query_block("WAV:DATA?") == codes(sim.capture(), 0)
    assert client.query("SYST:ERR?") == NO_ERROR
    assert bridge.interrupt() == (0, "", "")
    figure("noise before replies", "every reply recovered, full capture intact")


@pytest.mark.parametrize("fault, window", [
    ("wrong-opcode", False),
    ("oversize", False),
    ("half", True),     # the rest of the frame never comes: the reply window runs out
    ("silent", True),
])
def test_broken_reply_breaks_the_link(make_sim, make_bridge, fault, window):
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim)
    client = bridge.connect()
    assert client.query("TRIG:POS?") == "50"
    sim.fault(fault)
    reply, took = timed(client.query, "TRIG:POS?")
    assert reply == "NAN"
    if window:
        assert 1.4 <= took < 3.0, "time-out after %.2f s" % took
    else:
        assert took < AT_ONCE, "an invalid head must fail at once, took %.2f s" % took
    assert client.query("SYST:ERR?") == TRANSPORT
    assert_broken_for_good(sim, client, bridge)
    figure("fault %s" % fault, "NAN, -310 after %.3f s, link broken, bridge alive" % took)


@pytest.mark.parametrize("fault", [
    "capture-crc",
    "capture-offset 2038",
    "capture-notready-after-data",
    "capture-size 160",
    "capture-size 131233",
])
def test_bad_capture_leaves_the_link_working(make_sim, make_bridge, fault):
    sim = make_sim(mode="scope")
    client = make_bridge(sim).connect()
    sim.set("held", 1)
    sim.fault(fault)
    assert client.query("WAV:DATA?") == "NAN"
    assert client.query("SYST:ERR?") == TRANSPORT
    sim.fault("none")
    # Every reply was a well-formed frame, so the link is fine and the next transfer starts over.
    assert client.query_block("WAV:DATA?") == codes(sim.capture(), 0)
    assert client.query("SYST:ERR?") == NO_ERROR
    figure("capture fault %s" % fault, "NAN, -310, next capture intact")


def _full_capture_at_115200(sim, bridge):
    client = bridge.connect()
    sim.set("held", 1)
    client.send("WAV:FRAM?")
    # Interrupt once the transfer is under way (it takes about 12 s at this speed).
    assert wait_until(lambda: any(f.startswith(CAPTURE_READ) for f in sim.log_hex()), timeout=10)
    return client.sock


def _single_wait(sim, bridge):
    client = bridge.connect()
    client.send("SING;*OPC?")
    # The wait polls the view; a few polls show it is waiting.
    assert wait_until(lambda: len(sim.log_hex()) >= 5, timeout=10)
    return client.sock


def _blocked_write(sim, bridge):
    # A client that reads nothing: the session ends up stuck in a write (deadline 5 s) once the
    # socket buffers are full, which takes a few MB of replies on loopback.
    sock = stalled_socket(bridge)
    sim.set("held", 1)
    sock.sendall(b"WAV:DATA?\n" * 100)
    # Stuck, not done: it stopped asking the meter while captures it owes the client remain.
    assert wait_until(settled(lambda: len(sim.log_hex()), quiet=0.5), timeout=30, interval=0.05)
    captures = sum(f.startswith(CAPTURE_INFO) for f in sim.log_hex())
    assert 0 < captures < 100, "%d captures: the session never blocked in a write" % captures
    return sock


def _at_eof(sock, timeout):
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return True


def _line_settings(device):
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


@pytest.mark.parametrize("scenario, sim_options, sig", [
    (_full_capture_at_115200, {"baud": 115200}, signal.SIGINT),
    (_full_capture_at_115200, {"baud": 115200}, signal.SIGTERM),
    (_full_capture_at_115200, {"baud": 115200}, signal.SIGHUP),
    (_single_wait, {"single_delay": 10000}, signal.SIGINT),
    (_blocked_write, {}, signal.SIGINT),
], ids=["full capture", "full capture, SIGTERM", "full capture, SIGHUP", "single wait",
        "blocked write"])
def test_interrupt_while_busy(make_sim, make_bridge, scenario, sim_options, sig):
    sim = make_sim(mode="scope", **sim_options)
    before = _line_settings(sim.device)
    bridge = make_bridge(sim)
    sim.clear_log()
    sock = scenario(sim, bridge)
    t = time.monotonic()
    bridge.proc.send_signal(sig)
    status = bridge.proc.wait(10)
    stdout, stderr = "".join(bridge._out.rest()), bridge._err.finish()
    took = time.monotonic() - t
    sock_closed = _at_eof(sock, timeout=5)
    sock.close()
    assert status == 0
    assert took < 3.0, "exit took %.2f s" % took
    assert (stdout, stderr) == ("", "")
    assert sock_closed
    assert _line_settings(sim.device) == before
    figure("%s during %s" % (sig.name, scenario.__name__.strip("_")), "exit 0 after %.3f s, silent" % took)
