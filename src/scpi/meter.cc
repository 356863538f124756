// The opMeter polling loop, plain and detailed readings, configure, hold.
#include "scpi/meter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <string>

#include "base/little_endian.h"
#include "link/ops.h"
#include "scpi/meter_access.h"
#include "scpi/params.h"
#include "scpi/reply.h"
#include "text/format.h"

namespace halvren {
namespace {

// With the 2 s limit below, a reading that never completes is given up on the first poll at or
// after the deadline: 58 sleeps of 35 ms, so about 2030 ms if the requests themselves take no
// time.
constexpr auto meterPace = std::chrono::milliseconds(35);
constexpr auto readingDeadline = std::chrono::seconds(2);
// Finite on purpose of the check in plainReading: it replaces the record's own value on overload
// and so passes as an ordinary number.
constexpr double overloadValue = 9.9e37;
constexpr double kelvinAtZeroCelsius = 273.15;

// Fields 1 and 3 of the detailed result line.
constexpr int reportedTemperature = 12;
// These are codes of the reply line, not of the record: the record's overload status is 2, the
// line's is 6, so the status byte can't be copied through.
constexpr int lineStatusReading = 0;
constexpr int lineStatusNone = 1;
constexpr int lineStatusOverload = 6;

// The function table: a CONF: header and the code opSetFunction selects and byte 4 of the meter
// record reports. Each entry is named so that its rows below can take it.
struct meterFunction {
  std::string_view key;
  std::uint8_t code;
};
constexpr meterFunction voltsDc{"CONF:VOLT:DC", 0};
constexpr meterFunction voltsAc{"CONF:VOLT:AC", 1};
constexpr meterFunction resistance{"CONF:RES", 2};
constexpr meterFunction continuity{"CONF:CONT", 3};
constexpr meterFunction diode{"CONF:DIOD", 4};
constexpr meterFunction capacitance{"CONF:CAP", 5};
constexpr meterFunction ampsDc{"CONF:CURR:DC", 6};
constexpr meterFunction ampsAc{"CONF:CURR:AC", 7};
constexpr meterFunction temperature{"CONF:TEMP", temperatureFunction};
// The position in this array is the function code. parseRecord also takes the array's size as the
// bound of the record's function byte, so adding an entry widens what it accepts.
constexpr std::array meterFunctions{voltsDc,     voltsAc, resistance, continuity, diode,
                                    capacitance, ampsDc,  ampsAc,     temperature};
// The index is worked out from the element's address, so the lambda must take its argument by
// reference; a copy would have an unrelated address. The entry at index 5 must carry code 5, for
// instance.
static_assert(std::ranges::all_of(meterFunctions, [](const meterFunction& f) {
  return f.code == &f - meterFunctions.data();
}));

// Any other length, a function above 8 or a status above 2 is not a record we understand.
std::optional<meterRecord> parseRecord(const bytes& raw) {
  // The length is checked first because the fixed offsets up to raw[6] are read without further
  // checks.
  if (raw.size() != meterRecordSize) return std::nullopt;
  meterRecord r;
  // The four bytes are reinterpreted, not converted: 00 00 C0 3F gives 0x3FC00000, which is 1.5.
  // NaN and infinity get through here, so both readers test for a finite value themselves.
  r.value = std::bit_cast<float>(le32(raw.data()));
  r.function = raw[4];
  r.status = raw[5];
  r.meterFlags = raw[6];
  if (r.function >= meterFunctions.size() || r.status > meterStatusOverload) return std::nullopt;
  return r;
}

// Waits up to readingDeadline for an accepted record. A time-out gives only the error; the last
// record that comes with it is not used.
result<bytes> plainReading(session& s) {
  auto poll = meterReply(s, s.clock->now() + readingDeadline);
  if (poll.failure) return fail(*poll.failure);
  double value = poll.record->value;
  // Must come before the finite check: an overload record may hold NaN or infinity and still has
  // to answer overloadValue instead of failing.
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
    // dataUnavailable is the one failure meterReply returns together with a record. Every other
    // failure has none, so it has to leave here, before poll.record is dereferenced.
    if (!poll.failure->is(dataUnavailable)) return fail(*poll.failure);
    accepted = false;
  }
  const meterRecord& r = *poll.record;
  // Temperature goes out as 12 instead of its code 8; the other functions keep their record code.
  const int reported = r.function == temperatureFunction ? reportedTemperature : r.function;
  double v = r.value;
  // A clear flag means kelvin: a value of 300 becomes 26.85. With the flag set the value is
  // already in Celsius and stays as it is.
  if (r.function == temperatureFunction && (r.meterFlags & meterFlagCelsius) == 0) {
    v -= kelvinAtZeroCelsius;
  }

  // The defaults stand for a record with no reading yet, one of another function than the pending
  // one, and a value that is not finite.
  int statusCode = lineStatusNone;
  std::string valueText = "NAN";
  // Tested without `accepted`, so an overload is reported as 6 even when the record belongs to
  // another function than the pending one; the value stays NAN.
  if (r.status == meterStatusOverload) {
    statusCode = lineStatusOverload;
  } else if (r.status == meterStatusReading && accepted && std::isfinite(v)) {
    statusCode = lineStatusReading;
    valueText = number(v);
  }
  // Counts each line produced, those with NAN included; a request that failed above has returned
  // before this and is not counted.
  ++s.meter.readingCount;
  const std::int64_t millis = s.clock->wallMillis();

