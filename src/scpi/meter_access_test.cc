/*
 * Checks the device operations that handlers build on, by queueing replies on a fake device and
 * comparing both the result and the exact requests sent. A session is filled with state that a
 * mode change makes stale, and the tests tell apart the one case that drops it, an accepted
 * change, from those that must keep it. Replies are used up in the order they were queued, so a
 * test of selectMode queues the view first and the answer to the mode setting second.
 */
#include "scpi/meter_access.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/clock.h"
#include "base/result_testing.h"
#include "link/fake_device_testing.h"
#include "link/ops.h"
#include "link/record_testing.h"
#include "scpi/session.h"

namespace halvren {
namespace {

// An oscilloscope view of `size` bytes whose fields but the mode are all zero.
bytes scopeBytes(std::size_t size = scopeViewSize) {
  bytes b =
      viewRecord{.timebaseNanos = 0, .scaleMillivolts = 0, .state = stateWaiting, .position = 0}
          .build();
  // Cuts the record short or pads it with zero bytes, which gives both the 18-byte view that must
  // be refused and the one with 64 bytes of preview.
  b.resize(size);
  return b;
}

// The session is built from the device and the clock, so both are declared before it.
struct deviceOps : ::testing::Test {
  fakeDevice dev;
  fakeClock clock;
  session s{dev, "M", "F", clock};

