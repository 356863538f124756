"""Real binaries end to end: the meter simulator on a pty, the bridge on loopback TCP, clients.

Every wait is bounded; a process that does not stop is killed with SIGKILL.
"""

import fcntl
import os
import queue
import re
import signal
import socket
import subprocess
import threading
import time

SOURCE = os.environ.get("HALVREN_SOURCE") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCPI = os.environ.get("HALVREN_SCPI") or os.path.join(SOURCE, "build", "halvren-scpi")
SIM = os.environ.get("HALVREN_SIM") or os.path.join(SOURCE, "build", "halvren-sim")

START_TIMEOUT = 10.0
STOP_TIMEOUT = 10.0
IO_TIMEOUT = 10.0

READY = re.compile(r"^SCPI ready at tcp://(.+):(\d+)$")


class HarnessError(Exception):
    pass


class SimError(HarnessError):
    """The simulator answered a control command with "error ..."."""


def _kill(proc, sig=signal.SIGTERM, timeout=STOP_TIMEOUT):
    """Stops proc with sig, then SIGKILL; returns the exit status."""
    if proc.poll() is None:
        try:
            proc.send_signal(sig)
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        return None


class _LineReader:
    """Collects a pipe's lines on a thread of its own, so reads can wait with a bound."""

    def __init__(self, pipe):
        self._lines = queue.Queue()
        self._thread = threading.Thread(target=self._run, args=(pipe,), daemon=True)
        self._thread.start()

    def _run(self, pipe):
        for raw in iter(pipe.readline, b""):
            self._lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self._lines.put(None)

    def line(self, timeout=IO_TIMEOUT):
        """The next line; None at end of stream; HarnessError after timeout."""
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise HarnessError("no line within %.1f s" % timeout) from None
        if line is None:
            self._lines.put(None)  # the end stays the end for later reads
        return line

    def rest(self, timeout=STOP_TIMEOUT):
        """All remaining lines up to the end of the stream."""
        out = []
        while True:
            line = self.line(timeout)
            if line is None:
                return out
            out.append(line)


class _ByteCollector:
    """Keeps everything a pipe delivers (stderr), readable while the process runs."""

    def __init__(self, pipe):
        self._data = bytearray()
        self._cond = threading.Condition()
        self._done = False
        self._thread = threading.Thread(target=self._run, args=(pipe,), daemon=True)
        self._thread.start()

    def _run(self, pipe):
        for chunk in iter(lambda: pipe.read1(65536), b""):
            with self._cond:
                self._data += chunk
                self._cond.notify_all()
        with self._cond:
            self._done = True
            self._cond.notify_all()

    def text(self):
        with self._cond:
            return self._data.decode("utf-8", "replace")

    def wait_for(self, pattern, timeout=IO_TIMEOUT):
        """Waits until the collected text matches the regular expression; returns the match."""
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                m = rx.search(self._data.decode("utf-8", "replace"))
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or self._done:
                    raise HarnessError("stderr never matched %r; got %r" % (pattern, self._data.decode("utf-8", "replace")))
                self._cond.wait(left)

    def finish(self, timeout=STOP_TIMEOUT):
        self._thread.join(timeout)
        return self.text()


class Sim:
    """halvren-sim with its control channel. Options as keywords: Sim(mode="scope", fault="silent")
    becomes -mode scope -fault silent; extra raw arguments in args."""

    def __init__(self, *args, **options):
        if not os.path.exists(SIM):
            raise HarnessError("simulator not built: %s" % SIM)
        argv = [SIM]
        for name, value in options.items():
            argv += ["-" + name.replace("_", "-"), str(value)]
        argv += list(args)
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._out = _LineReader(self.proc.stdout)
        self._err = _ByteCollector(self.proc.stderr)
        self._lock = threading.Lock()
        try:
            first = self._out.line(START_TIMEOUT)
        except HarnessError:
            first = None
        if not first:
            _kill(self.proc)
            raise HarnessError("simulator did not start: %s" % self._err.finish())
        self.device = first

    def control(self, command, timeout=IO_TIMEOUT):
        """Sends one control command; returns the value after "ok" ("" for a bare ok)."""
        with self._lock:
            self.proc.stdin.write(command.encode() + b"\n")
            self.proc.stdin.flush()
            reply = self._out.line(timeout)
        if reply is None:
            raise HarnessError("simulator ended; stderr: %s" % self._err.text())
        if reply == "ok":
            return ""
        if reply.startswith("ok "):
            return reply[3:]
        raise SimError("%s -> %s" % (command, reply))

    def set(self, key, value):
        self.control("set %s %s" % (key, value))

    def get(self, key):
        return self.control("get " + key)

    def fault(self, text):
        self.control("fault " + text)

    def log(self):
        """Request frames received since the last clear_log, as bytes each."""
        text = self.control("log")
        return [bytes.fromhex(f) for f in text.split()]

    def log_hex(self):
        return self.control("log").split()

    def clear_log(self):
        self.control("log clear")

    def view(self):
        return bytes.fromhex(self.control("view"))

    def capture(self):
        return bytes.fromhex(self.control("capture"))

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        return _kill(self.proc)


