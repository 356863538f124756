// Everything the simulated meter remembers. Plain data: the responder turns requests into changes
// of it, the control channel reads and sets it directly. Single-threaded (the event loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/io.h"

namespace halvren::sim {

using clock = std::chrono::steady_clock;

enum class meterMode : std::uint8_t { dmm = 0, scope = 1, gen = 2 };

struct dmmState {
  std::uint8_t function = 0;  // 0..8, the meter function table
  // A function change settles: the old function is still reported for `settle`, then the new one
  // with status 1 (no reading yet) for another `settle`, then real readings.
  std::uint8_t previousFunction = 0;
  std::optional<clock::time_point> changedAt;
  std::chrono::milliseconds settle{150};
  std::optional<float> value;          // fixed reading instead of the function's nominal one
  std::optional<std::uint8_t> status;  // fixed status byte instead of 0 (any value, for tests)
  std::uint8_t flags = 0;              // meterFlags; bit 1: temperature in degrees Celsius
  double noise = 0;                    // relative spread of readings, seeded
  std::uint64_t readingIndex = 0;      // advances per record unless held
};

enum class channelSet : std::uint8_t { ch1 = 1, ch2 = 2, both = 3 };

struct scopeState {
  std::uint32_t timebase = 1'000'000;  // ns per division
  std::uint32_t scale = 1000;          // mV per division
  std::uint8_t sweep = 0;              // 0 AUTO, 1 NORM, 2 SING
  std::uint8_t source = 0;             // trigger source: 0 CHAN1, 1 CHAN2
  std::uint8_t slope = 0;              // 0 rising
  std::int32_t level = 0;              // mV
  std::uint8_t position = 50;          // percent of the screen from its left edge
  channelSet shown = channelSet::both;
  std::optional<std::uint8_t> stateOverride;
  std::uint16_t previewSamples = 300;  // per shown channel

  // Single acquisition: armed at `armedAt`, complete after `singleDelay` or when forced.
  bool armed = false;
  clock::time_point armedAt{};
  bool singleDone = false;
  std::chrono::milliseconds singleDelay{200};
};

struct captureState {
  std::uint16_t version = 4;
  std::optional<channelSet> channels;  // none: the channels shown on the screen
  std::uint32_t samples = 65536;       // per channel
  std::uint32_t notReady = 2;          // not-ready answers at offset 0 before the data
  std::uint32_t sequence = 1;          // advanced by every completed or frozen acquisition
  double zeroOffset = 0;               // signed sample value of 0 V
  std::uint8_t calibrationValid = 1;
  std::uint8_t flags = 0x02;  // captureFlags; bit 1: triggerIndex valid
};

struct inputState {
  double freq1 = 1000, amp1 = 1.5;  // CHAN1 sine, Hz and volts
  double freq2 = 500, amp2 = 1.0;   // CHAN2 square, Hz and volts (plus and minus)
  double noise = 0.02;              // volts, uniform, seeded
};

struct simulatedMeter {
  std::string identify;  // the command line gives it (options.h)
  meterMode mode = meterMode::dmm;
  bool held = false;  // the display hold, one for all modes
  std::uint64_t seed = 1;
  dmmState dmm;
  scopeState scope;
  captureState capture;
  inputState signal;
  // Raw replies instead of the generated ones, for tests of malformed records.
  std::optional<bytes> rawView;
  std::optional<bytes> rawMeter;
};

}  // namespace halvren::sim
