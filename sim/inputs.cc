/*
 * Computes the voltage on either input from the settings and a time, adds repeatable noise and
 * turns volts into 8-bit codes. cleanVoltage shifts time by triggerPhase so that t = 0 falls on
 * the trigger crossing. Nothing is kept between calls, so samples may be computed in any order.
 */
#include "inputs.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "scope.h"

namespace halvren::sim {

namespace {

std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Seconds of signal time at the trigger point.
double triggerPhase(const simulatedMeter& s) {
  const scopeState& sc = s.scope;
  double level = sc.level / 1000.0;
  bool rising = sc.slope == triggerSlope::rising;
  if (sc.source == triggerSource::chan2) {
    if (std::fabs(level) >= s.signal.amp2 || s.signal.freq2 <= 0) return 0;
    return rising ? 0 : 0.5 / s.signal.freq2;  // the square rises at phase 0, falls at 1/2
  }
  // Besides levels out of reach, this keeps a zero amplitude or frequency out of the divisions
  // below.
  if (std::fabs(level) >= s.signal.amp1 || s.signal.freq1 <= 0) return 0;
  double a = std::asin(level / s.signal.amp1);
  // A sine passes the same level falling at pi - a: at half the amplitude, 1/12 period rising and
  // 5/12 falling.
  if (!rising) a = std::numbers::pi - a;
  return a / (2 * std::numbers::pi * s.signal.freq1);
}

}  // namespace

double noiseAt(std::uint64_t seed, std::uint64_t stream, std::uint64_t channel,
               std::uint64_t index) {
  std::uint64_t h = splitmix(seed ^ splitmix(stream ^ splitmix(channel ^ splitmix(index))));
  // The top 53 bits fit a double exactly; divided by 2^52 they span 0 to just under 2, so 1 itself
  // is never reached.
  return static_cast<double>(h >> 11) / static_cast<double>(1ull << 52) - 1.0;
}

bool triggerable(const simulatedMeter& s) {
  double level = std::fabs(s.scope.level / 1000.0);
  return s.scope.source == triggerSource::chan2 ? level < s.signal.amp2 : level < s.signal.amp1;
}

double cleanVoltage(const simulatedMeter& s, int channel, double t) {
  double tau = t + triggerPhase(s);
  if (channel == 0) return s.signal.amp1 * std::sin(2 * std::numbers::pi * s.signal.freq1 * tau);
  double cycles = s.signal.freq2 * tau;
  // floor keeps the fraction in [0, 1) before the trigger too: -0.25 cycles gives 0.75, the low
  // half.
  double frac = cycles - std::floor(cycles);
  return frac < 0.5 ? s.signal.amp2 : -s.signal.amp2;
}

double voltage(const simulatedMeter& s, int channel, double t, std::uint64_t stream,
               std::uint64_t index) {
  double v = cleanVoltage(s, channel, t);
  if (s.signal.noise != 0)
    v += s.signal.noise * noiseAt(s.seed, stream, static_cast<std::uint64_t>(channel), index);
  return v;
}

std::uint8_t quantise(double v, double perCode, double zero) {
  double code = std::round(v / perCode + zero);
  if (!(code > -128)) code = -128;  // also NaN
  if (code > 127) code = 127;
  return static_cast<std::uint8_t>(static_cast<std::int8_t>(code));
}

}  // namespace halvren::sim
