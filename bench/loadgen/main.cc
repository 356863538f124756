// halvren-loadgen: the timed loops of the end-to-end benchmark (bench/e2e.py), in C++ so that
// the client side costs the same on both sides of every ratio and the limits are the kernel's,
// not an interpreter's.
//
//   halvren-loadgen echo
//       A minimal TCP line echo on 127.0.0.1 (one client at a time, TCP_NODELAY): prints
//       "port=N", then runs until SIGTERM.
//   halvren-loadgen tcp PORT COUNT WINDOW BATCH REPLIES LINE...
//       Sends COUNT lines (cycling through LINE...), at most WINDOW without their replies, in
//       batches of BATCH lines, and waits for REPLIES reply lines per line sent. WINDOW 1 (and
//       BATCH 1) is lock-step: one line, its replies, the next line.
//   halvren-loadgen nagle PORT COUNT LINE...
//       A client that leaves Nagle's algorithm on, as PyVISA's socket client does: COUNT times
//       the sequence LINE..., each line in a write of its own; a line ending in '?' waits for
//       its reply (a text line, or a definite-length block) before the next is written, a
//       setting does not. Latencies are per sequence.
//   halvren-loadgen block PORT COUNT LINE
//       Sends LINE and reads one definite-length block reply, COUNT times, one after another.
//   halvren-loadgen pty DEVICE COUNT OPCODE [send]
//       COUNT Serial Debug exchanges with an empty payload, straight to the meter's device;
//       with "send", each followed by a 3-byte send on a loopback TCP connection.
//   halvren-loadgen capture DEVICE COUNT
//       COUNT full captures straight from the meter: the exchanges the bridge makes for
//       WAV:DATA? in RAW mode on a held display (opView, opCaptureInfo, the blocks).
//
// Each run prints one line of key=value fields: seconds (total), count, and per-operation
// latencies in microseconds (lat_min, lat_median, lat_max) where operations run one at a time.
// Exit status 1 when the run could not be completed.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/stop_signals.h"
#include "platform/streams.h"

namespace {

using halvren::uniqueFd;
using clk = std::chrono::steady_clock;
using bytes = std::vector<std::uint8_t>;

// Every wait is bounded; a full capture at 115200 baud takes about 12 s.
constexpr int ioTimeoutMs = 30000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "halvren-loadgen: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void dieErrno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

double micros(clk::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Waits for `events` on fd; dies after ioTimeoutMs.
void waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, ioTimeoutMs);
    if (n > 0) return;
    if (n == 0) die("timed out waiting for the peer");
    if (errno != EINTR) dieErrno("poll");
  }
}

// SIGPIPE is ignored (main): a peer that has gone fails the write instead.
void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  auto r = halvren::writeFully(fd, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) die(r.error().text());
}

// Reads what is there (at least one byte), after waiting for it.
std::size_t readSome(int fd, std::uint8_t* buffer, std::size_t size) {
  for (;;) {
    waitFor(fd, POLLIN);
    ssize_t n = ::read(fd, buffer, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) die("connection closed by the peer");
    if (errno != EINTR && errno != EAGAIN) dieErrno("read");
  }
}

// A byte stream with its own buffer, so replies are parsed without a syscall per byte.
class stream {
 public:
  explicit stream(int fd) : fd_(fd), buffer_(65536) {}

  std::uint8_t byte() {
    if (at_ == end_) fill();
    return buffer_[at_++];
  }
  void exact(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (at_ == end_) fill();
      std::size_t k = std::min(n, end_ - at_);
      std::memcpy(out, buffer_.data() + at_, k);
      at_ += k;
      out += k;
      n -= k;
    }
  }
  void skip(std::size_t n) {
    while (n > 0) {
      if (at_ == end_) fill();
      std::size_t k = std::min(n, end_ - at_);
      at_ += k;
      n -= k;
    }
  }
  // Counts the LFs in whatever arrives next (at least one read).
  std::size_t lineEnds() {
    if (at_ == end_) fill();
    auto n = static_cast<std::size_t>(
        std::count(buffer_.begin() + static_cast<std::ptrdiff_t>(at_),
                   buffer_.begin() + static_cast<std::ptrdiff_t>(end_), std::uint8_t{'\n'}));
    at_ = end_;
    return n;
  }
  bool buffered() const { return at_ != end_; }

 private:
  void fill() {
    at_ = 0;
    end_ = readSome(fd_, buffer_.data(), buffer_.size());
  }
  int fd_;
  bytes buffer_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

