/*
 * Runs command() against a scripted meter. Several tests are tables of header, parameter and
 * current view, which runCases plays through one session, comparing the reply or SCPI error and
 * the exact frames sent. Session state and the last selected function carry over from row to row,
 * so row order can matter, while the view and the frame log start afresh for each row. Other tests
 * script a failing meter or look at the routing rows and the error queue.
 */
#include "scpi/dispatch.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result_testing.h"
#include "link/fake_device_testing.h"
#include "link/ops.h"
#include "link/record_testing.h"
#include "link/view.h"
#include "scpi/acquisition.h"
#include "scpi/errors.h"
#include "scpi/meter.h"
#include "scpi/session.h"
#include "scpi/trigger.h"
#include "scpi/waveform.h"

namespace halvren {
namespace {

using frames = std::vector<fakeDevice::sent>;

// The first byte is the mode, numbered as in the opSetMode payload: SYST:MODE? answers DMM for 0
// and GEN for 2.
const bytes dmmView{0, 0};
const bytes genView{2, 0};

// An oscilloscope view whose fields but the flags are all zero.
bytes scopeView(std::uint8_t flags = 0) {
  return viewRecord{.flags = flags,
                    .timebaseNanos = 0,
                    .scaleMillivolts = 0,
                    .state = stateWaiting,
                    .position = 0}
      .build();
}

const fakeDevice::sent viewReq{opView, {}};
const fakeDevice::sent meterReq{opMeter, {}};

std::string str(const bytes& b) { return std::string(b.begin(), b.end()); }

// A meter that shows `shown`, accepts every setting and offers a reading of 1.5 in whatever
// function was selected last.
struct dispatcher : ::testing::Test {
  // The session is built from the device and the clock, so both must stay declared above it.
  fakeDevice dev;
  fakeClock clock;
  session s{dev, "HM-100", "1.2.3", clock};
  bytes shown = dmmView;
  std::uint8_t function = 0;

  void SetUp() override {
    // Captures the fixture, not copies of its fields, so a view that a test puts in `shown` is
    // what the next request sees.
    dev.respond = [this](std::uint8_t op, byteView payload) -> result<bytes> {
      switch (op) {
        case opView: return shown;
        // The first four bytes are a little-endian float: 00 00 C0 3F is 0x3FC00000, which is 1.5.
        // The function byte echoes the last opSetFunction, so the reading matches what was just
        // configured.
        case opMeter: return bytes{0x00, 0x00, 0xC0, 0x3F, function, 0, 0};
        case opSetFunction: function = payload[0]; return bytes{0};
        // A single 0 byte accepts the setting. Nothing updates `shown`, so the view keeps its old
        // mode even after an accepted opSetMode.
        case opSetMode:
        case opHold:
        case opSetTimebase:
        case opSetTrigger:
        case opTriggerAction: return bytes{0};
        default: return fail("unexpected opcode");
      }
    };
  }
};

struct dispatchCase {
  const char* header;
  const char* parameter;
  bytes view;
  std::optional<std::string> reply;  // nullopt: the command fails with `err`
  // Read only when `reply` is nullopt; rows that expect a reply leave it as {}.
  scpiError err;
  frames sent;
};

// Failures here are non-fatal, so one bad row does not hide the rows after it; the trace names the
// row by header and parameter.
void runCases(dispatcher& d, const std::vector<dispatchCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " [" + c.parameter + "]");
    d.dev.log.clear();
    d.shown = c.view;
    auto r = command(d.s, c.header, c.parameter);
    if (c.reply) {
      if (!r) {
        ADD_FAILURE() << "failed: " << r.error().text();
      } else {
        EXPECT_EQ(str(*r), *c.reply);
      }
    } else if (r) {
      ADD_FAILURE() << "succeeded: " << str(*r);
    } else {
      // An error that carries no SCPI error gives nullopt here, which equals no expected code, so
      // a plain transport failure cannot pass for a SCPI one.
      EXPECT_EQ(r.error().findScpi(), c.err) << r.error().text();
    }
    // Compared for failing rows too: an empty list demands that the command was refused before
    // anything reached the meter.
    EXPECT_EQ(d.dev.log, c.sent);
  }
}

