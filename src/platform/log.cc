#include "platform/log.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <span>
#include <string>

#include "platform/wait.h"

namespace halvren {

namespace {

// The local "YYYY/MM/DD HH:MM:SS " of `wallMillis`.
std::string stamp(std::int64_t wallMillis) {
  const std::time_t t = static_cast<std::time_t>(wallMillis / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, n);
}

// The length of the piece of `out` from `at`: at most logPiece, since a longer write into a pipe
// with one free page blocks until a reader drains it; and ending on a character boundary, so
// that a stream that stalls after it holds no broken UTF-8.
std::size_t pieceLength(std::string_view out, std::size_t at) {
  const std::size_t most = std::min(logPiece, out.size() - at);
  std::size_t n = most;
  while (n > 0 && at + n < out.size() && (static_cast<unsigned char>(out[at + n]) & 0xC0) == 0x80)
    --n;
  return n > 0 ? n : most;
}

}  // namespace

std::size_t fdLogOutput::write(std::string_view piece, timePoint deadline) {
  for (;;) {
    pollfd p{fd_, POLLOUT, 0};
    auto ready = pollUntil(std::span(&p, 1), deadline);
    if (!ready || *ready == 0 || (p.revents & POLLOUT) == 0) return 0;
    // Pieces are no longer than the page POLLOUT promises, so this write does not block.
    const ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

bool logStream::line(std::string_view text, std::size_t& room) {
  std::lock_guard lock(m_);
  const std::string stamped = stamp(clock_.wallMillis());
  // The notes of a drop are not the line's to pay for: they come once per stall, and a short
  // command would not get its own line through.
  const std::size_t own = stamped.size() + text.size() + 1;
  if (own > room) return false;
  room -= own;
  std::string out;
  if (cut_) out += '\n';  // end the piece a dropped line left, so this one starts a line
  out += stamped;
  out += text;
  if (dropped_ > 0) out += " [" + std::to_string(dropped_) + " log lines dropped before this one]";
  out += '\n';
  // While lines are being dropped the stream is known to be stuck: do not wait for it again.
  const timePoint deadline = clock_.now() + (dropped_ == 0 ? logWait : milliseconds(0));
  std::size_t written = 0;
  while (written < out.size()) {
    const std::size_t n =
        out_.write(std::string_view(out).substr(written, pieceLength(out, written)), deadline);
    if (n == 0) break;
    written += n;
  }
  if (written == out.size()) {
    dropped_ = 0;
    cut_ = false;
  } else {
    ++dropped_;
    if (written > 0) cut_ = true;
  }
  return true;
}

logStream& standardLog() {
  static fdLogOutput standardError(STDERR_FILENO);
  static systemClock clock;
  static logStream standard(standardError, clock);
  return standard;
}

}  // namespace halvren
