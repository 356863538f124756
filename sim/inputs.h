// The signals on the two inputs: CHAN1 a sine, CHAN2 a square wave, both with a little seeded
// noise. Time 0 is the trigger point: the source channel crosses the trigger level there with the
// trigger slope (when the level lies within the signal's swing). Pure functions of the state.
#pragma once

#include <cstdint>

#include "state.h"

namespace halvren::sim {

// Uniform in [-1, 1], the same for the same arguments.
double noiseAt(std::uint64_t seed, std::uint64_t stream, std::uint64_t channel,
               std::uint64_t index);

// Whether the source channel crosses the trigger level at all.
bool triggerable(const simulatedMeter& s);

// Volts on channel 0 (CHAN1) or 1 (CHAN2) at t seconds from the trigger point, without noise.
double cleanVoltage(const simulatedMeter& s, int channel, double t);

// The same with the noise of sample `index` of the acquisition numbered by `stream`.
double voltage(const simulatedMeter& s, int channel, double t, std::uint64_t stream,
               std::uint64_t index);

// Nearest signed 8-bit code of v at `perCode` volts per code and `zero` the code of 0 V.
std::uint8_t quantise(double v, double perCode, double zero);

}  // namespace halvren::sim
