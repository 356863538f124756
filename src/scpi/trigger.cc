/*
 * Turns trigger and timebase commands into exchanges with the meter and formats the answers. A
 * trigger setting reads a fresh view, copies its trigger block, changes one field through
 * applySetting and sends the whole block back, so the other fields keep the values the meter just
 * reported. A query reads a view and formats one field of it. A setting drops the session's kept
 * capture once its parameter has been accepted and before it is sent, so a bad parameter leaves
 * the capture alone.
 */
#include "scpi/trigger.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/little_endian.h"
#include "link/ops.h"
#include "link/view.h"
#include "scpi/meter_access.h"
#include "scpi/params.h"
#include "scpi/reply.h"
#include "text/format.h"

namespace halvren {
namespace {

using levelLimits = std::numeric_limits<std::int32_t>;   // mV
using nanosLimits = std::numeric_limits<std::uint32_t>;  // ns per division

// Whole words only: a prefix such as SINGL or another abbreviation is no word. A code the meter
// reports past the last word reads as that word (SING, NEG).
constexpr keyword sweepWords[] = {
    {"AUTO", "", sweepAuto}, {"NORM", "NORMAL", sweepNormal}, {"SING", "SINGLE", sweepSingle}};
constexpr keyword slopeWords[] = {{"POS", "POSITIVE", slopeRising},
                                  {"NEG", "NEGATIVE", slopeFalling}};

// The held flag is tested before the state, so a held view whose state is triggered reads STOP. A
// state code without a case of its own reads TD.
const char* stateText(const view& v) {
  if (v.held()) return "STOP";
  switch (v.state()) {
    case stateWaiting: return "WAIT";
    case stateAuto: return "AUTO";
    case stateHeld:
    case stateSingleNotArmed:
    case stateSingleComplete: return "STOP";
    default: return "TD";
  }
}

// The parameter converted into its field of the block; the block is untouched on failure.
result<> applySetting(triggerBlock& block, triggerSetting setting, std::string_view parameter) {
  switch (setting) {
    case triggerSetting::position: {
      // The range applies to the rounded value: 100.4 becomes 100 and passes, 100.5 becomes 101
      // and fails. Staying within 0 to 100 also makes the cast to one byte lossless.
      auto n = scaled(parameter, 1, 0, 100);
      if (!n) return fail(n.error());
      block[triggerAt::position] = static_cast<std::uint8_t>(*n);
      return {};
    }
    case triggerSetting::sweep: {
      auto w = keywordCode(sweepWords, parameter);
      if (!w) return fail(w.error());
      block[triggerAt::sweep] = *w;
      return {};
    }
    case triggerSetting::level: {
      auto n = scaled(parameter, millivoltsPerVolt, levelLimits::min(), levelLimits::max());
      if (!n) return fail(n.error());
      // Volts become whole millivolts, stored as two's complement with the low byte first. 1.2345
      // V is 1234.5 mV, rounded to 1235 or 0x04D3, and stored as D3 04 00 00; -0.0005 V rounds to
      // -1 and gives four FF bytes.
      putLe32(&block[triggerAt::level], static_cast<std::uint32_t>(static_cast<std::int32_t>(*n)));
      return {};
    }
    case triggerSetting::slope: {
      auto w = keywordCode(slopeWords, parameter);
      if (!w) return fail(w.error());
      block[triggerAt::slope] = *w;
      return {};
    }
    case triggerSetting::source: {
      auto c = channel(parameter);
      if (!c) return fail(c.error());
      block[triggerAt::source] = static_cast<std::uint8_t>(*c);
      return {};
    }
  }
  // The cases above cover every enumerator and return. A new triggerSetting needs its own case,
  // since reaching this call is undefined behaviour.
  std::unreachable();
}

// The setting is a template argument because a handler receives just the session and the
// parameter, with no room to say which field its row stands for.
template <triggerSetting setting>
result<bytes> settingRow(session& s, std::string_view parameter) {
  return noReply(setTrigger(s, setting, parameter));
}

template <triggerReading reading>
result<bytes> readingRow(session& s, std::string_view) {
  return triggerQuery(s, reading);
}

constexpr route rows[] = {
    {"TRIG:POS", settingRow<triggerSetting::position>},
    {"TRIG:SWE", settingRow<triggerSetting::sweep>},
    {"TRIG:EDGE:LEV", settingRow<triggerSetting::level>},
    {"TRIG:EDGE:SLOP", settingRow<triggerSetting::slope>},
    {"TRIG:EDGE:SOUR", settingRow<triggerSetting::source>},
    {"TRIG:POS?", readingRow<triggerReading::position>},
    {"TRIG:SWE?", readingRow<triggerReading::sweep>},
    {"TRIG:MODE?", readingRow<triggerReading::mode>},
    {"TRIG:STAT?", readingRow<triggerReading::state>},
    {"TRIG:EDGE:LEV?", readingRow<triggerReading::level>},
    {"TRIG:EDGE:SLOP?", readingRow<triggerReading::slope>},
    {"TRIG:EDGE:SOUR?", readingRow<triggerReading::source>},
    {"TIM:SCAL", [](session& s, std::string_view p) { return noReply(setTimebase(s, p)); }},
    {"TIM:SCAL?", [](session& s, std::string_view) { return timebaseQuery(s); }},
};

}  // namespace

result<bytes> triggerQuery(session& s, triggerReading reading) {
  // The view comes first, so every query, TRIG:MODE? too, needs the oscilloscope.
  auto v = scopeView(s);
  if (!v) return fail(v.error());
  switch (reading) {
    case triggerReading::position: return integer(v->position());
    case triggerReading::sweep: return text(keywordText(sweepWords, v->sweep()));
    case triggerReading::mode: return text("EDGE");
    case triggerReading::state: return text(stateText(*v));
    case triggerReading::slope: return text(keywordText(slopeWords, v->slope()));
    case triggerReading::source: {
      // The sum is cut back to eight bits, so a reported source of 255 reads CHAN0 and not
      // CHAN256.
      const auto shown = static_cast<std::uint8_t>(v->triggerSource() + 1);
      return text("CHAN" + std::to_string(shown));
    }
    case triggerReading::level: return text(number(v->level() / millivoltsPerVolt));
  }
  std::unreachable();
}

result<> setTrigger(session& s, triggerSetting setting, std::string_view parameter) {
  auto v = scopeView(s);
  if (!v) return fail(v.error());
  triggerBlock block = v->trigger();
  if (auto r = applySetting(block, setting, parameter); !r) return fail(r.error());
  // Dropped before the exchange, so the capture is gone even when the meter refuses the setting.
  s.dropCapture();
  return set(s, opSetTrigger, block);
}

result<> setTimebase(session& s, std::string_view parameter) {
  // Sent in any mode without a view: only the meter's answer can refuse it.
  auto nanos = scaled(parameter, nanosPerSecond, 1, nanosLimits::max());
  if (!nanos) return fail(nanos.error());
  s.dropCapture();
  // Zeroed first because the value fills just the first four bytes. 1E-3 s is 1000000 ns or
  // 0x0F4240, sent as 40 42 0F 00 and then zeros.
  timebaseBlock payload{};
  putLe32(payload.data(), static_cast<std::uint32_t>(*nanos));
  return set(s, opSetTimebase, payload);
}

result<bytes> timebaseQuery(session& s) {
  auto v = scopeView(s);
  if (!v) return fail(v.error());
  return text(number(v->timebase()));
}

routeRows triggerRoutes() { return rows; }

}  // namespace halvren
