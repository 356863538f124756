// The one way every layer above talks to the meter: one request, its reply's payload. debugLink
// is the real one; tests and benchmarks script their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/io.h"

namespace halvren {

// No reply payload is longer.
inline constexpr std::size_t maxReplyLength = 1024;

class requester {
 public:
  virtual ~requester() = default;
  virtual result<bytes> request(std::uint8_t opcode, byteView payload) = 0;
};

}  // namespace halvren
