// Test support: a serial port that hands out scripted chunks and records what is written, on a
// fakeClock. An empty read takes the port's read timeout, as a real port takes that long to
// return nothing. Header-only; used by the link's unit tests and its fuzzer.
//
//   fakeClock clock;
//   fakePort port{clock};
//   port.feed(reply, 3);  // arrives 3 bytes at a time
//   linkStack serial{port, clock};
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/io.h"

namespace halvren {

class fakePort final : public byteSource, public byteSink {
 public:
  explicit fakePort(fakeClock& clock) : clock_(clock) {}

  // Reads: the chunks, at most largestRead bytes each time; then readError, or empty reads.
  std::deque<bytes> chunks;
  std::size_t largestRead = SIZE_MAX;
  std::chrono::nanoseconds dataReadTime{0};  // what a read that returns bytes takes
  bool junkForever = false;                  // a meter that talks without ever answering
  std::optional<error> readError;

  // Writes: from write number failFrom (counted from 1) on, writeError, or no byte at all when
  // writesTakeNothing; oneByteWrites takes a byte a write.
  unsigned failFrom = 1;
  std::optional<error> writeError;
  bool writesTakeNothing = false;
  bool oneByteWrites = false;

  bytes written;
  unsigned writes = 0;
  std::vector<std::size_t> readSizes;  // what each read asked for

  result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    readSizes.push_back(buffer.size());
    if (junkForever) {
      clock_.advance(std::chrono::milliseconds(1));
      std::size_t n = std::min<std::size_t>(buffer.size(), 64);
      std::fill_n(buffer.begin(), n, std::uint8_t{'H'});
      return n;
    }
    if (chunks.empty()) {
      if (readError) return fail(*readError);
      clock_.advance(portReadTimeout);
      return 0;
    }
    bytes& front = chunks.front();
    std::size_t n = std::min({buffer.size(), largestRead, front.size()});
    std::copy_n(front.begin(), n, buffer.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) chunks.pop_front();
    clock_.advance(dataReadTime);
    return n;
  }

  result<std::size_t> write(byteView data) override {
    ++writes;
    if (writes >= failFrom) {
      if (writeError) return fail(*writeError);
      if (writesTakeNothing) return 0;
    }
    std::size_t n = oneByteWrites ? std::min<std::size_t>(1, data.size()) : data.size();
    written.insert(written.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  // Queues `data` split into chunks of at most `chunk` bytes.
  void feed(const bytes& data, std::size_t chunk = SIZE_MAX) {
    for (std::size_t i = 0; i < data.size(); i += chunk) {
      auto first = data.begin() + static_cast<std::ptrdiff_t>(i);
      auto last = data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), i + chunk));
      chunks.emplace_back(first, last);
    }
  }

 private:
  fakeClock& clock_;
};

}  // namespace halvren
