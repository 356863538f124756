/*
 * Moves the simulated scope through its acquisition states and builds the view record from them.
 * No timer runs: callers pass the time in, and an armed single completes when advance next runs.
 * acquisitionState calls advance first, so asking for the state can change the meter. A completed
 * single or a fresh hold moves capture.sequence on, and the preview takes its stream number from
 * it.
 */
#include "scope.h"

#include "base/little_endian.h"
#include "inputs.h"

namespace halvren::sim {

int channelCount(channelSet c) { return c == channelSet::both ? 2 : 1; }

void advance(simulatedMeter& s, clock::time_point now) {
  scopeState& sc = s.scope;
  // Clearing armed makes this a one-time step: later calls leave sequence alone until armed is set
  // again.
  if (sc.armed && now - sc.armedAt >= sc.singleDelay) {
    sc.armed = false;
    sc.singleDone = true;
    ++s.capture.sequence;
  }
}

std::uint8_t acquisitionState(simulatedMeter& s, clock::time_point now) {
  advance(s, now);
  const scopeState& sc = s.scope;
  // Unless the meter is held, the override also decides captureAvailable: 5 offers a capture,
  // another value hides a finished single.
  if (sc.stateOverride) return *sc.stateOverride;
  if (sc.singleDone) return acquisition::singleComplete;
  if (sc.armed) return acquisition::waiting;
  if (s.held) return acquisition::held;
  if (sc.sweep == sweep::single) return acquisition::singleNotArmed;
  if (triggerable(s)) return acquisition::triggered;
  return sc.sweep == sweep::automatic ? acquisition::autoRunning : acquisition::waiting;
}

bool captureAvailable(simulatedMeter& s, clock::time_point now) {
  return s.held || acquisitionState(s, now) == acquisition::singleComplete;
}

std::uint8_t viewFlags(const simulatedMeter& s) {
  std::uint8_t f = s.held ? viewFlag::held : 0;
  if (s.scope.shown == channelSet::both) f |= viewFlag::twoChannels;
  if (s.scope.shown == channelSet::ch2) f |= viewFlag::chan2Shown;
  return f;
}

namespace {

constexpr std::size_t viewHeaderSize = 19;
constexpr std::size_t replyLimit = 1024;

}  // namespace

std::uint16_t maxPreviewSamples(channelSet shown) {
  // Rounds down: for both channels 1005 / 2 gives 502, a view of 19 + 2 * 502 = 1023 bytes.
  return static_cast<std::uint16_t>((replyLimit - viewHeaderSize) /
                                    static_cast<std::size_t>(channelCount(shown)));
}

bytes viewRecord(simulatedMeter& s, clock::time_point now) {
  if (s.rawView) return *s.rawView;
  bytes v{static_cast<std::uint8_t>(s.mode), viewFlags(s)};
  if (s.mode != meterMode::scope) return v;

  const scopeState& sc = s.scope;
  // Must come before sequence is read below, since this call may complete a single and advance it.
  std::uint8_t state = acquisitionState(s, now);
  v.resize(viewHeaderSize);
  putLe32(&v[2], sc.timebase);
  putLe32(&v[6], sc.scale);
  v[10] = sc.sweep;
  v[11] = sc.source;
  v[12] = sc.slope;
  v[13] = state;
  putLe32(&v[14], static_cast<std::uint32_t>(sc.level));
  v[18] = sc.position;

  std::size_t n = sc.previewSamples;
  if (n == 0) return v;
  double division = sc.timebase * 1e-9;
  // Time 0 lies at `position` percent of the screen: 50 at 1 ms per division starts at -5 ms, and
  // n - 1 steps end at +5 ms.
  double left = -(sc.position / 100.0) * 10 * division;
  double step = n > 1 ? 10 * division / static_cast<double>(n - 1) : 0;
  double perCode = (sc.scale / 1000.0) * 4 / 127;
  // The preview stream differs from the capture's, so screen and record are separate draws.
  std::uint64_t stream = (std::uint64_t{s.capture.sequence} << 1) | 1;
  for (int ch = 0; ch < 2; ++ch) {
    if (ch == 0 && sc.shown == channelSet::ch2) continue;
    if (ch == 1 && sc.shown == channelSet::ch1) continue;
    for (std::size_t k = 0; k < n; ++k) {
      double t = left + static_cast<double>(k) * step;
      v.push_back(quantise(voltage(s, ch, t, stream, k), perCode, 0));
    }
  }
  return v;
}

void setHold(simulatedMeter& s, bool hold) {
  scopeState& sc = s.scope;
  if (hold) {
    // A repeated hold or a finished single already has its record, so the number stays.
    if (!s.held && !sc.singleDone) ++s.capture.sequence;  // the frozen screen is a new record
    sc.armed = false;
    s.held = true;
    return;
  }
  s.held = false;
  sc.armed = false;
  sc.singleDone = false;
}

void armSingle(simulatedMeter& s, clock::time_point now) {
  scopeState& sc = s.scope;
  s.held = false;  // the scope runs to take the acquisition
  sc.singleDone = false;
  sc.armed = true;
  sc.armedAt = now;
}

void forceTrigger(simulatedMeter& s, clock::time_point now) {
  scopeState& sc = s.scope;
  if (!sc.armed) return;
  // Backdating makes the elapsed time equal singleDelay, which meets the >= test in advance.
  sc.armedAt = now - sc.singleDelay;
  advance(s, now);
}

// Needs triggerBlock::size bytes, as level is read from offsets 4 to 7. Choosing SING keeps an
// armed or finished single; another sweep drops it.
void setTrigger(simulatedMeter& s, byteView block) {
  scopeState& sc = s.scope;
  if (block[triggerBlock::sweep] != sweep::single) {
    sc.armed = false;
    sc.singleDone = false;
  }
  sc.sweep = block[triggerBlock::sweep];
  sc.source = block[triggerBlock::source];
  sc.slope = block[triggerBlock::slope];
  sc.position = block[triggerBlock::position];
  sc.level = static_cast<std::int32_t>(le32(&block[triggerBlock::level]));
}

}  // namespace halvren::sim