// All of these are answered without a single frame. SYST:PAR takes just OFF, in either case, or 0:
// the match is on text, so 00 is refused although its value is zero, and the refusal is a settings
// conflict rather than an invalid parameter.
TEST_F(dispatcher, systemCommands) {
  runCases(
      *this,
      {
          {"*IDN?", "", dmmView, "Halvren,HM-100,,1.2.3\n", {}, {}},
          {"SYST:CAP?", "", dmmView, "MODEL=HM-100,FW=1.2.3,CHAN=2,DATA=WAVE;VIEW;ENV\n", {}, {}},
          {"SYST:PAR", "OFF", dmmView, "", {}, {}},
          {"SYST:PAR", "0", dmmView, "", {}, {}},
          {"SYST:PAR", "off", dmmView, "", {}, {}},
          {"SYST:PAR", "ON", dmmView, std::nullopt, settingsConflict, {}},
          {"SYST:PAR", "", dmmView, std::nullopt, settingsConflict, {}},
          {"SYST:PAR", "00", dmmView, std::nullopt, settingsConflict, {}},
          {"SYST:PAR?", "", dmmView, "0\n", {}, {}},
          {"SYST:REM?", "", dmmView, "0\n", {}, {}},
          {"*OPC?", "", dmmView, "1\n", {}, {}},
          {"*WAI", "", dmmView, "", {}, {}},
      });
}

// The view is read first and opSetMode follows only if the mode differs, so DMM on a meter already
// in DMM sends the view request alone. The parameter is checked before either: SCOPES and the bare
// number 1 fail with no frames, even though 1 is the byte sent for SCOPE.
TEST_F(dispatcher, modeSelection) {
  runCases(*this, {
                      {"SYST:MODE", "SCOPE", dmmView, "", {}, {viewReq, {opSetMode, {1}}}},
                      {"SYST:MODE", "scope", dmmView, "", {}, {viewReq, {opSetMode, {1}}}},
                      {"SYST:MODE", "SCOP", genView, "", {}, {viewReq, {opSetMode, {1}}}},
                      {"SYST:MODE", "DMM", scopeView(), "", {}, {viewReq, {opSetMode, {0}}}},
                      {"SYST:MODE", "GEN", dmmView, "", {}, {viewReq, {opSetMode, {2}}}},
                      {"SYST:MODE", "GENERATOR", dmmView, "", {}, {viewReq, {opSetMode, {2}}}},
                      {"SYST:MODE", "DMM", dmmView, "", {}, {viewReq}},
                      {"SYST:MODE", "", scopeView(), std::nullopt, invalidParameter, {}},
                      {"SYST:MODE", "SCOPES", scopeView(), std::nullopt, invalidParameter, {}},
                      {"SYST:MODE", "1", scopeView(), std::nullopt, invalidParameter, {}},
                      {"SYST:MODE?", "", dmmView, "DMM\n", {}, {viewReq}},
                      {"SYST:MODE?", "", scopeView(), "SCOP\n", {}, {viewReq}},
                      {"SYST:MODE?", "", genView, "GEN\n", {}, {viewReq}},
                  });
}

