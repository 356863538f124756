// The -verbose log on a stream: each line prefixed with the local "YYYY/MM/DD HH:MM:SS " and
// written in pieces that end on character boundaries. Safe from any thread.
//
// A stream that nobody drains must not hold the session: a line waits at most logWait for room,
// then is dropped (a piece of it may be on the stream), and the next line that gets through
// starts a line of its own and says how many were dropped before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "platform/fd.h"
#include "platform/streams.h"

namespace halvren {

// How long a line waits for room while lines get through: long enough for a terminal or a
// reading supervisor to keep up, short enough that a stuck stream costs a session little.
constexpr std::chrono::milliseconds logWait(100);

// Where a logStream's bytes go. Called with the stream's lock held.
class logOutput {
 public:
  // Writes a prefix of `piece` (at most logPiece bytes), waiting for room until `deadline`;
  // returns how many bytes were written, 0 when there was no room in time or the output failed.
  virtual std::size_t write(std::string_view piece, timePoint deadline) = 0;

 protected:
  ~logOutput() = default;
};

// The longest piece handed to a logOutput: a Linux pipe page, the room that POLLOUT promises.
constexpr std::size_t logPiece = pipePage;

// A plain fd (a pipe, a terminal, a socket, a file) as a logOutput. Its flags are never changed
// (a shared stderr stays as the parent set it), and no write waits for room:
// - a pipe or a terminal is written through a non-blocking description of its own, opened
//   through `reopenDir` (/proc/self/fd/) or, for a terminal without /proc, through its name;
// - a socket with MSG_DONTWAIT;
// - a pipe with no description of its own (no /proc: a pipe has no name to open) only once poll()
//   reported room, and at most logPiece bytes: POLLOUT on a pipe promises a free page, which such
//   a write fills without waiting;
// - a terminal or other device with none gets nothing: POLLOUT there promises a few bytes of
//   room, and a longer write waits until the terminal is read. Its lines are dropped.
// One writer at a time (logStream holds its lock).
class fdLogOutput final : public logOutput {
 public:
  explicit fdLogOutput(int fd, std::string reopenDir = "/proc/self/fd/")
      : fd_(fd), reopenDir_(std::move(reopenDir)) {}
  std::size_t write(std::string_view piece, timePoint deadline) override;

 private:
  void open();  // on the first write: a bridge that logs nothing holds no second descriptor

  const int fd_;
  const std::string reopenDir_;
  bool opened_ = false;
  uniqueFd own_;  // the non-blocking description, if any
  bool socket_ = false;
  bool mute_ = false;  // a device with no description of its own: every piece is dropped
};

class logStream final : public logSink {
 public:
  // Time stamps and waits come from `clock`. Once a line was dropped, later ones do not wait at
  // all until the output takes a line again: the stream is known to be stuck.
  logStream(logOutput& out, timeSource& clock) : out_(out), clock_(clock) {}
  bool line(std::string_view text, std::size_t& room) override;

 private:
  std::mutex m_;
  logOutput& out_;
  timeSource& clock_;
  std::uint64_t dropped_ = 0;
  bool cut_ = false;  // a dropped line left a piece of itself on the stream
};

// The log on standard error.
logStream& standardLog();

}  // namespace halvren