class Bridge:
    """halvren-scpi on the simulator's device, listening on a port the system picks.

    By default it runs with -port <sim device> -listen 127.0.0.1:0 and the extra arguments;
    give port/listen to change those, or argv to pass the arguments exactly.
    """

    def __init__(self, sim=None, *extra, port=None, listen="127.0.0.1:0", argv=None):
        if not os.path.exists(SCPI):
            raise HarnessError("bridge not built: %s" % SCPI)
        if argv is None:
            argv = []
            if port is not None or sim is not None:
                argv += ["-port", port if port is not None else sim.device]
            if listen is not None:
                argv += ["-listen", listen]
            argv += list(extra)
        self.argv = [SCPI] + list(argv)
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._out = _LineReader(self.proc.stdout)
        self._err = _ByteCollector(self.proc.stderr)
        self.lines = []
        self.host = self.port = None
        deadline = time.monotonic() + START_TIMEOUT
        while self.port is None:
            left = deadline - time.monotonic()
            try:
                line = self._out.line(left) if left > 0 else None
            except HarnessError:
                line = None
            if line is None:
                status = _kill(self.proc, signal.SIGKILL)
                raise HarnessError("bridge did not get ready (exit %s); stdout %r; stderr %r"
                                   % (status, self.lines, self._err.finish()))
            self.lines.append(line)
            m = READY.match(line)
            if m:
                self.host = m.group(1).strip("[]")
                self.port = int(m.group(2))

    @property
    def address(self):
        return (self.host, self.port)

    def connect(self, timeout=IO_TIMEOUT):
        return Client(self.host, self.port, timeout)

    def stderr(self):
        """What the bridge wrote to standard error so far."""
        return self._err.text()

    def wait_stderr(self, pattern, timeout=IO_TIMEOUT):
        return self._err.wait_for(pattern, timeout)

    def interrupt(self, timeout=STOP_TIMEOUT):
        """SIGINT; returns (exit status, stdout after the ready line, stderr), as texts."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout)
            raise HarnessError("bridge did not stop on SIGINT within %.1f s" % timeout)
        return status, "".join(l + "\n" for l in self._out.rest()), self._err.finish()

    def stop(self):
        return _kill(self.proc, signal.SIGINT)


def run_bridge(*args, timeout=START_TIMEOUT):
    """Runs the bridge to its end; returns (exit status, stdout, stderr) as text."""
    if not os.path.exists(SCPI):
        raise HarnessError("bridge not built: %s" % SCPI)
    p = subprocess.run([SCPI] + list(args), stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


class Client:
    """A raw SCPI client: lines out, lines and definite-length blocks in, every read bounded."""

    def __init__(self, host, port, timeout=IO_TIMEOUT):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.buf = bytearray()

    def send(self, line):
        data = line if isinstance(line, bytes) else line.encode()
        self.sock.sendall(data + b"\n")

    def send_raw(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed by the bridge")
        self.buf += chunk

    def read_line(self):
        while b"\n" not in self.buf:
            self._fill()
        i = self.buf.index(b"\n")
        line = bytes(self.buf[:i])
        del self.buf[: i + 1]
        return line.decode("utf-8", "replace")

    def query(self, line):
        self.send(line)
        return self.read_line()

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def read_block(self):
        """Reads "#N<len>data" and its line feed; returns data."""
        head = self.read_exact(2)
        if head[:1] != b"#" or not head[1:2].isdigit() or head[1:2] == b"0":
            self.buf[:0] = head
            raise HarnessError("not a definite-length block: %r" % self.read_line())
        length = int(self.read_exact(int(head[1:2])))
        data = self.read_exact(length)
        end = self.read_exact(1)
        if end != b"\n":
            raise HarnessError("block not followed by a line feed: %r" % end)
        return data

    def query_block(self, line):
        self.send(line)
        return self.read_block()

    def at_eof(self, timeout=IO_TIMEOUT):
        """True when the bridge closes the connection (after any bytes it sent, which are kept)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def wait_until(predicate, timeout=IO_TIMEOUT, interval=0.02):
    """Polls predicate until it is true; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def settled(probe, quiet):
    """A predicate for wait_until: true once probe() has returned the same value for `quiet`
    seconds, for a process whose progress shows only as output that stops changing."""
    last = {"value": object(), "since": 0.0}

    def check():
        value, now = probe(), time.monotonic()
        if value != last["value"]:
            last.update(value=value, since=now)
        return now - last["since"] >= quiet
    return check


# --- process inspection and figures (faults, clients, soak, security) ---

def rss_kib(pid):
    """The resident set of a running process, in KiB (VmRSS of /proc/<pid>/status)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise HarnessError("no VmRSS for pid %d" % pid)


