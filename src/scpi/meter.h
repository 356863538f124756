// The multimeter commands: the function table, the opMeter polling loop, plain and detailed
// readings, configure and hold, and their rows of the routing table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "scpi/route.h"
#include "scpi/session.h"

namespace halvren {

// A meter record (reply of opMeter), 7 bytes:
//   0-3  value f32 LE
//   4    function 0..8 (CONF:VOLT:DC 0 ... CONF:TEMP 8, the table in meter.cc)
//   5    status: 0 reading, 1 none yet, 2 overload (above 2: invalid)
//   6    meterFlags: bit 0 only reported, bit 1 a temperature is in degrees Celsius (clear:
//        kelvin); the other bits are ignored
struct meterRecord {
  float value = 0;
  std::uint8_t function = 0;
  std::uint8_t status = 0;
  std::uint8_t meterFlags = 0;
};

// Byte 5 of the meter record.
inline constexpr std::uint8_t meterStatusReading = 0;
inline constexpr std::uint8_t meterStatusNoneYet = 1;
inline constexpr std::uint8_t meterStatusOverload = 2;

// Byte 6 of the meter record.
inline constexpr std::uint8_t meterFlagReportedOnly = 0x01;  // its meaning is the meter's
inline constexpr std::uint8_t meterFlagCelsius = 0x02;

// Byte 4 of the meter record.
inline constexpr std::uint8_t temperatureFunction = 8;
inline constexpr std::size_t meterRecordSize = 7;

// What meterReply gives: on time-out the last record *and* -230; otherwise one of the two.
struct meterPoll {
  std::optional<meterRecord> record;
  std::optional<error> failure;
};

// Polls opMeter every 35 ms until a record of the pending function (any, if none is pending)
// that is not "none yet" arrives, or the deadline has passed; asks at least once.
meterPoll meterReply(session& s, timePoint deadline);

enum class readingForm {
  plain,     // READ?, FETC?, FETCH?, DMM:READ?: the value, within 2 s
  detailed,  // SYST:DMM:RES?: the result line, from one request
};
result<bytes> readMeter(session& s, readingForm form);

result<> configure(session& s, std::uint8_t function);       // DMM mode, then opSetFunction
result<> meterHold(session& s, std::string_view parameter);  // SYST:DMM:HOLD

// READ?, FETC?, FETCH?, DMM:READ?, SYST:DMM:RES?, SYST:DMM:HOLD, and for every function its
// CONF: header and MEAS: query, each also behind DMM:.
routeRows meterRoutes();

}  // namespace halvren
