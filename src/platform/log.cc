#include "platform/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// The length of the piece of `out` from `at`: at most logPiece, which a pipe with a free page
// takes whole (a longer write is cut anywhere, or blocks on a blocking description); and ending
// on a character boundary, so that a stream that stalls after it holds no broken UTF-8.
std::size_t pieceLength(std::string_view out, std::size_t at) {
  const std::size_t most = std::min(logPiece, out.size() - at);
  std::size_t n = most;
  while (n > 0 && at + n < out.size() && (static_cast<unsigned char>(out[at + n]) & 0xC0) == 0x80)
    --n;
  return n > 0 ? n : most;
}

}  // namespace

namespace {

// A non-blocking description of the terminal on `fd`, opened by its name (found in /dev/pts or
// /dev when /proc is missing); none unless the name still leads to the same device.
uniqueFd reopenTerminal(int fd, const struct stat& st) {
  char name[256];
  if (::ttyname_r(fd, name, sizeof name) != 0) return uniqueFd();
  uniqueFd own(::open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat found {};
  if (!own || ::fstat(own.get(), &found) != 0 || found.st_rdev != st.st_rdev) return uniqueFd();
  return own;
}

}  // namespace

void fdLogOutput::open() {
  opened_ = true;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  socket_ = S_ISSOCK(st.st_mode);
  // Opening the fd's /proc entry gives a new description of the same pipe or terminal, so
  // O_NONBLOCK on it is ours alone. Not a controlling terminal; a FIFO with no reader refuses.
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    own_.reset(::open((reopenDir_ + std::to_string(fd_)).c_str(),
                      O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  }
  if (S_ISCHR(st.st_mode) && !own_) {
    own_ = reopenTerminal(fd_, st);
    mute_ = !own_;
  }
}

std::size_t fdLogOutput::write(std::string_view piece, timePoint deadline) {
  if (!opened_) open();
  if (mute_) return 0;
  const int fd = own_ ? own_.get() : fd_;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    auto ready = pollUntil(std::span(&p, 1), deadline);
    if (!ready || *ready == 0 || (p.revents & POLLOUT) == 0) return 0;
    // A terminal reports room for a few bytes: only a non-blocking write is bounded there.
    const ssize_t n = socket_ ? ::send(fd, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                              : ::write(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN after POLLOUT: the room went to another writer of the stream; give up like a stall.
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
