// Test support: a client connection that hands out scripted chunks and records what is written.
// Header-only; used by the line loop's unit tests and the session fuzzer.
//
//   fakeConnection conn;
//   conn.chunks = {"*IDN?\n", "READ?\n"};  // two reads, then end of input
//   conn.failWrite = 2;                    // the second write fails
//   session.serve(conn, false);
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/io.h"

namespace halvren {

class fakeConnection final : public connection {
 public:
  // Reads: the chunks, at most largestRead bytes each time; then readError, or end of input.
  std::deque<std::string> chunks;
  std::size_t largestRead = SIZE_MAX;
  std::optional<std::string> readError;

  // Writes: write number failWrite (counted from 1) fails with failText; `take` says how many of
  // the bytes offered a write accepts (all when unset). Once `reset` says so, the peer is gone
  // (its input stays readable, as a reset peer's does) and writes fail.
  int failWrite = 0;
  std::string failText = "connection reset by peer";
  std::function<std::size_t(byteView)> take;
  std::function<bool()> reset = [] { return false; };

  // Called before each read, deadline and write: lets a test look at the session at that point.
  std::function<void()> onRead = [] {};
  std::function<void(std::chrono::nanoseconds)> onWriteTimeout = [](std::chrono::nanoseconds) {};
  std::function<void(byteView)> onWrite = [](byteView) {};

  std::string written;
  int writes = 0;
  std::vector<std::chrono::nanoseconds> writeTimeouts;

  bool writeFailed() const { return failWrite != 0 && writes >= failWrite; }

  result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    onRead();
    if (chunks.empty()) {
      if (readError) return fail(*readError);
      return 0;
    }
    std::string& chunk = chunks.front();
    std::size_t n = std::min({buffer.size(), largestRead, chunk.size()});
    std::copy_n(chunk.begin(), n, buffer.begin());
    chunk.erase(0, n);
    if (chunk.empty()) chunks.pop_front();
    return n;
  }
  result<std::size_t> write(byteView data) override {
    onWrite(data);
    if (reset()) return fail("write tcp: Broken pipe");
    if (++writes == failWrite) return fail(failText);
    const std::size_t n = take ? take(data) : data.size();
    written.append(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  void setWriteTimeout(std::chrono::nanoseconds limit) override {
    onWriteTimeout(limit);
    writeTimeouts.push_back(limit);
  }
  result<> peerAlive() override {
    if (reset()) return fail("read tcp: Connection reset by peer");
    return {};
  }
};

}  // namespace halvren