def open_fds(pid):
    """{fd number: what it refers to} for a running process, as readlink shows it."""
    out = {}
    base = "/proc/%d/fd" % pid
    for name in os.listdir(base):
        try:
            out[int(name)] = os.readlink(os.path.join(base, name))
        except FileNotFoundError:
            pass  # closed while we looked
    return out


def sanitized(binary):
    """True for a build with AddressSanitizer or ThreadSanitizer, whose own bookkeeping (the
    quarantine of freed memory, shadow memory) grows the resident set by design, and whose runtime
    needs descriptors of its own."""
    with open(binary, "rb") as f:
        image = f.read()
    return b"__asan_init" in image or b"__tsan_init" in image


def admitted_client(bridge, timeout=IO_TIMEOUT):
    """A client that got through admission and answered *IDN?, retrying while an earlier session
    is still ending; None when none got in within the timeout."""
    def attempt():
        try:
            c = bridge.connect()
        except OSError:
            return None
        try:
            if c.query("*IDN?").startswith("Halvren,"):
                return c
        except (EOFError, OSError):
            pass
        c.close()
        return None
    return wait_until(attempt, timeout=timeout, interval=0.05)


def figure(name, value):
    """Prints one measured figure (seen with pytest -s) and appends it to $HALVREN_FIGURES if set."""
    line = "figure: %s = %s" % (name, value)
    print(line)
    path = os.environ.get("HALVREN_FIGURES")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


def stalled_socket(bridge, rcvbuf=4096):
    """A raw connection with a small receive buffer, for a client that never reads: the bridge's
    replies back up after a few kilobytes instead of megabytes."""
    s = socket.socket(socket.AF_INET6 if ":" in bridge.host else socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)  # before connect: sets the window
    s.settimeout(IO_TIMEOUT)
    s.connect(bridge.address)
    return s


# --- Serial Debug requests, sample codes and waveform replies (meter, scope, waveform, plot) ---

OP_METER, OP_VIEW, OP_SET_MODE, OP_SET_FUNCTION, OP_HOLD = 2, 3, 5, 8, 9
OP_SET_TIMEBASE, OP_SET_TRIGGER, OP_TRIGGER_ACTION, OP_CAPTURE_INFO, OP_CAPTURE_READ = 10, 11, 12, 17, 18

NO_ERROR = '0,"No error"'
UNDEFINED = '-113,"Undefined header"'
CONFLICT = '-221,"Settings conflict or control unavailable"'
INVALID = '-222,"Invalid parameter"'
UNAVAILABLE = '-230,"Data unavailable"'
TRANSPORT = '-310,"Serial Debug transport error"'


def frame(opcode, payload=b""):
    """The request frame for opcode and payload, as lower-case hex (the simulator's log form)."""
    payload = bytes(payload)
    return (b"HV\x01" + bytes([opcode]) + len(payload).to_bytes(2, "little") + payload).hex()


VIEW_FRAME = frame(OP_VIEW)


def opcodes(log):
    """The opcode of every frame of a simulator log (log() or log_hex())."""
    return [(bytes.fromhex(f) if isinstance(f, str) else f)[3] for f in log]


def view_codes(view):
    """The preview of a view record as sample codes per slot: [CHAN1 or b"", CHAN2 or b""]."""
    both = view[1] & 0x02
    area = view[19:]
    n = 2 if both else 1
    size = len(area) // n
    blocks = [bytes(b ^ 0x80 for b in area[i * size:(i + 1) * size]) for i in range(n)]
    if both:
        return blocks
    return [b"", blocks[0]] if view[1] & 0x04 else [blocks[0], b""]


def record_codes(record):
    """The channels of an OSCRAW1 record as sample codes per slot: [CHAN1 or b"", CHAN2 or b""]."""
    mask = record[50]
    n = 2 if mask == 3 else 1
    out, k = [], 0
    for bit in (1, 2):
        if mask & bit:
            out.append(bytes(b ^ 0x80 for b in record[160 + k::n]))
            k += 1
        else:
            out.append(b"")
    return out


def select_points(codes, first, stride, count, peak):
    """The bytes a window of first/stride/count sends: one code per point, or min and max."""
    limit = min(first + stride * count, len(codes))
    out = bytearray()
    for p in range(first, limit, stride):
        if peak:
            part = codes[p:min(p + stride, limit)]
            out += bytes([min(part), max(part)])
        else:
            out.append(codes[p])
    return bytes(out)


