// The opMeter polling loop, plain and detailed readings, configure, hold.
#include "scpi/meter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <iterator>
#include <string>
#include <utility>

#include "base/little_endian.h"
#include "debug/ops.h"
#include "scpi/device.h"
#include "scpi/params.h"
#include "scpi/reply.h"
#include "text/format.h"

namespace halvren {
namespace {

constexpr auto meterPace = std::chrono::milliseconds(35);
constexpr auto readingDeadline = std::chrono::seconds(2);
constexpr double overloadValue = 9.9e37;
constexpr double kelvinAtZeroCelsius = 273.15;

// Fields 1 and 3 of the detailed result line.
constexpr int reportedTemperature = 12;
constexpr int lineStatusReading = 0;
constexpr int lineStatusNone = 1;
constexpr int lineStatusOverload = 6;

constexpr std::array<std::pair<std::string_view, std::uint8_t>, 9> meterFunctions{{
    {"CONF:VOLT:DC", 0},
    {"CONF:VOLT:AC", 1},
    {"CONF:RES", 2},
    {"CONF:CONT", 3},
    {"CONF:DIOD", 4},
    {"CONF:CAP", 5},
    {"CONF:CURR:DC", 6},
    {"CONF:CURR:AC", 7},
    {"CONF:TEMP", 8},
}};

// Any other length, a function above 8 or a status above 2 is not a record we understand.
std::optional<meterRecord> parseRecord(const bytes& raw) {
  if (raw.size() != meterRecordSize) return std::nullopt;
  meterRecord r;
  r.value = std::bit_cast<float>(le32(raw.data()));
  r.function = raw[4];
  r.status = raw[5];
  r.meterFlags = raw[6];
  if (r.function >= meterFunctions.size() || r.status > meterStatusOverload) return std::nullopt;
  return r;
}

result<bytes> plainReading(session& s) {
  auto poll = meterReply(s, s.clock->now() + readingDeadline);
  if (poll.failure) return fail(*poll.failure);
  double value = poll.record->value;
  if (poll.record->status == meterStatusOverload) value = overloadValue;
  if (!std::isfinite(value)) return fail(dataUnavailable);
  return text(number(value));
}

std::string flagBit(std::uint8_t flags, std::uint8_t bit) { return (flags & bit) != 0 ? "1" : "0"; }

result<bytes> detailedReading(session& s) {
  // One request only; a record that was not accepted is still reported, with a status code.
  auto poll = meterReply(s, s.clock->now());
  bool accepted = true;
  if (poll.failure) {
    if (!poll.failure->is(dataUnavailable)) return fail(*poll.failure);
    accepted = false;
  }
  const meterRecord& r = *poll.record;
  const int reported = r.function == temperatureFunction ? reportedTemperature : r.function;
  double v = r.value;
  if (r.function == temperatureFunction && (r.meterFlags & meterFlagCelsius) == 0) {
    v -= kelvinAtZeroCelsius;
  }

  int statusCode = lineStatusNone;
  std::string valueText = "NAN";
  if (r.status == meterStatusOverload) {
    statusCode = lineStatusOverload;
  } else if (r.status == meterStatusReading && accepted && std::isfinite(v)) {
    statusCode = lineStatusReading;
    valueText = number(v);
  }
  ++s.meter.readingCount;
  const std::int64_t millis = s.clock->wallMillis();

  std::string line = std::to_string(reported) + "," + valueText + "," + std::to_string(statusCode) +
                     ",NAN,0,0,-1," + flagBit(r.meterFlags, meterFlagReportedOnly) + "," +
                     flagBit(r.meterFlags, meterFlagCelsius) + "," +
                     std::to_string(s.meter.readingCount) + "," + std::to_string(millis);
  return text(line);
}

result<bytes> plainRow(session& s, std::string_view) { return readMeter(s, readingForm::plain); }

constexpr route fixedRows[] = {
    {"READ?", plainRow},
    {"FETC?", plainRow},
    {"FETCH?", plainRow},
    {"DMM:READ?", plainRow},
    {"SYST:DMM:RES?",
     [](session& s, std::string_view) { return readMeter(s, readingForm::detailed); }},
    {"SYST:DMM:HOLD", [](session& s, std::string_view p) { return noReply(meterHold(s, p)); }},
};

// Every function is reached by four headers: its key (configure), MEAS:<path>? (configure, then
// read), each also behind DMM:. They are spelled out at build time from meterFunctions.
struct headerForm {
  std::string_view prefix;
  bool measure;
};
constexpr headerForm headerForms[] = {
    {"", false}, {"DMM:", false}, {"MEAS:", true}, {"DMM:MEAS:", true}};
constexpr std::string_view configurePrefix = "CONF:";
static_assert(std::ranges::all_of(meterFunctions, [](const auto& f) {
  return f.first.starts_with(configurePrefix);
}));
constexpr std::size_t formRows = std::size(headerForms) * meterFunctions.size();

// Header k is form k / 9 of function k % 9, in three parts.
constexpr std::array<std::string_view, 3> headerParts(std::size_t k) {
  const headerForm& form = headerForms[k / meterFunctions.size()];
  const std::string_view key = meterFunctions[k % meterFunctions.size()].first;
  if (!form.measure) return {form.prefix, key, ""};
  return {form.prefix, key.substr(configurePrefix.size()), "?"};
}

constexpr std::size_t headerLength(std::size_t k) {
  std::size_t n = 0;
  for (std::string_view part : headerParts(k)) n += part.size();
  return n;
}

constexpr std::size_t formTextSize = [] {
  std::size_t n = 0;
  for (std::size_t k = 0; k < formRows; ++k) n += headerLength(k);
  return n;
}();

// The headers of all form rows, back to back; the rows view into it.
constexpr std::array<char, formTextSize> formText = [] {
  std::array<char, formTextSize> text{};
  std::size_t at = 0;
  for (std::size_t k = 0; k < formRows; ++k) {
    for (std::string_view part : headerParts(k)) {
      for (char c : part) text[at++] = c;
    }
  }
  return text;
}();

constexpr std::string_view formHeader(std::size_t k) {
  std::size_t at = 0;
  for (std::size_t j = 0; j < k; ++j) at += headerLength(j);
  return {formText.data() + at, headerLength(k)};
}

template <std::size_t k>
result<bytes> formRow(session& s, std::string_view) {
  auto configured = configure(s, meterFunctions[k % meterFunctions.size()].second);
  if (!configured || !headerForms[k / meterFunctions.size()].measure) return noReply(configured);
  return readMeter(s, readingForm::plain);
}

template <std::size_t... k>
constexpr auto joinRows(std::index_sequence<k...>) {
  std::array<route, std::size(fixedRows) + sizeof...(k)> all{};
  std::copy(std::begin(fixedRows), std::end(fixedRows), all.begin());
  ((all[std::size(fixedRows) + k] = route{formHeader(k), formRow<k>}), ...);
  return all;
}

constexpr auto rows = joinRows(std::make_index_sequence<formRows>{});

}  // namespace

meterPoll meterReply(session& s, timePoint deadline) {
  for (;;) {
    auto reply = s.device->request(opMeter, {});
    if (!reply) return {std::nullopt, reply.error()};
    auto record = parseRecord(*reply);
    if (!record) return {std::nullopt, error::plain("invalid meter record")};
    if (record->status != meterStatusNoneYet &&
        (s.meter.pendingFunction < 0 || record->function == s.meter.pendingFunction)) {
      s.meter.pendingFunction = -1;
      return {record, std::nullopt};
    }
    // Checked only after a record came back, so a deadline of "now" still asks once.
    if (s.clock->now() >= deadline || s.clock->cancelled()) {
      return {record, error::scpi(dataUnavailable)};
    }
    s.clock->sleep(meterPace);
  }
}

result<bytes> readMeter(session& s, readingForm form) {
  return form == readingForm::plain ? plainReading(s) : detailedReading(s);
}

result<> configure(session& s, std::uint8_t function) {
  if (auto r = selectMode(s, modeMultimeter); !r) return fail(r.error());
  const std::uint8_t payload[1] = {function};
  if (auto r = set(s, opSetFunction, payload); !r) return fail(r.error());
  s.meter.pendingFunction = function;
  return {};
}

result<> meterHold(session& s, std::string_view parameter) {
  // The parameter is judged before the meter is touched, so a bad one changes no mode.
  auto on = toggle(parameter);
  if (!on) return fail(on.error());
  if (auto r = selectMode(s, modeMultimeter); !r) return fail(r.error());
  const std::uint8_t payload[1] = {*on ? holdOn : holdRelease};
  return set(s, opHold, payload);
}

routeRows meterRoutes() { return rows; }

}  // namespace halvren
