// The session's line loop: lines in, ';'-separated commands to the dispatcher, replies out.
#include "scpi/line_loop.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "scpi/dispatch.h"
#include "scpi/errors.h"
#include "scpi/reply.h"
#include "scpi/session.h"
#include "scpi/shared_meter.h"
#include "text/unicode.h"

namespace halvren {

namespace {

constexpr std::size_t firstLineBuffer = 1024;
constexpr std::size_t maxLineBuffer = 8192;  // a line with its LF must fit
constexpr auto replyWriteLimit = std::chrono::seconds(5);
// How stale the peer check may get within one command; far below the 1.5 s of one exchange.
constexpr auto recheckInterval = std::chrono::milliseconds(10);
// What the log lines of one input line may put on standard error (time stamps and line ends
// included), as a multiple of the bytes of the line and its LF. A relative header repeats
// the path before it, so `A:;A:;...` would otherwise log a quadratic amount; a line's first command
// is logged whatever it takes.
constexpr std::size_t logGrowth = 8;

// Lines from a connection through a buffer that grows by doubling up to maxLineBuffer.
class lineReader {
 public:
  explicit lineReader(byteSource& source) : source_(source), buffer_(firstLineBuffer) {}

  // The next line without its LF (and one CR before it), valid until the next call. nullopt once
  // the input is over: `end()` then tells why (no error at end of input).
  std::optional<std::string_view> next() {
    for (;;) {
      if (auto line = takeLine()) return line;
      if (done_) {
        if (begin_ == end_) return std::nullopt;
        // What came after the last LF is the last line.
        std::string_view last(chars(begin_), end_ - begin_);
        begin_ = end_;
        if (last.ends_with('\r')) last.remove_suffix(1);
        return last;
      }
      if (!makeRoom()) {
        // Nothing of an over-long line is handled, not even as a last line.
        begin_ = end_;
        done_ = true;
        status_ = fail("SCPI line longer than " + std::to_string(maxLineBuffer) + " bytes");
        return std::nullopt;
      }
      auto n = source_.read(std::span(buffer_).subspan(end_));
      if (!n) {
        done_ = true;
        status_ = fail(n.error());
      } else if (*n == 0) {
        done_ = true;
      } else {
        end_ += std::min(*n, buffer_.size() - end_);
      }
    }
  }

  const result<>& end() const { return status_; }

 private:
  const char* chars(std::size_t at) const {
    return reinterpret_cast<const char*>(buffer_.data() + at);
  }

  std::optional<std::string_view> takeLine() {
    const auto* from = buffer_.data() + begin_;
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(from, '\n', end_ - begin_));
    if (lf == nullptr) return std::nullopt;
    auto length = static_cast<std::size_t>(lf - from);
    std::size_t next = begin_ + length + 1;
    if (length > 0 && from[length - 1] == '\r') --length;
    std::string_view line(chars(begin_), length);
    begin_ = next;
    return line;
  }

  // Moves the partial line to the front and grows the buffer if it is full; false when the
  // partial line already fills the largest buffer.
  bool makeRoom() {
    if (begin_ > 0) {
      std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ < buffer_.size()) return true;
    if (buffer_.size() >= maxLineBuffer) return false;
    buffer_.resize(std::min(buffer_.size() * 2, maxLineBuffer));
    return true;
  }

  byteSource& source_;
  bytes buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool done_ = false;
  result<> status_;
};

// Whether the client is still there. The kernel is asked (one poll) only when the answer may
// have changed since it was last known: after input was read (what a client sent before it
// reset stays readable) and after each meter exchange. A written reply proves the peer was
// there, since a reset one fails the write. A command's first meter request always asks when
// unsure, so a reset client's queued commands never reach the meter; within a command (the
// exchanges of a capture, the turns of a wait) it asks at most every recheckInterval, which ends
// a gone client's session just as soon and spares a poll per exchange. A line of queries that
// need no meter asks nothing.
class peerWatch {
 public:
  peerWatch(connection& conn, timeSource& clock) : conn_(conn), clock_(clock) {}
  void unsure() {
    sure_ = false;
    looked_ = false;
  }
  void seen() { sure_ = true; }
  void commandStarts() { first_ = true; }
  result<> alive() {
    if (gone_) return fail(*gone_);
    const bool first = std::exchange(first_, false);
    if (sure_) return {};
    // Looked at already since anything happened (a capture's deadline check, then its
    // request): the same answer, without reading the clock again.
    if (!first && looked_) return {};
    const timePoint now = clock_.now();
    looked_ = true;
    if (!first && now < askedAt_ + recheckInterval) return {};
    askedAt_ = now;
    auto r = conn_.peerAlive();
    if (!r) gone_ = r.error();
    sure_ = r.has_value();
    return r;
  }
  // What is already known, without asking: fails once a check found the peer gone.
  result<> known() const {
    if (gone_) return fail(*gone_);
    return {};
  }

