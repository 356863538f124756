"""How the package waits for a reply on its blocking socket, whose reads the kernel ends every
0.1 s (SO_RCVTIMEO) so that the cancel event and the deadline are looked at: a reply slower than
many such ends still arrives whole, and a reply that never comes ends at the timeout. Against a
fake bridge in this process."""

import time

import pytest

from fakebridge import block

halvren = pytest.importorskip("halvren")


def late(seconds, reply, parts=1):
    """A reply sent after seconds, in parts spread over that time."""
    def send(conn):
        step = len(reply) // parts
        for i in range(parts):
            time.sleep(seconds / parts)
            conn.sendall(reply[i * step:] if i == parts - 1 else reply[i * step:(i + 1) * step])
        return None
    return send


def test_slow_replies_arrive_whole_and_a_missing_one_ends_at_its_timeout(fake):
    data = bytes(range(256)) * 300  # a block read over many reads
    bridge = fake({"TRIG:POS?": late(0.35, b"50\n"), "WAV:DATA?": late(0.3, block(data), parts=3),
                   "*OPC?": None})
    with halvren.Meter(bridge.address, timeout=0.45) as m:
        assert m.query("TRIG:POS?") == "50"  # 0.35 s: three slices ended first
        assert m.query_block("WAV:DATA?") == data
        started = time.monotonic()
        with pytest.raises(halvren.ReplyTimeout, match=r"to \*OPC\? within 0\.45 s$"):
            m.query("*OPC?")
        assert 0.45 <= time.monotonic() - started < 2