// With flagTwoChannels both channels are on, whatever flagChan2Shown says. Without it exactly one
// is: channel 2 if flagChan2Shown is set, else channel 1. flagHeld has no influence. Outside scope
// mode the query is a settings conflict, found only after the view was read.
TEST_F(dispatcher, channelDisplay) {
  runCases(
      *this,
      {
          {"CHAN1:DISP?", "", scopeView(0), "1\n", {}, {viewReq}},
          {"CHAN2:DISP?", "", scopeView(0), "0\n", {}, {viewReq}},
          {"CHAN1:DISP?", "", scopeView(flagTwoChannels), "1\n", {}, {viewReq}},
          {"CHAN2:DISP?", "", scopeView(flagTwoChannels), "1\n", {}, {viewReq}},
          {"CHAN1:DISP?", "", scopeView(flagChan2Shown), "0\n", {}, {viewReq}},
          {"CHAN2:DISP?", "", scopeView(flagChan2Shown), "1\n", {}, {viewReq}},
          {"CHAN1:DISP?", "", scopeView(flagTwoChannels | flagChan2Shown), "1\n", {}, {viewReq}},
          {"CHAN2:DISP?", "", scopeView(flagTwoChannels | flagChan2Shown), "1\n", {}, {viewReq}},
          {"CHAN2:DISP?", "", scopeView(flagHeld), "0\n", {}, {viewReq}},
          {"CHAN1:DISP?", "", dmmView, std::nullopt, settingsConflict, {viewReq}},
          {"CHAN2:DISP?", "", genView, std::nullopt, settingsConflict, {viewReq}},
      });
}

// Near misses of real headers. Matching is exact, so a long form such as SYSTEM:ERR?, a dropped or
// doubled question mark, a repeated DMM: prefix or a bare MEAS:? must all miss the table instead
// of reaching a family's handler.
TEST_F(dispatcher, undefinedHeadersSendNothing) {
  for (const char* header : {"",
                             "*OPC",
                             "*RST",
                             "*ESR?",
                             "*TST?",
                             "*IDN",
                             "SYST:ERR",
                             "SYST:ERR:NEXT?",
                             "SYSTEM:ERR?",
                             "DMM:FETC?",
                             "DMM:DMM:READ?",
                             "DMM:DMM:CONF:RES",
                             "MEAS:FREQ?",
                             "MEAS:?",
                             "MEAS:VOLT:DC",
                             "MEAS:VOLT:DC??",
                             "CONF:VOLT:DC?",
                             "CONF:",
                             "MEASURE:VOLT:DC?",
                             "TRIGGER:MODE?",
                             "TIM:SCALE?",
                             "CHAN3:DISP?",
                             "SYST:MODE:X"}) {
    SCOPED_TRACE(header);
    dev.log.clear();
    auto r = command(s, header, "1");
    EXPECT_TRUE(failedWith(r, undefinedHeader));
    EXPECT_TRUE(dev.log.empty());
  }
}

// Samples each family with its frame order. CONF from another mode switches to DMM before it
// selects the function, and MEAS is the same sequence followed by a reading, while READ? asks for
// the reading directly. TIM:SCAL 0.001 is 1,000,000 ns, or 0x0F4240, sent as eight little-endian
// bytes. WAV:SOUR is kept in the session, so the WAV:SOUR? row depends on the row before it.
TEST_F(dispatcher, routesToMeterScopeAndWaveformHandlers) {
  runCases(
      *this,
      {
          {"CONF:VOLT:DC", "10", dmmView, "", {}, {viewReq, {opSetFunction, {0}}}},
          {"DMM:CONF:TEMP", "", dmmView, "", {}, {viewReq, {opSetFunction, {8}}}},
          {"CONF:RES", "", scopeView(), "", {}, {viewReq, {opSetMode, {0}}, {opSetFunction, {2}}}},
          {"MEAS:VOLT:AC?", "", dmmView, "1.5\n", {}, {viewReq, {opSetFunction, {1}}, meterReq}},
          {"DMM:MEAS:RES?", "", dmmView, "1.5\n", {}, {viewReq, {opSetFunction, {2}}, meterReq}},
          {"MEAS:CAP?",
           "",
           genView,
           "1.5\n",
           {},
           {viewReq, {opSetMode, {0}}, {opSetFunction, {5}}, meterReq}},
          {"READ?", "", dmmView, "1.5\n", {}, {meterReq}},
          {"FETCH?", "", dmmView, "1.5\n", {}, {meterReq}},
          {"DMM:READ?", "", dmmView, "1.5\n", {}, {meterReq}},
          {"SYST:DMM:HOLD", "on", dmmView, "", {}, {viewReq, {opHold, {1}}}},
          {"SYST:DMM:HOLD", "MAYBE", scopeView(), std::nullopt, invalidParameter, {}},
          {"STOP", "", scopeView(), "", {}, {viewReq, {opHold, {1}}}},
          {"TFORCE", "", scopeView(), "", {}, {viewReq, {opTriggerAction, {1}}}},
          {"TRIG:MODE?", "", scopeView(), "EDGE\n", {}, {viewReq}},
          {"TRIG:SWE",
           "norm",
           scopeView(),
           "",
           {},
           {viewReq, {opSetTrigger, {1, 0, 0, 0, 0, 0, 0, 0}}}},
          {"TIM:SCAL",
           "0.001",
           dmmView,
           "",
           {},
           {{opSetTimebase, {0x40, 0x42, 0x0F, 0x00, 0, 0, 0, 0}}}},
          {"WAV:SOUR", "chan2", dmmView, "", {}, {}},
          {"WAV:SOUR?", "", dmmView, "CHAN2\n", {}, {}},
          {"WAV:", "", dmmView, std::nullopt, undefinedHeader, {}},
      });
}

