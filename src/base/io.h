// Byte streams as the link and the sessions see them: the serial port, a TCP connection, or a
// fake in a test. Implementations are used by one thread at a time unless they say otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace halvren {

using bytes = std::vector<std::uint8_t>;
using byteView = std::span<const std::uint8_t>;

class byteSource {
 public:
  virtual ~byteSource() = default;
  // Reads up to buffer.size() bytes. Zero bytes and no error means "nothing yet" for a port with
  // a read timeout, and end of input for a connection.
  virtual result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

class byteSink {
 public:
  virtual ~byteSink() = default;
  // Writes a prefix of data; never reports more than it was given.
  virtual result<std::size_t> write(byteView data) = 0;
};

// A client connection: reads, writes under a deadline.
class connection : public byteSource, public byteSink {
 public:
  // The writes that follow fail once they have waited this long for room, counted from the
  // first of them that found none: a write that fits reads no clock.
  virtual void setWriteTimeout(std::chrono::nanoseconds limit) = 0;
  // Fails once the peer reset or hung up the connection, even while input it sent before is
  // still unread. A peer that only ended its sending side is not gone: what it sent still runs.
  virtual result<> peerAlive() { return {}; }
};

// How long one read of the serial port waits for a byte before it returns nothing: the bridge
// sets it on the port, and the link's reader counts on reads coming back this often.
inline constexpr auto portReadTimeout = std::chrono::milliseconds(100);

// Writes every byte; "short write" when a write accepts nothing and reports no error.
result<> writeAll(byteSink& sink, byteView data);

}  // namespace halvren
