/*
 * Runs the meter commands against scriptedMeter, a fake device on a fake clock, so a two-second
 * wait can be measured exactly. A test scripts the record that opMeter gives, then sends a header
 * through meterRoutes or calls configure, meterHold or meterReply directly. It checks the answer,
 * the exact requests in device.log and the session's meter state. That state links the commands:
 * configure stores the awaited function in pendingFunction, a reading waits for a record that
 * shows it, and -1 means nothing is awaited.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/result_testing.h"
#include "scpi/scripted_meter_testing.h"

namespace halvren {
namespace {

using std::chrono::milliseconds;

std::string str(const bytes& b) { return std::string(b.begin(), b.end()); }

// Starts in multimeter mode, where configure and hold need no opSetMode; scriptedMeter alone
// starts in oscilloscope mode.
struct meterTest : ::testing::Test {
  scriptedMeter m;
  meterTest() { m.mode = modeMultimeter; }

  void expectOnlyMeterRequests() {
    // Compares the payload as well as the op, so an opMeter sent with parameters fails too.
    for (const auto& f : m.device.log) EXPECT_EQ(f, (fakeDevice::sent{opMeter, {}}));
  }
  // Every opMeter after the first came at least 35 ms after the one before.
  void expectPaced() {
    // Checks only pairs since the last forget(), which clears the times together with the log;
    // fewer than two requests pass.
    for (std::size_t i = 1; i < m.times.size(); ++i) {
      EXPECT_GE(m.times[i] - m.times[i - 1], milliseconds(35));
    }
  }
};

// A reading is printed as the double the float widens to, so 0.1f gives 0.10000000149011612 and
// not 0.1. Overload is judged by the status before the value is looked at, which is why it covers
// a NaN, while a NaN or infinity with a reading status is -230.
TEST_F(meterTest, plainReadingFormatsTheWidenedValue) {
  const float inf = std::numeric_limits<float>::infinity();
  struct {
    const char* name;
    bytes record;
    const char* want;  // nullptr: -230
  } cases[] = {
      {"single precision widened", meterBytes(0.1f, 0, meterStatusReading, 0),
       "0.10000000149011612\n"},
      {"negative", meterBytes(-2.25f, 6, meterStatusReading, 0), "-2.25\n"},
      {"overload", meterBytes(1.0f, 2, meterStatusOverload, 0), "9.9e+37\n"},
      {"overload hides a NaN", meterBytes(std::nanf(""), 2, meterStatusOverload, 0), "9.9e+37\n"},
      {"temperature as the meter gives it", meterBytes(300.0f, 8, meterStatusReading, 0), "300\n"},
      {"NaN", meterBytes(std::nanf(""), 0, meterStatusReading, 0), nullptr},
      {"infinite", meterBytes(-inf, 0, meterStatusReading, 0), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.forget();
    m.record = [&] { return c.record; };
    // FETCH? asks the meter again just as READ? does; no header answers from a stored reading.
    for (const char* header : {"READ?", "FETC?", "FETCH?", "DMM:READ?"}) {
      SCOPED_TRACE(header);
      auto r = runRow(meterRoutes(), m.s, header);
      if (c.want) {
        EXPECT_TRUE(r) << r.error().text();
        if (!r) continue;
        EXPECT_EQ(str(*r), c.want);
      } else {
        EXPECT_TRUE(failedWith(r, dataUnavailable));
      }
    }
    // The NaN and infinite rows count too: an unusable value fails after its one request and is
    // not polled until the deadline.
    EXPECT_EQ(m.device.log.size(), 4u);  // one accepted record each, no mode traffic
    expectOnlyMeterRequests();
  }
}

// Ties each header path to the code sent with opSetFunction, with and without the DMM: prefix, for
// CONF and for MEAS.
TEST_F(meterTest, everyFunctionIsReachedByItsFourHeaders) {
  const std::pair<const char*, std::uint8_t> functions[] = {
      {"VOLT:DC", 0}, {"VOLT:AC", 1}, {"RES", 2},     {"CONT", 3}, {"DIOD", 4},
      {"CAP", 5},     {"CURR:DC", 6}, {"CURR:AC", 7}, {"TEMP", 8},
  };
  for (const auto& [path, code] : functions) {
    m.record = [code] { return meterBytes(1.5f, code, meterStatusReading, 0); };
    for (std::string prefix : {"", "DMM:"}) {
      const std::string configure = prefix + "CONF:" + path;
      SCOPED_TRACE(configure);
      m.forget();
      auto c = runRow(meterRoutes(), m.s, configure);
      ASSERT_TRUE(c) << c.error().text();
      EXPECT_TRUE(c->empty());
      // opView comes first because the current mode decides whether opSetMode is needed; here the
      // meter is already a multimeter.
      EXPECT_EQ(m.device.log, (frames{{opView, {}}, {opSetFunction, {code}}}));

      const std::string measure = prefix + "MEAS:" + path + "?";
      SCOPED_TRACE(measure);
      m.forget();
      auto r = runRow(meterRoutes(), m.s, measure);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(str(*r), "1.5\n");
      // Measure is configure followed by a reading. The scripted record already shows the new
      // function, so a single opMeter ends the wait.
      EXPECT_EQ(m.device.log, (frames{{opView, {}}, {opSetFunction, {code}}, {opMeter, {}}}));
    }
  }
}

// A record of the old function must not pass for the new one: 1 V shown after CONF:CAP would
// otherwise be read as a capacitance.
TEST_F(meterTest, measureWaitsForTheNewFunctionUntilTheDeadline) {
  // A meter that goes on showing DC volts after CONF:CAP.
  m.record = [] { return meterBytes(1.0f, 0, meterStatusReading, 0); };
  ASSERT_TRUE(configure(m.s, 5));
  EXPECT_EQ(m.device.log, (frames{{opView, {}}, {opSetFunction, {5}}}));
  EXPECT_EQ(m.s.meter.pendingFunction, 5);

  // The second pass shows that a timed-out wait uses nothing up: function 5 is still pending and
  // the next READ? spends its own full two seconds.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    m.forget();
    const timePoint began = m.clock.now();
    auto r = runRow(meterRoutes(), m.s, "READ?");
    EXPECT_TRUE(failedWith(r, dataUnavailable));
    EXPECT_EQ(m.s.meter.pendingFunction, 5);  // the next reading waits for it again
    const auto spent = m.clock.now() - began;
    EXPECT_GE(spent, milliseconds(2000));
    // The bound is the deadline plus one 35 ms step. Requests 35 ms apart from 0 reach 1995 ms,
    // still early, and then 2030 ms, which is past the deadline and under 2035.
    EXPECT_LT(spent, milliseconds(2035));
    EXPECT_GT(m.device.log.size(), 50u);
    expectOnlyMeterRequests();
    expectPaced();
    EXPECT_GE(m.times.back() - began, milliseconds(2000));  // the last request is the late one
  }
}

TEST_F(meterTest, recordOfThePendingFunctionEndsTheWait) {
  int n = 0;
  m.record = [&] {
    // Records one to three still show function 0 and the fourth shows function 2. configure sends
    // no opMeter, so n is still 0 when READ? starts.
    return ++n < 4 ? meterBytes(1.0f, 0, meterStatusReading, 0)
                   : meterBytes(2.5f, 2, meterStatusReading, 0);
  };
  ASSERT_TRUE(configure(m.s, 2));
  m.forget();
  auto r = runRow(meterRoutes(), m.s, "READ?");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(str(*r), "2.5\n");
  EXPECT_EQ(m.device.log.size(), 4u);
  expectPaced();
  // The matching record clears the wait, so a later reading takes the first record it gets.
  EXPECT_EQ(m.s.meter.pendingFunction, -1);
}

// With nothing pending, a status of meterStatusNoneYet alone keeps READ? polling up to the
// deadline. The detailed line has a way to say "not ready", so it reports that from one record.
TEST_F(meterTest, statusOneMeterPollsReadingsButAnswersTheDetailedLineAtOnce) {
  m.record = [] { return meterBytes(1.0f, 0, meterStatusNoneYet, 0); };
  auto plain = runRow(meterRoutes(), m.s, "READ?");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().is(dataUnavailable));
  EXPECT_GE(m.clock.now() - m.times.front(), milliseconds(2000));
  expectPaced();

  m.forget();
  const timePoint before = m.clock.now();
  auto detailed = runRow(meterRoutes(), m.s, "SYST:DMM:RES?");
  ASSERT_TRUE(detailed) << detailed.error().text();
  // The third field is 1 for no usable reading, with NAN as the value. The last two fields are the
  // count of detailed lines and the wall clock in milliseconds.
  EXPECT_EQ(str(*detailed), "0,NAN,1,NAN,0,0,-1,0,0,1,1700000000000\n");
  EXPECT_EQ(m.device.log.size(), 1u);
  // An unmoved clock proves that the detailed line did not wait.
  EXPECT_EQ(m.clock.now(), before);
}

// Covers how one record becomes a detailed line. Function 8 is reported as 12, and its value is
// turned from kelvin to celsius, 300 - 273.15 = 26.85, unless flag bit 1 is set; then 300 is kept
// and the ninth field is 1. 0xFD has every bit except bit 1, so there the ninth field stays 0 and
// the eighth is 1. The third field is 0 for a reading, 6 for overload and 1 for not ready, a NaN
// or a record of a function other than the pending one.
TEST_F(meterTest, detailedLineJudgesTheRecord) {
  struct {
    const char* name;
    bytes record;
    std::int64_t pending;
    const char* want;
  } cases[] = {
      {"reading", meterBytes(0.5f, 0, meterStatusReading, 0), -1, "0,0.5,0,NAN,0,0,-1,0,0,"},
      {"kelvin to celsius", meterBytes(300.0f, 8, meterStatusReading, 0), -1,
       "12,26.850000000000023,0,NAN,0,0,-1,0,0,"},
      {"celsius kept", meterBytes(300.0f, 8, meterStatusReading, 2), -1,
       "12,300,0,NAN,0,0,-1,0,1,"},
      {"flag bits reported", meterBytes(1.0f, 3, meterStatusReading, 0xFD), -1,
       "3,1,0,NAN,0,0,-1,1,0,"},
      {"overload", meterBytes(1.0f, 1, meterStatusOverload, 0), -1, "1,NAN,6,NAN,0,0,-1,0,0,"},
      {"not ready", meterBytes(1.0f, 1, meterStatusNoneYet, 0), -1, "1,NAN,1,NAN,0,0,-1,0,0,"},
      {"old function", meterBytes(1.0f, 0, meterStatusReading, 0), 5, "0,NAN,1,NAN,0,0,-1,0,0,"},
      {"pending function arrived", meterBytes(4.0f, 5, meterStatusReading, 0), 5,
       "5,4,0,NAN,0,0,-1,0,0,"},
      {"NaN reading", meterBytes(std::nanf(""), 0, meterStatusReading, 0), -1,
       "0,NAN,1,NAN,0,0,-1,0,0,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.forget();
    // forget() clears only the log and the times. The count is reset so that each line ends in 1,
    // and the pending function is set anew because a matching record clears it.
    m.s.meter.readingCount = 0;
    m.s.meter.pendingFunction = c.pending;
    m.record = [&] { return c.record; };
    auto r = runRow(meterRoutes(), m.s, "SYST:DMM:RES?");
    EXPECT_TRUE(r) << r.error().text();
    if (!r) continue;
    EXPECT_EQ(str(*r), std::string(c.want) + "1,1700000000000\n");
    EXPECT_EQ(m.device.log.size(), 1u);
  }
}

// The count goes up for not-ready and overload lines as well as for readings, and the time is
// taken anew for each line.
TEST_F(meterTest, detailedLineCountsAndStampsEveryResult) {
  const bytes records[] = {meterBytes(1.0f, 0, meterStatusReading, 0),
                           meterBytes(1.0f, 0, meterStatusNoneYet, 0),
                           meterBytes(1.0f, 0, meterStatusOverload, 0)};
  int n = 0;
  // The modulo lets the fourth call, made by the wrap check below, start again with the plain
  // reading.
  m.record = [&] { return records[n++ % 3]; };
  const char* want[] = {
      "0,1,0,NAN,0,0,-1,0,0,1,1234\n",
      "0,NAN,1,NAN,0,0,-1,0,0,2,1235\n",
      "0,NAN,6,NAN,0,0,-1,0,0,3,1236\n",
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i]);
    m.clock.setWallMillis(1234 + i);
    auto r = runRow(meterRoutes(), m.s, "SYST:DMM:RES?");
    EXPECT_TRUE(r) << r.error().text();
    if (!r) continue;
    EXPECT_EQ(str(*r), want[i]);
  }
  // The count is 32 bits wide and is raised before it is printed, so 0xFFFFFFFF comes out as 0.
  // The wall clock still stands at 1236 from the last pass.
  m.s.meter.readingCount = 0xFFFFFFFFu;
  auto wrapped = runRow(meterRoutes(), m.s, "SYST:DMM:RES?");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(str(*wrapped), "0,1,0,NAN,0,0,-1,0,0,0,1236\n");
}

// A valid record is exactly 7 bytes, with a function of at most 8 and a known status. Anything
// else, like a transport failure, ends the reading at once instead of being polled away.
TEST_F(meterTest, unreadableRecordsAndTransportFailuresEndTheReading) {
  bytes good = meterBytes(1.0f, 0, meterStatusReading, 0);
  bytes badFunction = good, badStatus = good, longer = good;
  // Byte 4 is the function and byte 5 the status, as meterBytes lays them out.
  badFunction[4] = 9;
  badStatus[5] = 3;
  longer.push_back(0);
  struct {
    const char* name;
    result<bytes> reply;
    const char* text;
  } cases[] = {
      {"6 bytes", bytes(good.begin(), good.begin() + 6), "invalid meter record"},
      {"8 bytes", longer, "invalid meter record"},
      {"empty", bytes{}, "invalid meter record"},
      {"function 9", badFunction, "invalid meter record"},
      {"status 3", badStatus, "invalid meter record"},
      {"transport", fail("Serial Debug reply timed out"), "Serial Debug reply timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.record = [&] { return c.reply; };
    // With a function pending, READ? would go on polling a readable record of function 0, so the
    // single request below shows that the failure itself stopped it.
    m.s.meter.pendingFunction = 3;
    for (const char* header : {"READ?", "SYST:DMM:RES?"}) {
      SCOPED_TRACE(header);
      m.forget();
      m.s.meter.readingCount = 0;
      auto r = runRow(meterRoutes(), m.s, header);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_FALSE(r.error().findScpi());  // queued as a transport error
      }
      EXPECT_EQ(m.device.log.size(), 1u);
      // A line that was never given is not counted.
      EXPECT_EQ(m.s.meter.readingCount, 0u);
    }
    // Even with two seconds left, meterReply hands back the failure without a record and leaves
    // the function pending for the next reading.
    auto poll = meterReply(m.s, m.clock.now() + milliseconds(2000));
    EXPECT_FALSE(poll.record);
    EXPECT_TRUE(poll.failure);
    if (!poll.failure) continue;
    EXPECT_EQ(poll.failure->text(), c.text);
    EXPECT_EQ(m.s.meter.pendingFunction, 3);
  }
}

// The deadline is tested after the request, not before it, so even a deadline already past gets
// one record.
TEST_F(meterTest, meterReplyAtItsDeadlineAsksOnceAndKeepsTheRecord) {
  m.record = [] { return meterBytes(7.0f, 4, meterStatusReading, 1); };
  m.s.meter.pendingFunction = 0;
  auto poll = meterReply(m.s, m.clock.now());
  // Both parts are set here: the record is readable but shows function 4 while 0 is awaited. A
  // caller can still report from it, so it must not be lost with the failure.
  ASSERT_TRUE(poll.record);
  EXPECT_EQ(poll.record->value, 7.0f);
  EXPECT_EQ(poll.record->function, 4);
  EXPECT_EQ(poll.record->meterFlags, 1);
  ASSERT_TRUE(poll.failure);
  EXPECT_TRUE(poll.failure->is(dataUnavailable));
  EXPECT_EQ(m.device.log.size(), 1u);
  EXPECT_EQ(m.s.meter.pendingFunction, 0);

  m.s.meter.pendingFunction = 4;
  poll = meterReply(m.s, m.clock.now() - milliseconds(1));
  EXPECT_TRUE(poll.record);
  EXPECT_FALSE(poll.failure);
  EXPECT_EQ(m.s.meter.pendingFunction, -1);
}

// The mode must change before the function is sent. Leaving the oscilloscope also drops the kept
// capture and the armed single.
TEST_F(meterTest, configureSelectsTheMultimeterFirst) {
  m.mode = modeScope;
  m.keepSnapshot();
  m.s.acquisition.singleArmed = true;
  ASSERT_TRUE(configure(m.s, 8));
  EXPECT_EQ(m.device.log, (frames{{opView, {}}, {opSetMode, {0}}, {opSetFunction, {8}}}));
  EXPECT_FALSE(m.s.kept());
  EXPECT_FALSE(m.s.acquisition.singleArmed);
  // A mode change resets pendingFunction to -1, so 8 survives only if it is stored after the
  // change.
  EXPECT_EQ(m.s.meter.pendingFunction, 8);

  // Already in DMM: the same function again is still awaited.
  m.forget();
  m.s.meter.pendingFunction = -1;
  ASSERT_TRUE(configure(m.s, 8));
  EXPECT_EQ(m.device.log, (frames{{opView, {}}, {opSetFunction, {8}}}));
  EXPECT_EQ(m.s.meter.pendingFunction, 8);
}

// A function the meter refused must not stay pending, or the next reading would wait two seconds
// for a record that never comes.
TEST_F(meterTest, refusedConfigureLeavesNothingPending) {
  m.settingReply = {1};
  auto r = configure(m.s, 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(settingsConflict));
  EXPECT_EQ(m.s.meter.pendingFunction, -1);

  // A refused mode change sends no function at all.
  m.forget();
  // The scripted meter keeps its mode when settingReply is not {0}, so configure has to stop after
  // opSetMode.
  m.mode = modeGenerator;
  r = configure(m.s, 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(settingsConflict));
  EXPECT_EQ(m.device.log, (frames{{opView, {}}, {opSetMode, {0}}}));
  EXPECT_EQ(m.s.meter.pendingFunction, -1);
}

// The word is checked before anything is sent: a bad one leaves both the log and the mode
// untouched. A good one switches to the multimeter first if need be.
TEST_F(meterTest, holdTakesOnlyToggleWords) {
  struct {
    const char* parameter;
    std::uint8_t mode;
    frames want;  // empty: -222
  } cases[] = {
      {"ON", modeScope, {{opView, {}}, {opSetMode, {0}}, {opHold, {1}}}},
      {"1", modeMultimeter, {{opView, {}}, {opHold, {1}}}},
      {"OFF", modeMultimeter, {{opView, {}}, {opHold, {0}}}},
      {"0", modeGenerator, {{opView, {}}, {opSetMode, {0}}, {opHold, {0}}}},
      {"MAYBE", modeScope, {}},
      {"", modeScope, {}},
      {"TRUE", modeMultimeter, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameter);
    m.forget();
    m.mode = c.mode;
    auto r = meterHold(m.s, c.parameter);
    // An empty list can stand for a refusal because an accepted word sends at least opView and
    // opHold.
    if (c.want.empty()) {
      EXPECT_TRUE(failedWith(r, invalidParameter));
      EXPECT_EQ(m.mode, c.mode);
    } else {
      EXPECT_TRUE(r) << r.error().text();
    }
    EXPECT_EQ(m.device.log, c.want);
  }
}

}  // namespace
}  // namespace halvren