void report(double seconds, std::size_t count, std::vector<double> latencies,
            const std::string& extra) {
  std::printf("seconds=%.9f count=%zu", seconds, count);
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    std::printf(" lat_min=%.3f lat_median=%.3f lat_max=%.3f", latencies.front(),
                latencies[latencies.size() / 2], latencies.back());
  }
  std::printf("%s\n", extra.c_str());
}

std::size_t number(const char* text) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') die(std::string("not a number: ") + text);
  return static_cast<std::size_t>(v);
}

// --- TCP -------------------------------------------------------------------------------------

uniqueFd connectOnce(std::uint16_t port, bool noDelay = true) {
  uniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) dieErrno("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) dieErrno("connect");
  int one = 1;
  if (noDelay) ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The bridge serves one client at a time and closes a connection that arrives while the last
// one is still being torn down, without a byte: probe with *IDN? (echoed by the echo server)
// and try again shortly until a reply comes.
uniqueFd connectAdmitted(std::uint16_t port, bool noDelay = true) {
  static const char probe[] = "*IDN?\n";
  for (int attempt = 0; attempt < 200; ++attempt) {
    uniqueFd fd = connectOnce(port, noDelay);
    writeAll(fd.get(), reinterpret_cast<const std::uint8_t*>(probe), sizeof probe - 1);
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, ioTimeoutMs) <= 0) die("no reply to the admission probe");
    std::uint8_t buf[256];
    std::size_t got = 0;
    bool closed = false;
    while (got == 0 || buf[got - 1] != '\n') {
      ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
      if (n == 0) {
        closed = true;
        break;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) {
          closed = true;
          break;
        }
        dieErrno("read");
      }
      got += static_cast<std::size_t>(n);
      if (got == sizeof buf) die("admission probe reply too long");
      if (buf[got - 1] != '\n') waitFor(fd.get(), POLLIN);
    }
    if (!closed) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("the server never admitted the client");
}

int runTcp(std::uint16_t port, std::size_t count, std::size_t window, std::size_t batchSize,
           std::size_t replies, const std::vector<std::string>& lines) {
  if (window == 0 || batchSize == 0 || replies == 0 || lines.empty()) {
    die("window, batch, replies and lines must be given");
  }
  // Twice the batch in flight: a batch of replies is always owed when we wait for one.
  if (batchSize > 1 && window < 2 * batchSize) die("the window must hold two batches");
  uniqueFd fd = connectAdmitted(port);
  std::vector<bytes> wire;
  for (const auto& l : lines) {
    bytes b(l.begin(), l.end());
    b.push_back('\n');
    wire.push_back(std::move(b));
  }
  stream in(fd.get());
  std::vector<double> latencies;
  if (window == 1) latencies.reserve(count);

  const auto begin = clk::now();
  std::size_t sent = 0;
  std::size_t answered = 0;  // reply lines received
  std::size_t pendingLfs = 0;
  int lowat = 1;
  while (answered < count * replies) {
    if (window == 1) {
      // Lock-step: one line, all its replies, the next line.
      const bytes& w = wire[sent % wire.size()];
      auto t0 = clk::now();
      writeAll(fd.get(), w.data(), w.size());
      ++sent;
      std::size_t want = replies;
      while (pendingLfs < want) pendingLfs += in.lineEnds();
      pendingLfs -= want;
      answered += want;
      latencies.push_back(micros(clk::now() - t0));
      continue;
    }
    // Pipelined: refill the window a batch at a time, and have the kernel wake us only once a
    // batch of replies is in (SO_RCVLOWAT; every reply line holds at least 2 bytes), as a
    // throughput client would; waking for each 3-byte reply would cost the server one more
    // wake-up per reply.
    bytes batch;
    std::size_t inFlight = sent - answered / replies;
    if (sent < count && (sent == 0 || window - inFlight >= batchSize)) {
      while (sent < count && sent - answered / replies < window) {
        const bytes& w = wire[sent % wire.size()];
        batch.insert(batch.end(), w.begin(), w.end());
        ++sent;
      }
      writeAll(fd.get(), batch.data(), batch.size());
    }
    if (batchSize > 1) {
      int want =
          static_cast<int>(std::min(2 * batchSize * replies, 2 * (count * replies - answered)));
      if (want != lowat) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want);
        lowat = want;
      }
    }
    answered += in.lineEnds();
  }
  const double seconds = std::chrono::duration<double>(clk::now() - begin).count();
  if (answered != count * replies || in.buffered()) die("more reply lines than expected");
  report(seconds, count, latencies, "");
  return 0;
}

