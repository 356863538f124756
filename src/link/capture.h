// One decoded acquisition, from a view's preview or a full OSCRAW1 record. Built once, then
// read-only; shared between the session's snapshot and a reply being formatted.
//
// Sample codes are offset binary: the meter's two's-complement byte with bit 7 inverted, so
// signed -128 is code 0, 0 is 128, 127 is 255. Sample k is (samples[k] - zero) * gain volts at
// origin + k * sampleInterval seconds from the trigger.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/io.h"

namespace halvren {

struct trace {
  bytes samples;    // empty: channel not in the capture
  double gain = 0;  // volts per code, > 0
  double zero = 0;  // code of 0 V, possibly fractional
};

struct capture {
  std::uint32_t sequence = 0;
  double sampleInterval = 0;      // seconds, > 0
  double origin = 0;              // seconds of sample 0 relative to the trigger
  std::array<trace, 2> channels;  // CHAN1, CHAN2
};

using captureRef = std::shared_ptr<const capture>;

// The code of a signed 0, and the meter's signed byte as a code.
inline constexpr std::uint8_t offsetBinaryZero = 0x80;
inline std::uint8_t offsetBinary(std::uint8_t signedByte) { return signedByte ^ offsetBinaryZero; }

}  // namespace halvren
