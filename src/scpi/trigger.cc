// Trigger and timebase: queries format one field of a fresh view; settings send the whole
// trigger block back with one field changed.
#include <string>

#include "debug/ops.h"
#include "scpi/reply.h"
#include "scpi/session.h"
#include "text/format.h"

namespace halvren {
namespace {

// Byte offsets in the trigger block.
constexpr std::size_t blockSweep = 0;
constexpr std::size_t blockSource = 1;
constexpr std::size_t blockSlope = 2;
constexpr std::size_t blockPosition = 3;
constexpr std::size_t blockLevel = 4;

// Length first, then the word: a prefix such as SINGL or an abbreviation is no word.
result<std::uint8_t> sweepWord(std::string_view p) {
  if (p.size() == 4) {
    if (p == "AUTO") return 0;
    if (p == "NORM") return 1;
    if (p == "SING") return 2;
  } else if (p.size() == 6) {
    if (p == "NORMAL") return 1;
    if (p == "SINGLE") return 2;
  }
  return fail(invalidParameter);
}

result<std::uint8_t> slopeWord(std::string_view p) {
  if (p.size() == 3) {
    if (p == "POS") return 0;
    if (p == "NEG") return 1;
  } else if (p.size() == 8) {
    if (p == "POSITIVE") return 0;
    if (p == "NEGATIVE") return 1;
  }
  return fail(invalidParameter);
}

const char* stateText(const view& v) {
  if (v.held()) return "STOP";
  switch (v.state()) {
    case 0: return "WAIT";
    case 1: return "AUTO";
    case 3:
    case 4:
    case 5: return "STOP";
    default: return "TD";
  }
}

// The parameter converted into its field of the block; the block is untouched on failure.
result<> applySetting(triggerBlock& block, std::string_view header, std::string_view parameter) {
  if (header == "TRIG:POS") {
    auto n = scaled(parameter, 1, 0, 100);
    if (!n) return fail(n.error());
    block[blockPosition] = static_cast<std::uint8_t>(*n);
  } else if (header == "TRIG:SWE") {
    auto s = sweepWord(parameter);
    if (!s) return fail(s.error());
    block[blockSweep] = *s;
  } else if (header == "TRIG:EDGE:LEV") {
    auto n = scaled(parameter, 1000, -2147483648.0, 2147483647.0);
    if (!n) return fail(n.error());
    putLe32(&block[blockLevel], static_cast<std::uint32_t>(static_cast<std::int32_t>(*n)));
  } else if (header == "TRIG:EDGE:SLOP") {
    auto s = slopeWord(parameter);
    if (!s) return fail(s.error());
    block[blockSlope] = *s;
  } else if (header == "TRIG:EDGE:SOUR") {
    auto c = channel(parameter);
    if (!c) return fail(c.error());
    block[blockSource] = static_cast<std::uint8_t>(*c);
  } else {
    return fail(undefinedHeader);
  }
  return {};
}

}  // namespace

result<bytes> session::triggerQuery(std::string_view header) {
  // The view comes first, so every query, TRIG:MODE? too, needs the oscilloscope.
  auto v = scopeView();
  if (!v) return fail(v.error());
  if (header == "TRIG:POS?") return integer(v->position());
  if (header == "TRIG:SWE?") {
    const std::uint8_t s = v->sweep();
    return text(s == 0 ? "AUTO" : s == 1 ? "NORM" : "SING");
  }
  if (header == "TRIG:MODE?") return text("EDGE");
  if (header == "TRIG:STAT?") return text(stateText(*v));
  if (header == "TRIG:EDGE:SLOP?") return text(v->slope() == 0 ? "POS" : "NEG");
  if (header == "TRIG:EDGE:SOUR?") {
    const auto shown = static_cast<std::uint8_t>(v->triggerSource() + 1);
    return text("CHAN" + std::to_string(shown));
  }
  if (header == "TRIG:EDGE:LEV?") return text(number(v->level() / 1000.0));
  return fail(undefinedHeader);
}

result<> session::setTrigger(std::string_view header, std::string_view parameter) {
  auto v = scopeView();
  if (!v) return fail(v.error());
  triggerBlock block = v->trigger();
  if (auto r = applySetting(block, header, parameter); !r) return r;
  snapshot.reset();
  return set(opSetTrigger, block);
}

result<> session::setTimebase(std::string_view parameter) {
  // Sent in any mode without a view: only the meter's answer can refuse it.
  auto nanos = scaled(parameter, 1e9, 1, 4294967295.0);
  if (!nanos) return fail(nanos.error());
  snapshot.reset();
  std::uint8_t payload[8] = {};
  putLe32(payload, static_cast<std::uint32_t>(*nanos));
  return set(opSetTimebase, payload);
}

result<bytes> session::timebaseQuery() {
  auto v = scopeView();
  if (!v) return fail(v.error());
  return text(number(v->timebase()));
}

}  // namespace halvren
