// The full-resolution record the meter offers while held or after a single acquisition.
//
// OSCRAW1, little-endian, 160-byte header then the samples:
//   0   magic "OSCRAW1\0"          8  headerSize u16 = 160     10  version u16 (3 or 4)
//   12  dataLength u32             16  samplesPerChannel u32   20  reserved (8)
//   28  sequence u32               32  reserved (8)
//   40  rateNumerator u32          44  rateDenominator u32: samples per second = num / den
//   48  reserved                   49  captureFlags (bit 1: triggerIndex valid)
//   50  channelMask (bit 0 CHAN1, bit 1 CHAN2)                 51  reserved (5)
//   56  CHAN1 calibration (28)     84  reserved (12)
//   96  CHAN2 calibration (28)     124 reserved (8)
//   132 triggerIndex u32           136 reserved (16)
//   152 dataCrc u32: crc32 of bytes 160..end
//   156 headerCrc u32: crc32 of bytes 0..155 (dataCrc included)
//   160 samples, signed 8-bit, interleaved CHAN1, CHAN2, CHAN1, ... when both are present
// Calibration: +0 gainNumerator u32, +4 gainDenominator u32, +8 gainScale f64,
//   +16 zeroOffset f64 (signed sample value of 0 V), +24 reserved (3), +27 calibrationValid.
//   Volts per sample step = gainNumerator * gainScale / gainDenominator.
//
// The record spans the 10 divisions of the screen: samplesPerChannel samples, one every
// 10 * timebase / samplesPerChannel seconds, the trigger at `position` percent of them. The
// reserved bytes hold a fixed pattern, not zeros, so a reader that strays into them shows it.
#pragma once

#include "state.h"

namespace halvren::sim {

inline constexpr std::size_t oscrawHeaderSize = 160;
inline constexpr std::size_t oscrawDataCrcAt = 152, oscrawHeaderCrcAt = 156;

// A function of the state alone: the same state gives the same bytes.
bytes captureRecord(const simulatedMeter& s);

channelSet captureChannels(const simulatedMeter& s);

}  // namespace halvren::sim