// One reply: a definite-length block with its LF, or a text line. The block's length.
std::size_t readReply(stream& in) {
  std::uint8_t first = in.byte();
  if (first != '#') {
    while (first != '\n') first = in.byte();
    return 0;
  }
  std::uint8_t digits = in.byte();
  if (digits < '1' || digits > '9') die("bad block header");
  std::size_t length = 0;
  for (int d = 0; d < digits - '0'; ++d)
    length = length * 10 + static_cast<std::size_t>(in.byte() - '0');
  in.skip(length);
  if (in.byte() != '\n') die("block not followed by LF");
  return length;
}

int runNagle(std::uint16_t port, std::size_t count, const std::vector<std::string>& lines) {
  uniqueFd fd = connectAdmitted(port, false);
  stream in(fd.get());
  std::vector<double> latencies;
  latencies.reserve(count);
  const auto begin = clk::now();
  for (std::size_t k = 0; k < count; ++k) {
    auto t0 = clk::now();
    for (const auto& l : lines) {
      std::string w = l + "\n";
      writeAll(fd.get(), reinterpret_cast<const std::uint8_t*>(w.data()), w.size());
      if (l.ends_with('?')) readReply(in);
    }
    latencies.push_back(micros(clk::now() - t0));
  }
  const double seconds = std::chrono::duration<double>(clk::now() - begin).count();
  if (in.buffered()) die("more replies than queries");
  report(seconds, count, latencies, "");
  return 0;
}

int runBlock(std::uint16_t port, std::size_t count, const std::string& line) {
  uniqueFd fd = connectAdmitted(port);
  bytes w(line.begin(), line.end());
  w.push_back('\n');
  stream in(fd.get());
  std::vector<double> latencies;
  std::size_t payload = 0;
  const auto begin = clk::now();
  for (std::size_t k = 0; k < count; ++k) {
    auto t0 = clk::now();
    writeAll(fd.get(), w.data(), w.size());
    std::size_t length = readReply(in);
    if (length == 0) die("reply is not a block (NAN?)");
    latencies.push_back(micros(clk::now() - t0));
    payload = length;
  }
  const double seconds = std::chrono::duration<double>(clk::now() - begin).count();
  report(seconds, count, latencies, " block=" + std::to_string(payload));
  return 0;
}

// A listener on 127.0.0.1 and a port the system chose, which `port` receives.
uniqueFd loopbackListener(int backlog, std::uint16_t& port) {
  uniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) dieErrno("socket");
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) dieErrno("bind");
  if (::listen(listener.get(), backlog) != 0) dieErrno("listen");
  socklen_t len = sizeof a;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    dieErrno("getsockname");
  port = ntohs(a.sin_port);
  return listener;
}

