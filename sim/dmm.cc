#include "dmm.h"

#include <bit>

#include "base/little_endian.h"
#include "inputs.h"

namespace halvren::sim {

float nominalReading(std::uint8_t function, std::uint8_t flags) {
  switch (function) {
    case 0: return 1.234f;   // a cell
    case 1: return 230.1f;   // mains
    case 2: return 4700.0f;  // a 4k7 resistor
    case 3: return 0.8f;     // a closed link, ohms
    case 4: return 0.612f;   // a silicon junction
    case 5: return 1.0e-6f;  // 1 uF
    case 6: return 0.0123f;  // amperes
    case 7: return 0.456f;
    case 8: return (flags & meterFlag::celsius) ? 23.0f : 296.15f;
    default: return 0.0f;
  }
}

void selectFunction(simulatedMeter& s, std::uint8_t function, clock::time_point now) {
  dmmState& d = s.dmm;
  // A change while the last one still settles starts from what the display shows now.
  if (!d.changedAt || now - *d.changedAt >= d.settle) d.previousFunction = d.function;
  d.function = function;
  d.changedAt = now;
}

bytes meterRecord(simulatedMeter& s, clock::time_point now) {
  dmmState& d = s.dmm;
  std::uint8_t function = d.function;
  std::uint8_t status = meterStatus::reading;
  if (d.changedAt) {
    auto since = now - *d.changedAt;
    if (since < d.settle) {
      function = d.previousFunction;
    } else if (since < 2 * d.settle) {
      status = meterStatus::noReading;
    } else {
      d.changedAt.reset();
    }
  }
  // A value or status the control channel fixed holds while a change settles too: a test that
  // set one must not meet the meter's own for the next few hundred milliseconds.
  status = d.status.value_or(status);

  float value = 0;
  if (status != meterStatus::noReading) {
    if (d.value) {
      value = *d.value;
    } else {
      value = nominalReading(function, d.flags);
      if (d.noise != 0) {
        double spread = d.noise * noiseAt(s.seed, 0x6d657465, 0, d.readingIndex);
        value = static_cast<float>(static_cast<double>(value) * (1 + spread));
      }
    }
  }
  if (!s.held) ++d.readingIndex;

  bytes r(7);
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  putLe32(&r[0], bits);
  r[4] = function;
  r[5] = status;
  r[6] = d.flags;
  return r;
}

}  // namespace halvren::sim