 private:
  connection& conn_;
  timeSource& clock_;
  bool sure_ = false;
  bool first_ = true;
  bool looked_ = false;  // the clock read since the last unsure()
  timePoint askedAt_{};
  std::optional<error> gone_;
};

// The connection as the line loop reads it, telling the watch that input came. A written reply
// proves the client was there: the loop's own write tells the watch so.
class watchedConnection final : public byteSource {
 public:
  watchedConnection(connection& conn, peerWatch& watch) : conn_(conn), watch_(watch) {}
  result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    auto n = conn_.read(buffer);
    if (n && *n > 0) watch_.unsure();
    return n;
  }

 private:
  connection& conn_;
  peerWatch& watch_;
};

// The session's meter while it serves a connection: nothing is sent for a client that is gone.
class watchedDevice final : public requester {
 public:
  watchedDevice(requester& inner, peerWatch& watch) : inner_(inner), watch_(watch) {}
  result<bytes> request(std::uint8_t opcode, byteView payload) override {
    if (auto alive = watch_.alive(); !alive) return fail(alive.error());
    auto r = inner_.request(opcode, payload);
    watch_.unsure();
    return r;
  }

 private:
  requester& inner_;
  peerWatch& watch_;
};

// The session's clock while it serves a connection: waits give up once the client is gone, and a
// shared link is given back while a wait sleeps between its polls.
class watchedClock final : public timeSource {
 public:
  watchedClock(timeSource& inner, peerWatch& watch, meterTurn* turn)
      : inner_(inner), watch_(watch), turn_(turn) {}
  timePoint now() override { return inner_.now(); }
  void sleep(std::chrono::nanoseconds d) override {
    if (turn_ != nullptr) turn_->yield();
    inner_.sleep(d);
    watch_.unsure();
  }
  std::int64_t wallMillis() override { return inner_.wallMillis(); }
  bool cancelled() override { return inner_.cancelled() || !watch_.alive(); }

 private:
  timeSource& inner_;
  peerWatch& watch_;
  meterTurn* turn_;
};

// The -verbose log of one input line, held to logGrowth times its bytes and LF; the commands
// past that are logged as one line that counts them. The first command is logged whatever it
// takes, so that no line goes unseen: it is bounded by the line itself.
class lineLog {
 public:
  lineLog(bool verbose, std::string_view line)
      : on_(verbose), left_(logGrowth * (line.size() + 1)) {}

  // `rest` is the line from this command on.
  void command(const std::string& header, std::string_view parameter, std::string_view rest) {
    if (!on_) return;
    if (first_) {
      first_ = false;
      std::size_t unbounded = std::numeric_limits<std::size_t>::max();
      logLine((header + " ").append(parameter), unbounded);
      std::size_t spent = std::numeric_limits<std::size_t>::max() - unbounded;
      left_ -= std::min(left_, spent);
      return;
    }
    if (logLine((header + " ").append(parameter), left_)) return;
    on_ = false;
    std::size_t unlogged = 0;
    for (;;) {
      std::size_t semicolon = rest.find(';');
      if (!trim(rest.substr(0, semicolon)).empty()) ++unlogged;
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
    logLine("(" + std::to_string(unlogged) + " more commands of this line not logged)");
  }

 private:
  bool on_;
  bool first_ = true;
  std::size_t left_;  // bytes of standard error
};

// Each byte as a header shows it (ASCII upper-cased), or headerEnd where the fast path stops: the
// blank and tab that end a header, and the bytes of UTF-8 sequences.
constexpr std::uint16_t headerEnd = 0x100;
constexpr auto headerBytes = [] {
  std::array<std::uint16_t, 256> t{};
  for (unsigned c = 0; c < t.size(); ++c) {
    t[c] = static_cast<std::uint16_t>(c >= 0x80 || c == ' ' || c == '\t' ? headerEnd
                                      : c >= 'a' && c <= 'z'             ? c - 0x20
                                                                         : c);
  }
  return t;
}();

// Printable ASCII other than the blank: no white space of any script starts or ends with it.
bool plainByte(char c) { return c > ' ' && c < 0x7F; }

}  // namespace