// As little as a line echo can do: blocking reads, every complete line sent straight back.
// Ends on SIGTERM.
int runEcho() {
  std::uint16_t port = 0;
  uniqueFd listener = loopbackListener(8, port);
  int one = 1;
  std::printf("port=%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  bytes buffer(65536);
  for (;;) {
    uniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      dieErrno("accept");
    }
    ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::size_t have = 0;  // a partial line waits for the rest
    for (;;) {
      ssize_t n = ::read(conn.get(), buffer.data() + have, buffer.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      auto* lastLf = static_cast<std::uint8_t*>(::memrchr(buffer.data(), '\n', have));
      if (lastLf == nullptr) {
        if (have == buffer.size()) break;  // not a line protocol
        continue;
      }
      auto done = static_cast<std::size_t>(lastLf - buffer.data()) + 1;
      ssize_t w = 0;
      for (std::size_t off = 0; off < done; off += static_cast<std::size_t>(w)) {
        w = ::send(conn.get(), buffer.data() + off, done - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) {
          w = 0;
          continue;
        }
        if (w <= 0) break;
      }
      if (w <= 0 && done > 0) break;
      std::memmove(buffer.data(), buffer.data() + done, have - done);
      have -= done;
    }
  }
}

// --- the meter's device ------------------------------------------------------------------------

uniqueFd openDevice(const char* name) {
  uniqueFd fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) dieErrno(std::string("open ") + name);
  termios tio{};
  if (::tcgetattr(fd.get(), &tio) != 0) dieErrno("tcgetattr");
  ::cfmakeraw(&tio);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) dieErrno("tcsetattr");
  ::tcflush(fd.get(), TCIFLUSH);
  return fd;
}

// One Serial Debug exchange, framed and checked as the bridge's link does. Adds the frame bytes
// of both directions to `wireBytes`.
bytes exchange(int fd, stream& in, std::uint8_t opcode, const bytes& payload,
               std::size_t& wireBytes) {
  bytes frame(6 + payload.size());
  frame[0] = 'H';
  frame[1] = 'V';
  frame[2] = 0x01;
  frame[3] = opcode;
  frame[4] = static_cast<std::uint8_t>(payload.size());
  frame[5] = static_cast<std::uint8_t>(payload.size() >> 8);
  std::copy(payload.begin(), payload.end(), frame.begin() + 6);
  writeAll(fd, frame.data(), frame.size());
  bool afterH = false;
  for (;;) {
    std::uint8_t b = in.byte();
    if (afterH && b == 'V') break;
    afterH = b == 'H';
  }
  std::uint8_t head[4];
  in.exact(head, 4);
  std::size_t length = static_cast<std::size_t>(head[2] | (head[3] << 8));
  if (head[0] != 0x01 || head[1] != (opcode | 0x80) || length > 1024) die("invalid reply");
  bytes reply(length);
  in.exact(reply.data(), length);
  wireBytes += frame.size() + 6 + length;
  return reply;
}

// A connected loopback pair with TCP_NODELAY on the sending side, as the bridge's connections
// have; the receiving side is read only at the end, so it is never woken.
struct loopbackPair {
  uniqueFd send;
  uniqueFd receive;
};

loopbackPair connectedPair() {
  std::uint16_t port = 0;
  uniqueFd listener = loopbackListener(1, port);
  loopbackPair p;
  p.receive = connectOnce(port);
  p.send = uniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!p.send) dieErrno("accept");
  int one = 1;
  ::setsockopt(p.send.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return p;
}

