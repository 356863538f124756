#include "platform/log.h"

#include <unistd.h>

#include <ctime>

#include "platform/streams.h"

namespace halvren {

namespace {

// Long enough for a terminal or a reading supervisor to keep up, short enough that a stuck
// stream costs a session little: after the first drop lines do not wait at all.
constexpr std::chrono::milliseconds logWait(100);

}  // namespace

void logStream::line(std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::lock_guard lock(m_);
  std::string out;
  if (cut_) out += '\n';  // end the piece a dropped line left, so this one starts a line
  out.append(stamp, n);
  out += text;
  if (dropped_ > 0) out += " [" + std::to_string(dropped_) + " log lines dropped before this one]";
  out += '\n';
  // While lines are being dropped the stream is known to be stuck: do not wait for it again.
  const auto wait = dropped_ == 0 ? bound_ : std::chrono::milliseconds(0);
  const std::size_t written = writeWithin(fd_, out, wait);
  if (written == out.size()) {
    dropped_ = 0;
    cut_ = false;
  } else {
    ++dropped_;
    // Only a line longer than a pipe page can be cut: the stream stalled inside it.
    if (written > 0) cut_ = true;
  }
}

logStream& standardLog() {
  static logStream standard(STDERR_FILENO, logWait);
  return standard;
}

}  // namespace halvren
