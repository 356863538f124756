/*
 * Runs the acquisition rows and wait() against a scripted meter and compares the exact requests it
 * logged. Beside the log, the tests watch two pieces of session state: the singleArmed flag and
 * the kept snapshot. A test sets the scope fields, the mode or a hook that answers requests, and
 * calls forget() so that the log holds only what follows. Time is read from the script's clock,
 * which lets durations be compared exactly.
 */
#include <gtest/gtest.h>

#include "base/result_testing.h"
#include "scpi/scripted_meter_testing.h"

namespace halvren {
namespace {

using std::chrono::milliseconds;

struct acquisitionTest : ::testing::Test {
  scriptedMeter m;
  // Nonzero values, so a trigger block that loses one of them on the way differs from the expected
  // bytes.
  acquisitionTest() {
    m.scope.source = 1;
    m.scope.slope = 1;
    m.scope.level = -500;
    m.scope.position = 30;
  }
};

TEST_F(acquisitionTest, commandsSendTheirSettingsAfterTheView) {
  // The blocks differ only in byte 0, the sweep: 0 for auto, 2 for single. The rest must come
  // through unchanged from the view: source 1, slope 1, position 30 as 0x1E, and level -500, which
  // is 0xFFFFFE0C, as 0C FE FF FF in little-endian order.
  const bytes autoBlock{0, 1, 1, 0x1E, 0x0C, 0xFE, 0xFF, 0xFF};
  const bytes singleBlock{2, 1, 1, 0x1E, 0x0C, 0xFE, 0xFF, 0xFF};
  struct {
    const char* header;
    std::uint8_t sweep;
    bool armedBefore;
    frames after;  // what follows the opView
    bool armedAfter;
  } cases[] = {
      {"RUN", 1, true, {{opHold, {0}}}, false},
      {"RUN", 2, true, {{opSetTrigger, autoBlock}, {opHold, {0}}}, false},
      {"STOP", 2, true, {{opHold, {1}}}, false},
      {"SING", 2, false, {{opTriggerAction, {0}}}, true},
      {"SING", 1, false, {{opSetTrigger, singleBlock}, {opTriggerAction, {0}}}, true},
      {"SINGLE", 0, false, {{opSetTrigger, singleBlock}, {opTriggerAction, {0}}}, true},
      {"TFOR", 2, true, {{opTriggerAction, {1}}}, true},
      {"TFORCE", 0, false, {{opTriggerAction, {1}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " from sweep " + std::to_string(c.sweep));
    m.forget();
    // A snapshot is kept before each case, so the check at the end proves that the command dropped
    // it.
    m.keepSnapshot();
    m.scope.sweep = c.sweep;
    m.s.acquisition.singleArmed = c.armedBefore;
    auto r = runRow(acquisitionRoutes(), m.s, c.header);
    EXPECT_TRUE(r) << r.error().text();
    frames want{{opView, {}}};
    want.insert(want.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(m.device.log, want);
    EXPECT_EQ(m.s.acquisition.singleArmed, c.armedAfter);
    EXPECT_FALSE(m.s.kept());
  }
}

// The mode check fails before anything is changed, so unlike a refused setting it leaves both the
// snapshot and the armed flag as they were.
TEST_F(acquisitionTest, outsideTheOscilloscopeNothingButTheViewIsSent) {
  for (std::uint8_t mode : {modeMultimeter, modeGenerator}) {
    for (const char* header : {"RUN", "STOP", "SING", "TFORCE"}) {
      SCOPED_TRACE(std::string(header) + " in mode " + std::to_string(mode));
      m.forget();
      m.mode = mode;
      m.keepSnapshot();
      m.s.acquisition.singleArmed = true;
      auto r = runRow(acquisitionRoutes(), m.s, header);
      EXPECT_TRUE(failedWith(r, settingsConflict));
      EXPECT_EQ(m.device.log, (frames{{opView, {}}}));
      EXPECT_TRUE(m.s.kept());
      EXPECT_TRUE(m.s.acquisition.singleArmed);
    }
  }
}

// The snapshot goes before the first setting is sent, so a refusal cannot bring it back. The armed
// flag depends on how far the command got, and each case stops at its first refusal.
TEST_F(acquisitionTest, refusedSettingStopsTheCommandWithTheSnapshotGone) {
  struct {
    const char* header;
    std::uint8_t sweep;
    bool armedBefore;
    std::size_t requests;  // the view and the refused setting
    bool armedAfter;
  } cases[] = {
      {"RUN", 2, true, 2, true},   // refused trigger change: no opHold, still armed
      {"RUN", 0, true, 2, false},  // cleared before the refused opHold
      {"STOP", 0, true, 2, false},
      {"SING", 0, false, 2, false},  // refused trigger change: not armed
      {"SING", 2, false, 2, false},  // refused arming
  };
  // The scripted meter now answers settings with 3, which the command reports as a settings
  // conflict.
  m.settingReply = {3};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " from sweep " + std::to_string(c.sweep));
    m.forget();
    m.keepSnapshot();
    m.scope.sweep = c.sweep;
    m.s.acquisition.singleArmed = c.armedBefore;
    auto r = runRow(acquisitionRoutes(), m.s, c.header);
    EXPECT_TRUE(failedWith(r, settingsConflict));
    EXPECT_EQ(m.device.log.size(), c.requests);
    EXPECT_EQ(m.s.acquisition.singleArmed, c.armedAfter);
    EXPECT_FALSE(m.s.kept());
  }
}

TEST_F(acquisitionTest, invalidViewPassesOnAsItIs) {
  // Names the right mode but is too short to be a view. The error keeps its own text instead of
  // becoming a settings conflict, and the snapshot survives because the command ends before
  // dropping it.
  m.device.replies.push_back(bytes{modeScope, 0, 0});
  m.keepSnapshot();
  auto r = runRow(acquisitionRoutes(), m.s, "STOP");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid instrument view");
  EXPECT_EQ(m.device.log.size(), 1u);
  EXPECT_TRUE(m.s.kept());
}

TEST_F(acquisitionTest, waitWithNothingPendingAsksNothing) {
  ASSERT_TRUE(wait(m.s));
  // The mode alone gives wait() no reason to ask; only a pending function or an armed acquisition
  // does.
  m.mode = modeMultimeter;
  ASSERT_TRUE(wait(m.s));
  EXPECT_TRUE(m.device.log.empty());
}

TEST_F(acquisitionTest, waitPollsTheViewUntilTheSingleAcquisitionCompletes) {
  m.scope.sweep = sweepSingle;
  ASSERT_TRUE(runRow(acquisitionRoutes(), m.s, "SING"));
  m.forget();
  // SING took a view of its own; the count restarts so that n is 0 at the first view of the wait.
  m.views = 0;
  m.scope.state = stateWaiting;
  // Views 0 to 3 report waiting and view 4 completion, which makes the five requests expected
  // below, at 0, 50, 100, 150 and 200 ms.
  m.onView = [](viewRecord& v, int n) { v.state = n < 4 ? stateWaiting : stateSingleComplete; };
  ASSERT_TRUE(wait(m.s));
  EXPECT_EQ(m.device.log, frames(5, fakeDevice::sent{opView, {}}));
  for (std::size_t i = 1; i < m.times.size(); ++i) {
    EXPECT_EQ(m.times[i] - m.times[i - 1], milliseconds(50));
  }
  EXPECT_FALSE(m.s.acquisition.singleArmed);

  // Completion cleared the flag, so another wait sends nothing.
  m.forget();
  ASSERT_TRUE(wait(m.s));
  EXPECT_TRUE(m.device.log.empty());
}

TEST_F(acquisitionTest, waitGivesUpAfterFiveSecondsAndStaysArmed) {
  m.scope.sweep = sweepSingle;
  ASSERT_TRUE(runRow(acquisitionRoutes(), m.s, "SING"));
  m.scope.state = stateTriggered;
  // The second round shows that a timeout uses nothing up: the acquisition is still armed and the
  // next wait gets its full 5 s.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    m.forget();
    const timePoint began = m.clock.now();
    auto r = wait(m.s);
    EXPECT_TRUE(failedWith(r, dataUnavailable));
    EXPECT_TRUE(m.s.acquisition.singleArmed);
    // A view at 0, 50, ..., 4950 ms; at 5000 ms the deadline has come before the next one.
    EXPECT_EQ(m.device.log.size(), 100u);
    EXPECT_EQ(m.clock.now() - began, milliseconds(5000));
  }
}

TEST_F(acquisitionTest, waitStopsWhenTheMeterLeavesTheOscilloscope) {
  // Set directly, without SING, so all four logged requests belong to the wait.
  m.s.acquisition.singleArmed = true;
  m.onView = [this](viewRecord&, int n) {
    if (n == 2) m.mode = modeMultimeter;  // the fourth view is a DMM one
  };
  auto r = wait(m.s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(settingsConflict));
  EXPECT_EQ(m.device.log.size(), 4u);
  EXPECT_TRUE(m.s.acquisition.singleArmed);
}

// With both a function change pending and an acquisition armed, wait() sends only meter requests
// and returns without touching the armed flag.
TEST_F(acquisitionTest, pendingFunctionTakesTheMeterBranchOnly) {
  m.s.acquisition.singleArmed = true;
  m.s.meter.pendingFunction = 3;
  int n = 0;
  m.record = [&] {
    // The first two records still show function 0 and the third shows the awaited 3, so three
    // requests are made.
    return ++n < 3 ? meterBytes(1.0f, 0, meterStatusReading, 0)
                   : meterBytes(1.0f, 3, meterStatusReading, 0);
  };
  ASSERT_TRUE(wait(m.s));
  EXPECT_EQ(m.device.log, frames(3, fakeDevice::sent{opMeter, {}}));
  // -1 means that no change is pending.
  EXPECT_EQ(m.s.meter.pendingFunction, -1);
  EXPECT_TRUE(m.s.acquisition.singleArmed);

  // No record of the function within 5 s.
  m.forget();
  // The record hook is still in place and by now reports function 3 each time, so 5 never turns up
  // and the wait runs into its deadline. The change stays pending afterwards.
  m.s.meter.pendingFunction = 5;
  m.s.acquisition.singleArmed = false;
  const timePoint began = m.clock.now();
  auto r = wait(m.s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(dataUnavailable));
  EXPECT_EQ(m.s.meter.pendingFunction, 5);
  EXPECT_GE(m.clock.now() - began, milliseconds(5000));
  for (const auto& f : m.device.log) EXPECT_EQ(f.opcode, opMeter);

  // An unreadable record ends it at once.
  m.forget();
  // Six bytes do not make a meter record. The error ends the wait at the first request instead of
  // being polled over until the deadline.
  m.record = [] { return bytes(6, 0); };
  r = wait(m.s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid meter record");
  EXPECT_EQ(m.device.log.size(), 1u);
}

TEST_F(acquisitionTest, switchingToTheMultimeterDisarms) {
  m.scope.sweep = sweepSingle;
  ASSERT_TRUE(runRow(acquisitionRoutes(), m.s, "SING"));
  ASSERT_TRUE(m.s.acquisition.singleArmed);
  // Leaving the oscilloscope ends the armed acquisition; without the disarming, a later wait would
  // ask for scope views in the wrong mode.
  ASSERT_TRUE(configure(m.s, 0));
  EXPECT_FALSE(m.s.acquisition.singleArmed);
  m.forget();
  m.record = [] { return meterBytes(1.0f, 0, meterStatusReading, 0); };
  // The switch left a function change pending. One matching record settles it, and the second wait
  // then finds nothing to do, so the log stays at one request.
  ASSERT_TRUE(wait(m.s));
  EXPECT_EQ(m.device.log, (frames{{opMeter, {}}}));
  ASSERT_TRUE(wait(m.s));
  EXPECT_EQ(m.device.log.size(), 1u);
}

}  // namespace
}  // namespace halvren