  // Session state that only an accepted mode change may reset.
  void dirty() {
    // Each value differs from what a reset leaves (nothing kept, false, -1), so expectDirty would
    // notice any one of them being dropped.
    s.keep(std::make_shared<capture>());
    s.acquisition.singleArmed = true;
    s.meter.pendingFunction = 4;
  }
  void expectDirty() {
    EXPECT_TRUE(s.kept());
    EXPECT_TRUE(s.acquisition.singleArmed);
    EXPECT_EQ(s.meter.pendingFunction, 4);
  }
};

TEST_F(deviceOps, setAcceptsOnlyASingleZeroByte) {
  struct {
    const char* name;
    bytes reply;
    bool ok;
  } cases[] = {
      {"one zero", {0}, true},
      {"two zeros", {0, 0}, false},
      {"one byte 1", {1}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The device is shared by all cases; without clearing, the log comparison below would also see
    // the requests of earlier cases.
    dev.log.clear();
    dev.replies.push_back(c.reply);
    const std::uint8_t payload[] = {7, 8};
    auto r = set(s, opHold, payload);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(r.error().is(settingsConflict));
    }
    EXPECT_EQ(dev.log, (std::vector<fakeDevice::sent>{{opHold, {7, 8}}}));
  }
}

TEST_F(deviceOps, transportFailurePassesUnchanged) {
  // Answers every request with the same failure, so no replies need queueing for the several calls
  // below.
  dev.respond = [](std::uint8_t, byteView) -> result<bytes> { return fail("link down"); };
  auto r = set(s, opHold, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "link down");
  // The link's own error must not turn into a SCPI one such as settingsConflict, which stands for
  // a refusal by the meter.
  EXPECT_FALSE(r.error().findScpi());
  for (auto v : {getView(s), scopeView(s)}) {
    EXPECT_FALSE(v);
    if (v) continue;
    EXPECT_EQ(v.error().text(), "link down");
  }
  dirty();
  EXPECT_EQ(selectMode(s, modeMultimeter).error().text(), "link down");
  expectDirty();
}

// The length needed depends on the mode in byte 0: two bytes do for modes 0 and 2, while mode 1
// needs the full scopeViewSize and may be longer. Other modes fail at any length.
TEST_F(deviceOps, getViewValidatesTheRecord) {
  struct {
    const char* name;
    bytes reply;
    bool ok;
  } cases[] = {
      {"dmm 2 bytes", {0, 0}, true},
      {"gen 2 bytes", {2, 6}, true},
      {"scope 2 bytes", {1, 0}, false},
      {"scope 18 bytes", scopeBytes(scopeViewSize - 1), false},
      {"scope 19 bytes", scopeBytes(scopeViewSize), true},
      {"scope with preview", scopeBytes(scopeViewSize + 64), true},
      {"one byte", {0}, false},
      {"empty", {}, false},
      {"mode 3", {3, 0}, false},
      {"mode 255 long", bytes(40, 255), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dev.log.clear();
    dev.replies.push_back(c.reply);
    auto v = getView(s);
    EXPECT_EQ(dev.log, (std::vector<fakeDevice::sent>{{opView, {}}}));
    EXPECT_EQ(v.has_value(), c.ok);
    if (v) {
      // The whole reply has to survive, the preview bytes after the fixed part included.
      EXPECT_EQ(v->raw(), c.reply);
    } else {
      EXPECT_EQ(v.error().text(), "invalid instrument view");
      EXPECT_FALSE(v.error().findScpi());
    }
  }
}

TEST_F(deviceOps, scopeViewNeedsTheOscilloscope) {
  // Both are valid views, so the failure comes from the mode check and not from validation, which
  // would give a plain text error instead.
  for (bytes reply : {bytes{0, 0}, bytes{2, 0}}) {
    SCOPED_TRACE("mode " + std::to_string(reply[0]));
    dev.log.clear();
    dev.replies.push_back(reply);
    auto v = scopeView(s);
    EXPECT_TRUE(failedWith(v, settingsConflict));
    EXPECT_EQ(dev.log.size(), 1u);
  }
  dev.replies.push_back(scopeBytes());
  auto v = scopeView(s);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->mode(), modeScope);
}

TEST_F(deviceOps, selectModeAlreadyThereSendsNothingAndKeepsState) {
  dirty();
  dev.replies.push_back(scopeBytes());
  ASSERT_TRUE(selectMode(s, modeScope));
  // The single request is the view itself: finding the wanted mode already set must send no
  // opSetMode, and so resets nothing.
  ASSERT_EQ(dev.log.size(), 1u);
  EXPECT_EQ(dev.log[0].opcode, opView);
  expectDirty();
}

TEST_F(deviceOps, selectModeChangeResetsStaleState) {
  dirty();
  dev.replies.push_back(scopeBytes());
  dev.replies.push_back(bytes{0});
  ASSERT_TRUE(selectMode(s, modeMultimeter));
  // The order matters as well as the content: the view is read first, then the mode is sent as one
  // byte, 0 for the multimeter.
  EXPECT_EQ(dev.log, (std::vector<fakeDevice::sent>{{opView, {}}, {opSetMode, {0}}}));
  EXPECT_FALSE(s.kept());
  EXPECT_FALSE(s.acquisition.singleArmed);
  EXPECT_EQ(s.meter.pendingFunction, -1);
}

TEST_F(deviceOps, selectModeRefusedKeepsState) {
  // An empty reply, a nonzero byte and two zeros are all refusals. The state is made dirty again
  // in each round so that every refusal is judged alone.
  for (bytes reply : {bytes{}, bytes{1}, bytes{0, 0}}) {
    SCOPED_TRACE(std::to_string(reply.size()) + "-byte reply");
    dirty();
    dev.log.clear();
    // The view reports mode 0, so asking for the generator, mode 2, does need a change and gets as
    // far as the refused setting.
    dev.replies.push_back(bytes{0, 0});
    dev.replies.push_back(reply);
    auto r = selectMode(s, modeGenerator);
    EXPECT_TRUE(failedWith(r, settingsConflict));
    EXPECT_EQ(dev.log, (std::vector<fakeDevice::sent>{{opView, {}}, {opSetMode, {2}}}));
    expectDirty();
  }
}

TEST_F(deviceOps, selectModeOnInvalidViewSendsNoMode) {
  dirty();
  // Mode 3 fails validation, so the current mode is unknown; the log must end after the view
  // request, with no setting sent.
  dev.replies.push_back(bytes{3, 0});
  auto r = selectMode(s, modeMultimeter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid instrument view");
  EXPECT_EQ(dev.log.size(), 1u);
  expectDirty();
}

}  // namespace
}  // namespace halvren