  // Eleven fields. DC volts at 1.5 with both flags clear begins "0,1.5,0,NAN,0,0,-1,0,0," and ends
  // with the running count and the wall clock in milliseconds.
  std::string line = std::to_string(reported) + "," + valueText + "," + std::to_string(statusCode) +
                     ",NAN,0,0,-1," + flagBit(r.meterFlags, meterFlagReportedOnly) + "," +
                     flagBit(r.meterFlags, meterFlagCelsius) + "," +
                     std::to_string(s.meter.readingCount) + "," + std::to_string(millis);
  return text(line);
}

result<bytes> plainRow(session& s, std::string_view) { return readMeter(s, readingForm::plain); }

// The table entry is a template argument, so each function gets its own handler with the signature
// of a plain row and no lookup is needed at run time.
template <const meterFunction& f>
result<bytes> configureRow(session& s, std::string_view) {
  return noReply(configure(s, f.code));
}

template <const meterFunction& f>
result<bytes> measureRow(session& s, std::string_view) {
  // configure leaves its function pending, so the read that follows skips records still reporting
  // the previous function. If it fails, nothing is read.
  if (auto r = configure(s, f.code); !r) return fail(r.error());
  return readMeter(s, readingForm::plain);
}

// Every function is reached by four headers: its key (configure), MEAS:<path>? (configure, then
// read), each also behind DMM:.
constexpr route rows[] = {
    {"READ?", plainRow},
    {"FETC?", plainRow},
    {"FETCH?", plainRow},
    {"DMM:READ?", plainRow},
    {"SYST:DMM:RES?",
     [](session& s, std::string_view) { return readMeter(s, readingForm::detailed); }},
    {"SYST:DMM:HOLD", [](session& s, std::string_view p) { return noReply(meterHold(s, p)); }},

    {"CONF:VOLT:DC", configureRow<voltsDc>},
    {"DMM:CONF:VOLT:DC", configureRow<voltsDc>},
    {"MEAS:VOLT:DC?", measureRow<voltsDc>},
    {"DMM:MEAS:VOLT:DC?", measureRow<voltsDc>},

    {"CONF:VOLT:AC", configureRow<voltsAc>},
    {"DMM:CONF:VOLT:AC", configureRow<voltsAc>},
    {"MEAS:VOLT:AC?", measureRow<voltsAc>},
    {"DMM:MEAS:VOLT:AC?", measureRow<voltsAc>},

    {"CONF:RES", configureRow<resistance>},
    {"DMM:CONF:RES", configureRow<resistance>},
    {"MEAS:RES?", measureRow<resistance>},
    {"DMM:MEAS:RES?", measureRow<resistance>},

    {"CONF:CONT", configureRow<continuity>},
    {"DMM:CONF:CONT", configureRow<continuity>},
    {"MEAS:CONT?", measureRow<continuity>},
    {"DMM:MEAS:CONT?", measureRow<continuity>},

    {"CONF:DIOD", configureRow<diode>},
    {"DMM:CONF:DIOD", configureRow<diode>},
    {"MEAS:DIOD?", measureRow<diode>},
    {"DMM:MEAS:DIOD?", measureRow<diode>},

    {"CONF:CAP", configureRow<capacitance>},
    {"DMM:CONF:CAP", configureRow<capacitance>},
    {"MEAS:CAP?", measureRow<capacitance>},
    {"DMM:MEAS:CAP?", measureRow<capacitance>},

    {"CONF:CURR:DC", configureRow<ampsDc>},
    {"DMM:CONF:CURR:DC", configureRow<ampsDc>},
    {"MEAS:CURR:DC?", measureRow<ampsDc>},
    {"DMM:MEAS:CURR:DC?", measureRow<ampsDc>},

    {"CONF:CURR:AC", configureRow<ampsAc>},
    {"DMM:CONF:CURR:AC", configureRow<ampsAc>},
    {"MEAS:CURR:AC?", measureRow<ampsAc>},
    {"DMM:MEAS:CURR:AC?", measureRow<ampsAc>},

    {"CONF:TEMP", configureRow<temperature>},
    {"DMM:CONF:TEMP", configureRow<temperature>},
    {"MEAS:TEMP?", measureRow<temperature>},
    {"DMM:MEAS:TEMP?", measureRow<temperature>},
};
// Fails the build when a function has no row for its CONF: key or has it twice. The DMM: and MEAS:
// rows are not counted here.
static_assert(std::ranges::all_of(meterFunctions, [](const meterFunction& f) {
  return std::ranges::count(rows, f.key, &route::header) == 1;
}));

}  // namespace

meterPoll meterReply(session& s, timePoint deadline) {
  for (;;) {
    auto reply = s.device->request(opMeter, {});
    // A failed request or a malformed record ends the poll at once, without a retry, and leaves
    // the pending function set.
    if (!reply) return {std::nullopt, reply.error()};
    auto record = parseRecord(*reply);
    if (!record) return {std::nullopt, error::plain("invalid meter record")};
    // Both conditions must hold. With 6 pending, a finished record of function 0 is passed over
    // and polled again, while one of function 6 is taken, overload included. A negative pending
    // function accepts any.
    if (record->status != meterStatusNoneYet &&
        (s.meter.pendingFunction < 0 || record->function == s.meter.pendingFunction)) {
      // Cleared only on acceptance: after a time-out the next read still waits for the configured
      // function.
      s.meter.pendingFunction = -1;
      return {record, std::nullopt};
    }
    // Checked only after a record came back, so a deadline of "now" still asks once.
    if (s.clock->now() >= deadline || s.clock->cancelled()) {
      return {record, error::scpi(dataUnavailable)};
    }
    // Sleeping last means no delay before the first request or after the final one: three polls
    // take two sleeps.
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
  // Set last for two reasons: an accepted mode change in selectMode resets it to -1, and a
  // function the meter refused must not become pending, or later reads would wait for it in vain.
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
