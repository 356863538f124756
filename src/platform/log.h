// The -verbose log on a stream: each line prefixed with the local "YYYY/MM/DD HH:MM:SS " and
// written in one piece. Safe from any thread.
//
// A stream that nobody drains must not hold the session: a line waits a short bound for room,
// then is dropped, and the next line that gets through says how many were dropped before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/log.h"

namespace halvren {

class logStream final : public logSink {
 public:
  // Lines wait up to `bound` for room on `fd` while lines get through; once one was dropped,
  // later ones do not wait at all until the stream takes a line again.
  logStream(int fd, std::chrono::milliseconds bound) : fd_(fd), bound_(bound) {}
  void line(std::string_view text) override;

 private:
  std::mutex m_;
  const int fd_;
  const std::chrono::milliseconds bound_;
  std::uint64_t dropped_ = 0;
  bool cut_ = false;  // a dropped line left part of itself on the stream
};

// The log on standard error.
logStream& standardLog();

}  // namespace halvren