// With `withSend`, every exchange is followed by a 3-byte send on a loopback TCP connection
// whose reader sleeps: the one thing the bridge adds to each exchange to answer a query, for a
// client that is not woken by every reply.
int runPty(const char* device, std::size_t count, std::uint8_t opcode, bool withSend) {
  uniqueFd fd = openDevice(device);
  loopbackPair sink;
  if (withSend) sink = connectedPair();
  static const std::uint8_t reply[] = {'5', '0', '\n'};
  stream in(fd.get());
  std::vector<double> latencies;
  latencies.reserve(count);
  std::size_t wire = 0;
  const auto begin = clk::now();
  for (std::size_t k = 0; k < count; ++k) {
    auto t0 = clk::now();
    exchange(fd.get(), in, opcode, {}, wire);
    if (withSend) writeAll(sink.send.get(), reply, sizeof reply);
    latencies.push_back(micros(clk::now() - t0));
  }
  const double seconds = std::chrono::duration<double>(clk::now() - begin).count();
  report(seconds, count, latencies,
         " wire_bytes=" + std::to_string(wire / std::max<std::size_t>(count, 1)));
  return 0;
}

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

int runCapture(const char* device, std::size_t count) {
  constexpr std::size_t block = 1019;
  uniqueFd fd = openDevice(device);
  stream in(fd.get());
  std::vector<double> latencies;
  std::size_t wire = 0;
  std::size_t exchanges = 0;
  std::size_t size = 0;
  const auto begin = clk::now();
  for (std::size_t k = 0; k < count; ++k) {
    wire = 0;
    exchanges = 0;
    auto t0 = clk::now();
    exchange(fd.get(), in, 3, {}, wire);  // opView: the bridge reads the view first
    bytes info = exchange(fd.get(), in, 17, {}, wire);
    exchanges += 2;
    if (info.size() != 5 || info[0] != 0) die("capture not available (is the meter held?)");
    size = le32(&info[1]);
    bytes record(size);
    for (std::size_t offset = 0; offset < size;) {
      std::size_t n = std::min(size - offset, block);
      bytes req(6);
      for (int i = 0; i < 4; ++i)
        req[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(offset >> (8 * i));
      req[4] = static_cast<std::uint8_t>(n);
      req[5] = static_cast<std::uint8_t>(n >> 8);
      bytes r = exchange(fd.get(), in, 18, req, wire);
      ++exchanges;
      if (r.size() == 1 && r[0] == 3 && offset == 0) continue;
      if (r.size() != n + 5 || r[0] != 0 || le32(&r[1]) != offset) die("invalid capture block");
      std::memcpy(record.data() + offset, r.data() + 5, n);
      offset += n;
    }
    latencies.push_back(micros(clk::now() - t0));
  }
  const double seconds = std::chrono::duration<double>(clk::now() - begin).count();
  report(seconds, count, latencies,
         " size=" + std::to_string(size) + " exchanges=" + std::to_string(exchanges) +
             " wire_bytes=" + std::to_string(wire));
  return 0;
}

std::uint16_t portNumber(const char* text) {
  std::size_t p = number(text);
  if (p == 0 || p > 65535) die("bad port");
  return static_cast<std::uint16_t>(p);
}

}  // namespace

int main(int argc, char** argv) {
  halvren::ignoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) die("usage: halvren-loadgen echo|tcp|nagle|block|pty|capture ...");
  const std::string& mode = args[0];
  if (mode == "echo") return runEcho();
  if (mode == "tcp" && args.size() >= 7) {
    return runTcp(portNumber(argv[2]), number(argv[3]), number(argv[4]), number(argv[5]),
                  number(argv[6]), std::vector<std::string>(args.begin() + 6, args.end()));
  }
  if (mode == "nagle" && args.size() >= 4) {
    return runNagle(portNumber(argv[2]), number(argv[3]),
                    std::vector<std::string>(args.begin() + 3, args.end()));
  }
  if (mode == "block" && args.size() == 4)
    return runBlock(portNumber(argv[2]), number(argv[3]), args[3]);
  if (mode == "pty" && (args.size() == 4 || (args.size() == 5 && args[4] == "send"))) {
    std::size_t op = number(argv[4]);
    if (op > 255) die("bad opcode");
    return runPty(argv[2], number(argv[3]), static_cast<std::uint8_t>(op), args.size() == 5);
  }
  if (mode == "capture" && args.size() == 3) return runCapture(argv[2], number(argv[3]));
  die("bad arguments; see the comment at the top of bench/loadgen/main.cc");
}
