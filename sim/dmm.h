// The multimeter: the 7-byte meter record and the settling of a function change.
//
//   0  value     f32 LE, the displayed value
//   4  function  0 V DC, 1 V AC, 2 ohms, 3 continuity, 4 diode, 5 farads, 6 A DC, 7 A AC,
//                8 temperature (kelvin, or Celsius with meterFlags bit 1)
//   5  status    0 reading, 1 no reading yet, 2 overload
//   6  meterFlags
#pragma once

#include <cstdint>

#include "state.h"

namespace halvren::sim {

inline constexpr std::uint8_t functionCount = 9;

// The record's status byte.
namespace meterStatus {
inline constexpr std::uint8_t reading = 0, noReading = 1, overload = 2;
}

// meterFlags bits.
namespace meterFlag {
inline constexpr std::uint8_t celsius = 0x02;  // temperature in degrees Celsius, not kelvin
}

bytes meterRecord(simulatedMeter& s, clock::time_point now);
// opSetFunction: the new function takes over after the settle time.
void selectFunction(simulatedMeter& s, std::uint8_t function, clock::time_point now);
// What a function shows without a fixed value: a plausible reading of a bench setup.
float nominalReading(std::uint8_t function, std::uint8_t flags);

}  // namespace halvren::sim