// The meter is in DMM mode but refuses the function, so the log must end at opSetFunction: a
// reading taken then would belong to whatever function was active before. The refusal reaches the
// caller as a settings conflict.
TEST_F(dispatcher, measureStopsWhenConfigureFails) {
  dev.respond = [](std::uint8_t op, byteView) -> result<bytes> {
    if (op == opView) return bytes{0, 0};
    return bytes{1};  // every setting refused
  };
  auto r = command(s, "MEAS:VOLT:DC?", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(settingsConflict));
  EXPECT_EQ(dev.log, (frames{viewReq, {opSetFunction, {0}}}));
}

// With every request failing, only answers made from the session can succeed. The last two rows
// rely on their order: SYST:ERR? removes the one queued entry, so SYST:ERROR? finds the queue
// empty.
TEST_F(dispatcher, localAnswersNeedNoMeter) {
  dev.respond = [](std::uint8_t, byteView) -> result<bytes> {
    return fail("Serial Debug reply timed out (restart the bridge to reconnect)");
  };
  pushError(s, error::scpi(undefinedHeader));
  struct {
    const char* header;
    const char* want;
  } cases[] = {
      {"*IDN?", "Halvren,HM-100,,1.2.3\n"},
      {"SYST:CAP?", "MODEL=HM-100,FW=1.2.3,CHAN=2,DATA=WAVE;VIEW;ENV\n"},
      {"SYST:PAR?", "0\n"},
      {"SYST:REM?", "0\n"},
      {"SYST:ERR?", "-113,\"Undefined header\"\n"},
      {"SYST:ERROR?", "0,\"No error\"\n"},
  };
  for (const auto& c : cases) {
    auto r = command(s, c.header, "");
    EXPECT_TRUE(r) << c.header << ": " << r.error().text();
    // A failed result has no value to compare, so the row ends here after being reported.
    if (!r) continue;
    EXPECT_EQ(str(*r), c.want) << c.header;
  }
  EXPECT_TRUE(dev.log.empty());

  // The contrast case: this query needs the view, and the link failure comes back without a SCPI
  // error of its own, which pushError would queue as the transport error.
  auto mode = command(s, "SYST:MODE?", "");
  ASSERT_FALSE(mode);
  EXPECT_FALSE(mode.error().findScpi());
}

// A header in two rows would be routed by whichever row came first.
TEST(routingTable, everyHeaderHasOneRow) {
  // One set spans all families, so a header repeated in two different families is caught as well
  // as one repeated within a family.
  std::set<std::string_view> seen;
  for (routeRows family : routeFamilies()) {
    for (const route& r : family) EXPECT_TRUE(seen.insert(r.header).second) << r.header;
  }
}

// The parameter text does not make *CLS fail, and its success is an empty reply, for which the
// line loop writes nothing.
TEST_F(dispatcher, clearThroughCommand) {
  pushError(s, error::scpi(invalidParameter));
  auto r = command(s, "*CLS", "ignored");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(s.errors.empty());
}

}  // namespace
}  // namespace halvren
