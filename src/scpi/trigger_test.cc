/*
 * Runs the trigger and timebase commands against a scripted meter and checks three things: the
 * reply or error, the exact exchanges in the device log, and whether the kept snapshot survived.
 * Most cases sit in tables and share one fixture, so a loop calls forget and sets up its state
 * again before it runs the command. Trigger commands go through their routing rows, while the
 * timebase functions are called directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/result_testing.h"
#include "scpi/scripted_meter_testing.h"

namespace halvren {
namespace {

std::string str(const bytes& b) { return std::string(b.begin(), b.end()); }

// The view every case starts from: NORM, channel 1, rising, 50 %, +500 mV.
struct triggerTest : ::testing::Test {
  scriptedMeter m;
  triggerTest() {
    m.scope.sweep = sweepNormal;
    m.scope.level = 500;
    m.scope.position = 50;
  }
};

TEST_F(triggerTest, settingSendsTheBlockWithOneFieldChanged) {
  struct {
    const char* header;
    const char* parameter;
    std::uint8_t sweep;  // of the view
    // Bytes are sweep, source, slope and position, then the level in millivolts, low byte first.
    // The fixture's +500 mV is 0x01F4, hence F4 01 00 00 wherever the level is not the field being
    // set.
    bytes block;
  } cases[] = {
      {"TRIG:POS", "50.5", 1, {1, 0, 0, 51, 0xF4, 0x01, 0, 0}},
      {"TRIG:POS", "100.4", 1, {1, 0, 0, 100, 0xF4, 0x01, 0, 0}},
      {"TRIG:POS", "-0.4", 1, {1, 0, 0, 0, 0xF4, 0x01, 0, 0}},
      {"TRIG:POS", "10", 2, {2, 0, 0, 10, 0xF4, 0x01, 0, 0}},
      {"TRIG:SWE", "AUTO", 1, {0, 0, 0, 50, 0xF4, 0x01, 0, 0}},
      {"TRIG:SWE", "NORMAL", 0, {1, 0, 0, 50, 0xF4, 0x01, 0, 0}},
      {"TRIG:SWE", "SING", 1, {2, 0, 0, 50, 0xF4, 0x01, 0, 0}},
      {"TRIG:SWE", "SINGLE", 1, {2, 0, 0, 50, 0xF4, 0x01, 0, 0}},
      {"TRIG:EDGE:LEV", "1.2345", 1, {1, 0, 0, 50, 0xD3, 0x04, 0, 0}},
      {"TRIG:EDGE:LEV", "-0.0005", 1, {1, 0, 0, 50, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"TRIG:EDGE:LEV", "-2147483.648", 1, {1, 0, 0, 50, 0, 0, 0, 0x80}},
      {"TRIG:EDGE:LEV", "2147483.647", 1, {1, 0, 0, 50, 0xFF, 0xFF, 0xFF, 0x7F}},  // the top
      {"TRIG:EDGE:SLOP", "NEGATIVE", 1, {1, 0, 1, 50, 0xF4, 0x01, 0, 0}},
      {"TRIG:EDGE:SLOP", "POS", 1, {1, 0, 0, 50, 0xF4, 0x01, 0, 0}},
      {"TRIG:EDGE:SOUR", "CHANNEL2", 1, {1, 1, 0, 50, 0xF4, 0x01, 0, 0}},
      {"TRIG:EDGE:SOUR", "1", 1, {1, 0, 0, 50, 0xF4, 0x01, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " " + c.parameter);
    m.forget();
    // Gives the command a snapshot to drop; without it the kept() check below would pass for
    // nothing.
    m.keepSnapshot();
    // Varied by case to show that the sweep sent back comes from the view: setting the position to
    // 10 while the view says 2 must send 2 in the first byte.
    m.scope.sweep = c.sweep;
    auto r = runRow(triggerRoutes(), m.s, c.header, c.parameter);
    EXPECT_TRUE(r) << r.error().text();
    // The whole log is compared, so a second view or a repeated setting would fail the case too.
    EXPECT_EQ(m.device.log, (frames{{opView, {}}, {opSetTrigger, c.block}}));
    EXPECT_FALSE(m.s.kept());
  }
}

// The values just outside a range matter most here: 100.5 rounds to 101 and -0.5 to -1, while
// 100.4 and -0.4 are accepted in the test above. Shortened words such as SINGL and numeric codes
// such as 2 must fail as well.
TEST_F(triggerTest, rejectedParameterSendsNothingAndKeepsTheSnapshot) {
  struct {
    const char* header;
    const char* parameter;
  } cases[] = {
      {"TRIG:SWE", "SINGL"},
      {"TRIG:SWE", "NORMA"},
      {"TRIG:SWE", "NORMAX"},
      {"TRIG:SWE", ""},
      {"TRIG:SWE", "2"},
      {"TRIG:POS", "100.5"},
      {"TRIG:POS", "-0.5"},
      {"TRIG:POS", "FIFTY"},
      {"TRIG:EDGE:LEV", "3000000"},
      {"TRIG:EDGE:LEV", "1V"},
      {"TRIG:EDGE:LEV", "NAN"},
      {"TRIG:EDGE:SLOP", "POSI"},
      {"TRIG:EDGE:LEV", "2147483.648"},  // one above the top
      {"TRIG:EDGE:LEV", "-2147483.649"},
      {"TRIG:EDGE:SLOP", "RISE"},
      {"TRIG:EDGE:SOUR", "CH1"},
      {"TRIG:EDGE:SOUR", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " " + c.parameter);
    m.forget();
    m.keepSnapshot();
    auto r = runRow(triggerRoutes(), m.s, c.header, c.parameter);
    EXPECT_TRUE(failedWith(r, invalidParameter));
    // The view is read before the parameter is parsed, so one exchange is logged even for a bad
    // parameter, but no setting follows it.
    EXPECT_EQ(m.device.log, (frames{{opView, {}}}));
    EXPECT_TRUE(m.s.kept());
  }
}

// Both refusals give the same error but differ in effect. In the wrong mode the command stops
// after the view and the snapshot stays; when the meter itself refuses, the setting was already
// sent and the snapshot is gone.
TEST_F(triggerTest, settingNeedsTheOscilloscopeAndTheMetersConsent) {
  m.mode = modeMultimeter;
  m.keepSnapshot();
  auto r = runRow(triggerRoutes(), m.s, "TRIG:SWE", "AUTO");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(settingsConflict));
  EXPECT_EQ(m.device.log, (frames{{opView, {}}}));
  EXPECT_TRUE(m.s.kept());

  m.forget();
  m.mode = modeScope;
  // Two zero bytes are not the answer of an accepted setting, so the command must report a
  // conflict.
  m.settingReply = {0, 0};
  r = runRow(triggerRoutes(), m.s, "TRIG:SWE", "AUTO");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(settingsConflict));
  EXPECT_EQ(m.device.log.size(), 2u);
  EXPECT_FALSE(m.s.kept());
}

TEST_F(triggerTest, queriesFormatOneFieldOfAFreshView) {
  struct {
    const char* name;
    void (*edit)(viewRecord&);
    const char* header;
    const char* want;
  } cases[] = {
      {"position", [](viewRecord& v) { v.position = 30; }, "TRIG:POS?", "30\n"},
      {"auto", [](viewRecord& v) { v.sweep = sweepAuto; }, "TRIG:SWE?", "AUTO\n"},
      {"norm", [](viewRecord& v) { v.sweep = sweepNormal; }, "TRIG:SWE?", "NORM\n"},
      {"sweep 7", [](viewRecord& v) { v.sweep = 7; }, "TRIG:SWE?", "SING\n"},
      {"mode", [](viewRecord&) {}, "TRIG:MODE?", "EDGE\n"},
      {"wait", [](viewRecord& v) { v.state = stateWaiting; }, "TRIG:STAT?", "WAIT\n"},
      {"auto state", [](viewRecord& v) { v.state = stateAuto; }, "TRIG:STAT?", "AUTO\n"},
      {"triggered", [](viewRecord& v) { v.state = stateTriggered; }, "TRIG:STAT?", "TD\n"},
      {"state 4", [](viewRecord& v) { v.state = stateSingleNotArmed; }, "TRIG:STAT?", "STOP\n"},
      {"single done", [](viewRecord& v) { v.state = stateSingleComplete; }, "TRIG:STAT?", "STOP\n"},
      {"state 9", [](viewRecord& v) { v.state = 9; }, "TRIG:STAT?", "TD\n"},
      {"held wins",
       [](viewRecord& v) {
         // Both fields are set because the state alone would read TD; the expected STOP proves
         // that the flag is tested first.
         v.flags = flagHeld;
         v.state = stateTriggered;
       },
       "TRIG:STAT?", "STOP\n"},
      {"rising", [](viewRecord& v) { v.slope = 0; }, "TRIG:EDGE:SLOP?", "POS\n"},
      {"slope 3", [](viewRecord& v) { v.slope = 3; }, "TRIG:EDGE:SLOP?", "NEG\n"},
      {"channel 2", [](viewRecord& v) { v.source = 1; }, "TRIG:EDGE:SOUR?", "CHAN2\n"},
      {"source in 8 bits", [](viewRecord& v) { v.source = 255; }, "TRIG:EDGE:SOUR?", "CHAN0\n"},
      {"level", [](viewRecord& v) { v.level = -500; }, "TRIG:EDGE:LEV?", "-0.5\n"},
      {"level 1234", [](viewRecord& v) { v.level = 1234; }, "TRIG:EDGE:LEV?", "1.234\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.forget();
    // Replaces the fixture's values as well, so an edit from one case cannot leak into the next.
    m.scope = viewRecord{};
    c.edit(m.scope);
    auto r = runRow(triggerRoutes(), m.s, c.header);
    EXPECT_EQ(m.device.log, (frames{{opView, {}}}));
    EXPECT_TRUE(r) << r.error().text();
    // EXPECT_TRUE does not end the test, so a failed result has to be skipped before its reply is
    // read below.
    if (!r) continue;
    EXPECT_EQ(str(*r), c.want);
  }
}

// TRIG:MODE? is included because its reply is a constant: it must still ask for a view and fail
// outside the oscilloscope mode.
TEST_F(triggerTest, queriesNeedTheOscilloscope) {
  m.mode = modeMultimeter;
  for (const char* header : {"TRIG:MODE?", "TRIG:STAT?", "TRIG:EDGE:LEV?"}) {
    SCOPED_TRACE(header);
    m.forget();
    auto r = runRow(triggerRoutes(), m.s, header);
    EXPECT_TRUE(failedWith(r, settingsConflict));
    EXPECT_EQ(m.device.log.size(), 1u);
  }
  // Reading the timebase needs the oscilloscope, although setting it does not.
  auto t = timebaseQuery(m.s);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(settingsConflict));
}

// Seconds are rounded to whole nanoseconds before the range check: 2.5E-9 becomes 3, 5E-10 becomes
// 1, and 4E-10 becomes 0 and is rejected. The top is 4.294967295 s, which fills all 32 bits.
TEST_F(triggerTest, timebaseIsSentInAnyModeWithoutAView) {
  struct {
    const char* parameter;
    std::uint8_t mode;
    bytes payload;  // empty: -222, nothing sent
  } cases[] = {
      {"1E-3", modeScope, {0x40, 0x42, 0x0F, 0, 0, 0, 0, 0}},
      {"1E-3", modeMultimeter, {0x40, 0x42, 0x0F, 0, 0, 0, 0, 0}},
      {"2.5E-9", modeScope, {3, 0, 0, 0, 0, 0, 0, 0}},
      {"5E-10", modeScope, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"4.294967295", modeScope, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"4E-10", modeScope, {}},
      {"4.294967296", modeScope, {}},  // one above the top
      {"4.3", modeScope, {}},
      {"1MS", modeScope, {}},
      {"MAX", modeScope, {}},
      {"", modeScope, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameter);
    m.forget();
    m.mode = c.mode;
    m.keepSnapshot();
    auto r = setTimebase(m.s, c.parameter);
    if (c.payload.empty()) {
      EXPECT_TRUE(failedWith(r, invalidParameter));
      // Nothing is logged at all, unlike a rejected trigger setting, because no view is read
      // before the parameter is checked.
      EXPECT_TRUE(m.device.log.empty());
      EXPECT_TRUE(m.s.kept());
    } else {
      EXPECT_TRUE(r) << r.error().text();
      EXPECT_EQ(m.device.log, (frames{{opSetTimebase, c.payload}}));
      EXPECT_FALSE(m.s.kept());
    }
  }

  m.forget();
  // A nonzero answer is the meter's refusal, the one way a valid timebase fails in this test.
  m.settingReply = {1};
  auto refused = setTimebase(m.s, "1E-3");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(settingsConflict));
}

// The view holds nanoseconds and the reply is in seconds, so 5 reads 5e-09: small values switch to
// exponent form.
TEST_F(triggerTest, timebaseQueryReadsSecondsPerDivision) {
  struct {
    std::uint32_t nanos;
    const char* want;
  } cases[] = {{1000000, "0.001\n"}, {5, "5e-09\n"}, {2000000000, "2\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    m.scope.timebaseNanos = c.nanos;
    auto r = timebaseQuery(m.s);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) continue;
    EXPECT_EQ(str(*r), c.want);
  }
}

}  // namespace
}  // namespace halvren
