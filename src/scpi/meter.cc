// Multimeter readings: the opMeter polling loop, plain and detailed readings, configure, hold.
#include <bit>
#include <cmath>
#include <optional>
#include <string>

#include "debug/ops.h"
#include "scpi/reply.h"
#include "scpi/session.h"
#include "text/format.h"

namespace halvren {
namespace {

constexpr auto meterPace = std::chrono::milliseconds(35);
constexpr auto readingDeadline = std::chrono::seconds(2);
constexpr std::uint8_t temperatureFunction = 8;
constexpr double overloadValue = 9.9e37;

// Any other length, a function above 8 or a status above 2 is not a record we understand.
std::optional<meterRecord> parseRecord(const bytes& raw) {
  if (raw.size() != 7) return std::nullopt;
  meterRecord r;
  r.value = std::bit_cast<float>(le32(raw.data()));
  r.function = raw[4];
  r.status = raw[5];
  r.meterFlags = raw[6];
  if (r.function > 8 || r.status > 2) return std::nullopt;
  return r;
}

}  // namespace

meterPoll session::meterReply(timePoint deadline) {
  for (;;) {
    auto reply = device->request(opMeter, {});
    if (!reply) return {std::nullopt, reply.error()};
    auto record = parseRecord(*reply);
    if (!record) return {std::nullopt, error::plain("invalid meter record")};
    if (record->status != 1 && (pendingFunction < 0 || record->function == pendingFunction)) {
      pendingFunction = -1;
      return {record, std::nullopt};
    }
    // Checked only after a record came back, so a deadline of "now" still asks once.
    if (clock->now() >= deadline || clock->cancelled()) {
      return {record, error::scpi(dataUnavailable)};
    }
    clock->sleep(meterPace);
  }
}

result<bytes> session::readMeter(std::string_view header) {
  if (header != "SYST:DMM:RES?") {
    auto poll = meterReply(clock->now() + readingDeadline);
    if (poll.failure) return fail(*poll.failure);
    double value = poll.record->value;
    if (poll.record->status == 2) value = overloadValue;
    if (!std::isfinite(value)) return fail(dataUnavailable);
    return text(number(value));
  }

  // One request only; a record that was not accepted is still reported, with a status code.
  auto poll = meterReply(clock->now());
  bool accepted = true;
  if (poll.failure) {
    if (!poll.failure->is(dataUnavailable)) return fail(*poll.failure);
    accepted = false;
  }
  const meterRecord& r = *poll.record;
  const int reported = r.function == temperatureFunction ? 12 : r.function;
  double v = r.value;
  if (r.function == temperatureFunction && (r.meterFlags & 2) == 0) v -= 273.15;

  int statusCode = 1;
  std::string valueText = "NAN";
  if (r.status == 2) {
    statusCode = 6;
  } else if (r.status == 0 && accepted && std::isfinite(v)) {
    statusCode = 0;
    valueText = number(v);
  }
  ++readingCount;
  const std::int64_t millis = clock->wallMillis();

  std::string line = std::to_string(reported) + "," + valueText + "," + std::to_string(statusCode) +
                     ",NAN,0,0,-1," + std::to_string(r.meterFlags & 1) + "," +
                     std::to_string((r.meterFlags >> 1) & 1) + "," + std::to_string(readingCount) +
                     "," + std::to_string(millis);
  return text(line);
}

result<> session::configure(std::uint8_t function) {
  if (auto r = selectMode(modeMultimeter); !r) return r;
  const std::uint8_t payload[1] = {function};
  if (auto r = set(opSetFunction, payload); !r) return r;
  pendingFunction = function;
  return {};
}

result<> session::meterHold(std::string_view parameter) {
  // The parameter is judged before the meter is touched, so a bad one changes no mode.
  auto on = toggle(parameter);
  if (!on) return fail(on.error());
  if (auto r = selectMode(modeMultimeter); !r) return r;
  const std::uint8_t payload[1] = {static_cast<std::uint8_t>(*on ? 1 : 0)};
  return set(opHold, payload);
}

}  // namespace halvren