class Preamble:
    """The ten preamble fields, and the conversion of bytes to volts and of point numbers to
    seconds from the trigger."""

    def __init__(self, text):
        f = text.split(",")
        if len(f) != 10:
            raise HarnessError("preamble of %d fields: %r" % (len(f), text))
        self.text = text
        self.format, self.type, self.points, self.count = (int(x) for x in f[:4])
        self.x_increment, self.x_origin = float(f[4]), float(f[5])
        self.x_reference = int(f[6])
        self.y_increment, self.y_origin = float(f[7]), float(f[8])
        self.y_reference = int(f[9])

    def volts(self, data):
        return [(b - self.y_origin - self.y_reference) * self.y_increment for b in data]

    def seconds(self, n):
        return [self.x_origin + k * self.x_increment for k in range(n)]


def parse_frame(payload):
    """A WAV:FRAM?/ENV?/VIEW? block: (sequence, [(channel name, Preamble, bytes), ...])."""
    end = payload.index(b"\n")
    sequence, m = (int(x) for x in payload[:end].split(b","))
    channels, at = [], end + 1
    for _ in range(m):
        end = payload.index(b"\n", at)
        name, pre = payload[at:end].decode().split(",", 1)
        channels.append([name, Preamble(pre)])
        at = end + 1
    out = []
    for name, pre in channels:
        size = pre.points * (2 if pre.type == 1 else 1)
        out.append((name, pre, payload[at:at + size]))
        at += size
    if at != len(payload):
        raise HarnessError("frame of %d bytes holds %d more than its preambles announce" % (len(payload), len(payload) - at))
    return sequence, out


# --- pipes, sockets and threads as the kernel shows them ---

def full_pipe():
    """A pipe whose write end has no room left, in blocking mode; returns (read, write, bytes)."""
    r, w = os.pipe()
    flags = fcntl.fcntl(w, fcntl.F_GETFL)
    fcntl.fcntl(w, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    filled = 0
    try:
        while True:
            filled += os.write(w, b"x" * 4096)
    except BlockingIOError:
        pass
    fcntl.fcntl(w, fcntl.F_SETFL, flags)
    return r, w, filled


TCP_STATES = {1: "ESTABLISHED", 4: "FIN_WAIT1", 5: "FIN_WAIT2", 6: "TIME_WAIT", 7: "CLOSE",
              8: "CLOSE_WAIT", 9: "LAST_ACK", 10: "LISTEN", 11: "CLOSING"}


class TcpSocket:
    """One row of /proc/net/tcp{,6}: ports, state, queue sizes in bytes and the socket's inode
    (0 once no process holds it)."""

    def __init__(self, fields):
        self.local_port = int(fields[1].rsplit(":", 1)[1], 16)
        self.remote_port = int(fields[2].rsplit(":", 1)[1], 16)
        self.state = TCP_STATES.get(int(fields[3], 16), fields[3])
        tx, rx = fields[4].split(":")
        self.tx_queue, self.rx_queue = int(tx, 16), int(rx, 16)
        self.inode = int(fields[9])


def tcp_sockets():
    out = []
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                out += [TcpSocket(line.split()) for line in list(f)[1:]]
        except FileNotFoundError:
            pass
    return out


def tcp_socket(local_port, remote_port):
    """The socket from local_port to remote_port, or None."""
    for s in tcp_sockets():
        if (s.local_port, s.remote_port) == (local_port, remote_port):
            return s
    return None


def socket_inodes(pid):
    """The inodes of the sockets that process pid holds open."""
    return {int(t[len("socket:["):-1]) for t in open_fds(pid).values() if t.startswith("socket:[")}


def thread_states(pid):
    """{thread id: (state letter, wchan)} of every thread of process pid."""
    out = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open(os.path.join(base, tid, "stat")) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(os.path.join(base, tid, "wchan")) as f:
                wchan = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        out[int(tid)] = (state, wchan)
    return out


def steady(sample, samples=4, interval=0.1, timeout=IO_TIMEOUT):
    """Waits until sample() gives the same value `samples` times in a row, `interval` apart;
    returns that value, None if it never settled within timeout."""
    deadline = time.monotonic() + timeout
    last, same = sample(), 1
    while time.monotonic() < deadline:
        time.sleep(interval)
        value = sample()
        same = same + 1 if value == last else 1
        last = value
        if same >= samples:
            return value
    return None


def device_lock_file(device):
    """The lock file the bridge holds for device: named for its device number."""
    rdev = os.stat(device).st_rdev
    return "/run/lock/halvren-scpi.%d:%d" % (os.major(rdev), os.minor(rdev))