void splitCommand(std::string_view piece, splitPiece& into) {
  const bool plainEnds = !piece.empty() && plainByte(piece.front()) && plainByte(piece.back());
  const std::string_view text = plainEnds ? piece : trim(piece);
  // One pass finds the header's end and upper-cases it, while it is ASCII. Locals only in the
  // loop: a store through `out` could alias anything else, which would reload it every byte.
  bool ascii = true;
  std::size_t blank = 0;
  into.header.resize_and_overwrite(text.size(), [&ascii, &blank, text](char* out, std::size_t) {
    const char* in = text.data();
    const std::size_t size = text.size();
    std::size_t n = 0;
    for (; n < size; ++n) {
      const std::uint16_t shown = headerBytes[static_cast<unsigned char>(in[n])];
      if (shown == headerEnd) break;
      out[n] = static_cast<char>(shown);
    }
    ascii = n == size || in[n] == ' ' || in[n] == '\t';
    blank = n;
    return n;
  });
  if (!ascii) {
    while (blank < text.size() && text[blank] != ' ' && text[blank] != '\t') ++blank;
    upperInto(text.substr(0, blank), into.header);
  }
  into.parameter = blank == text.size() ? std::string_view() : trim(text.substr(blank));
}

bool completeHeader(std::string& header, std::string_view path) {
  if (header.starts_with('*')) return false;
  if (header.starts_with(':')) {
    header.erase(0, 1);
  } else if (!path.empty()) {
    header.insert(0, path);
  }
  return true;
}

void followPath(std::string_view fullHeader, std::string& path) {
  const std::size_t colon = fullHeader.rfind(':');
  const std::string_view next = fullHeader.substr(0, colon + 1);  // "" without one
  if (path != next) path.assign(next);
}

result<> session::serve(connection& conn, bool verbose) {
  peerWatch watch(conn, *clock);
  watchedConnection stream(conn, watch);
  watchedDevice watchedMeter(*device, watch);
  watchedClock watched(*clock, watch, turn);
  struct restore {
    session& s;
    requester* ownDevice;
    timeSource* ownClock;
    ~restore() {
      if (s.turn != nullptr) s.turn->yield();
      s.device = ownDevice;
      s.clock = ownClock;
    }
  } restorer{*this, std::exchange(device, &watchedMeter), std::exchange(clock, &watched)};

  lineReader lines(stream);
  splitPiece piece;
  std::string path;
  while (auto line = lines.next()) {
    path.clear();
    lineLog log(verbose, *line);
    std::string_view rest = *line;
    for (;;) {
      std::size_t semicolon = rest.find(';');
      splitCommand(rest.substr(0, semicolon), piece);
      if (!piece.header.empty()) {
        // A client found gone while the last command ran is not served any further.
        if (auto alive = watch.known(); !alive) return fail(alive.error());
        watch.commandStarts();
        std::string& header = piece.header;
        if (completeHeader(header, path) && semicolon != std::string_view::npos) {
          followPath(header, path);
        }
        log.command(header, piece.parameter, rest);
        auto answer = command(*this, header, piece.parameter);
        if (!answer) {
          pushError(*this, answer.error());
          // A client waiting for a reply line always gets one.
          answer = header.ends_with('?') ? text("NAN") : bytes();
        }
        bytes& reply = *answer;
        // Not held while the reply is written: a slow reader keeps no other client waiting.
        if (turn != nullptr) turn->yield();
        if (auto alive = watch.known(); !alive) return fail(alive.error());
        if (!reply.empty()) {
          conn.setWriteTimeout(replyWriteLimit);
          // Straight to the connection: one call a reply that fits the socket buffer.
          for (byteView left = reply; !left.empty();) {
            auto n = conn.write(left);
            if (!n) return fail(n.error());
            if (*n == 0) return fail("short write");
            watch.seen();
            left = left.subspan(*n);
          }
          recycleReply(std::move(reply));
        }
      }
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
  }
  return lines.end();
}

}  // namespace halvren
