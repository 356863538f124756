"""A fake bridge in the test's process: a TCP server on loopback answering scripted replies, for
the replies and failures a real bridge does not give on demand."""

import socket
import threading

IDN = b"Halvren,HM-200,,1.0.3\n"


class FakeBridge:
    """Serves one connection at a time on loopback. replies maps a command line to its reply
    bytes (a callable gets the connection and returns bytes or None); a line not in it is a
    setting (no reply). admit(n): False closes the n-th connection at once, "silent" keeps it
    open without a word."""

    def __init__(self, replies=None, admit=lambda n: True):
        self.replies = {"*IDN?": IDN, "SYST:ERR?": b'0,"No error"\n', **(replies or {})}
        self.admit = admit
        self.received = []
        self.got = threading.Event()  # set for every line received
        self.reset_seen = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        self.done = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        n = 0
        while not self.done:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            n += 1
            with conn:
                how = self.admit(n)
                if how is False:
                    continue
                if how == "silent":
                    try:
                        while not self.done and conn.recv(4096):
                            pass
                    except OSError:
                        pass
                    continue
                self._session(conn)

    def _session(self, conn):
        conn.settimeout(10)
        data = b""
        while not self.done:
            try:
                chunk = conn.recv(4096)
            except ConnectionResetError:
                self.reset_seen.set()
                return
            except OSError:
                return
            if not chunk:
                return
            data += chunk
            while b"\n" in data:
                line, data = data.split(b"\n", 1)
                text = line.decode()
                self.received.append(text)
                self.got.set()
                reply = self.replies.get(text)
                if callable(reply):
                    reply = reply(conn)
                if reply == b"CLOSE":
                    return
                if reply:
                    conn.sendall(reply)

    def stop(self):
        self.done = True
        self.thread.join(timeout=5)
        self.listener.close()


def queue(*entries):
    """A SYST:ERR? reply that gives entries in turn, then no error."""
    left = list(entries)
    return lambda conn: (left.pop(0) if left else '0,"No error"').encode() + b"\n"


def block(data):
    return b"#%d%d" % (len(str(len(data))), len(data)) + data + b"\n"
