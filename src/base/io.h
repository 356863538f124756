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
  // Writes that cannot complete by this moment fail.
  virtual void setWriteDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Fails once the peer reset or hung up the connection, even while input it sent before is
  // still unread. A peer that only ended its sending side is not gone: what it sent still runs.
  virtual result<> peerAlive() { return {}; }
};

// How long one read of the serial port waits for a byte before it returns nothing: the bridge
// sets it on the port, and the link's reader counts on reads coming back this often.
inline constexpr auto portReadTimeout = std::chrono::milliseconds(100);

// Writes every byte; "short write" when a write accepts nothing and reports no error.
result<> writeAll(byteSink& sink, byteView data);

// Little-endian fields of the meter's records.
inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void putLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void putLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace halvren
