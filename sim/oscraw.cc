/*
 * Builds the full-resolution capture record from the simulated state. The header is first filled
 * with a pattern, then its fields, calibration blocks and trigger index are written over it, the
 * samples follow, and the two checksums come last. The rate fraction also sets the time step of
 * the samples, so header and waveform agree.
 */
#include "oscraw.h"

#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include "base/little_endian.h"
#include "inputs.h"
#include "scope.h"

namespace halvren::sim {

namespace {

void putF64(std::uint8_t* p, double v) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

std::uint32_t crcOf(const std::uint8_t* p, std::size_t n) {
  uLong c = crc32(0L, Z_NULL, 0);
  return static_cast<std::uint32_t>(crc32(c, p, static_cast<uInt>(n)));
}

struct rate {
  std::uint32_t numerator, denominator;
};

// samples / (10 * timebase) per second, as a fraction that fits 32 bits.
rate sampleRate(std::uint32_t samples, std::uint32_t timebaseNs) {
  // 1000 samples at a timebase of 1,000,000 ns give 10^11 / 10^6, reduced to 100,000 / 1. Halving
  // both sides below keeps the ratio nearly unchanged while making them fit.
  std::uint64_t num = std::uint64_t{samples} * 100'000'000u;
  std::uint64_t den = timebaseNs == 0 ? 1 : timebaseNs;
  std::uint64_t g = std::gcd(num, den);
  num /= g;
  den /= g;
  while (num > 0xffffffffu || den > 0xffffffffu) {
    num >>= 1;
    den >>= 1;
  }
  // Neither side may be zero: captureRecord() divides by the numerator, which would be 0 for 0
  // samples.
  return {static_cast<std::uint32_t>(num ? num : 1), static_cast<std::uint32_t>(den ? den : 1)};
}

void putCalibration(std::uint8_t* p, const simulatedMeter& s) {
  // 25 codes per division: finer than the preview's 31.75 per 4 divisions would suggest, so a
  // reader that reuses the preview's scaling is caught.
  putLe32(p + 0, s.scope.scale);
  // A scale of 500 gives 500 / 25,000 = 0.02 V per step, the same figure as gain in
  // captureRecord(); the two must change together.
  putLe32(p + 4, 25'000);
  putF64(p + 8, 1.0);
  putF64(p + 16, s.capture.zeroOffset);
  p[27] = s.capture.calibrationValid;
}

}  // namespace

channelSet captureChannels(const simulatedMeter& s) {
  return s.capture.channels.value_or(s.scope.shown);
}

bytes captureRecord(const simulatedMeter& s) {
  const captureState& c = s.capture;
  channelSet set = captureChannels(s);
  std::size_t n = static_cast<std::size_t>(channelCount(set));
  std::uint32_t samples = c.samples;
  bytes r(oscrawHeaderSize + n * samples);
  for (std::size_t i = 0; i < oscrawHeaderSize; ++i) r[i] = static_cast<std::uint8_t>(0xa5 ^ i);

  // Eight bytes take in the string's closing zero, which is part of the magic.
  std::memcpy(&r[0], "OSCRAW1", 8);
  putLe16(&r[8], static_cast<std::uint16_t>(oscrawHeaderSize));
  putLe16(&r[10], c.version);
  putLe32(&r[12], static_cast<std::uint32_t>(n * samples));
  putLe32(&r[16], samples);
  putLe32(&r[28], c.sequence);
  rate rt = sampleRate(samples, s.scope.timebase);
  putLe32(&r[40], rt.numerator);
  putLe32(&r[44], rt.denominator);
  r[49] = c.flags;
  r[50] = static_cast<std::uint8_t>(set);
  std::memset(&r[56], 0, 28);
  std::memset(&r[96], 0, 28);
  if (set != channelSet::ch2) putCalibration(&r[56], s);
  if (set != channelSet::ch1) putCalibration(&r[96], s);

  double interval = static_cast<double>(rt.denominator) / rt.numerator;
  std::uint32_t trigger =
      samples == 0 ? 0
                   : static_cast<std::uint32_t>(std::lround(s.scope.position / 100.0 * samples));
  // Position 100 of 1000 samples gives index 1000, one past the last, and becomes 999.
  if (trigger >= samples && samples > 0) trigger = samples - 1;
  putLe32(&r[132], trigger);

  double gain = (s.scope.scale / 1000.0) / 25;
  std::uint64_t stream = std::uint64_t{c.sequence} << 1;
  std::size_t k = 0;
  for (int ch = 0; ch < 2; ++ch) {
    if (ch == 0 && set == channelSet::ch2) continue;
    if (ch == 1 && set == channelSet::ch1) continue;
    for (std::uint32_t j = 0; j < samples; ++j) {
      double t = (static_cast<double>(j) - trigger) * interval;
      // k counts stored channels, unlike ch, so a CHAN2-only record starts at 0.
      r[oscrawHeaderSize + n * j + k] = quantise(voltage(s, ch, t, stream, j), gain, c.zeroOffset);
    }
    ++k;
  }

  putLe32(&r[oscrawDataCrcAt], crcOf(&r[oscrawHeaderSize], r.size() - oscrawHeaderSize));
  // Goes last because it covers the data checksum written just above.
  putLe32(&r[oscrawHeaderCrcAt], crcOf(&r[0], oscrawHeaderCrcAt));
  return r;
}

}  // namespace halvren::sim
