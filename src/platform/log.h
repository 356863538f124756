// The command log of -verbose: one line to standard error, prefixed with the local
// "YYYY/MM/DD HH:MM:SS ". Safe from any thread; a line is written in one piece.
//
// Client bytes reach the log, so control bytes (C0, DEL, C1) and bytes that are not UTF-8 are
// written as \xHH: a client cannot forge a line or drive the operator's terminal. A stream that
// nobody drains must not hold the session: a line waits a short bound for room, then is dropped,
// and the next line that gets through says how many were dropped before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace halvren {

// `text` with every control byte and every byte that is not part of valid UTF-8 as \xHH.
std::string escapeForLog(std::string_view text);

class logStream {
 public:
  // Lines wait up to `bound` for room on `fd` while lines get through; once one was dropped,
  // later ones do not wait at all until the stream takes a line again.
  logStream(int fd, std::chrono::milliseconds bound) : fd_(fd), bound_(bound) {}
  void line(std::string_view text);

 private:
  std::mutex m_;
  const int fd_;
  const std::chrono::milliseconds bound_;
  std::uint64_t dropped_ = 0;
  bool cut_ = false;  // a dropped line left part of itself on the stream
};

// standardLog().line(text): the log on standard error.
void logLine(std::string_view text);

}  // namespace halvren
