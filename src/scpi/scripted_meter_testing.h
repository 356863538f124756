// Test support: a small meter behind a fakeDevice, for the meter, acquisition and trigger tests.
// It answers opView from its mode and oscilloscope view, opMeter from `record`, opSetMode by
// switching mode, and every other setting with `settingReply`; it notes when each request came.
//
//   scriptedMeter m;                        // oscilloscope mode, settings accepted
//   m.scope.sweep = sweepSingle;
//   m.record = [] { return meterBytes(1.5f, 0, meterStatusReading, 0); };
//   ASSERT_TRUE(runRow(acquisitionRoutes(), m.s, "RUN"));
//   EXPECT_EQ(m.device.log, (frames{{opView, {}}, ...}));
#pragma once

#include <bit>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/little_endian.h"
#include "link/fake_device_testing.h"
#include "link/ops.h"
#include "link/record_testing.h"
#include "scpi/acquisition.h"
#include "scpi/meter.h"
#include "scpi/meter_access.h"
#include "scpi/route.h"
#include "scpi/session.h"
#include "scpi/trigger.h"

namespace halvren {

using frames = std::vector<fakeDevice::sent>;

inline bytes meterBytes(float value, std::uint8_t function, std::uint8_t status,
                        std::uint8_t meterFlags) {
  bytes r(7, 0);
  putLe32(r.data(), std::bit_cast<std::uint32_t>(value));
  r[4] = function;
  r[5] = status;
  r[6] = meterFlags;
  return r;
}

// A header through a family's rows, as the dispatcher runs it once it has upper-cased the
// parameter: tests name the commands they are about. A header without a row fails with a text no
// handler gives.
inline result<bytes> runRow(routeRows rows, session& s, std::string_view header,
                            std::string_view parameter = {}) {
  for (const route& r : rows) {
    if (r.header == header) return r.run(s, parameter);
  }
  return fail("no row for " + std::string(header));
}

struct scriptedMeter {
  fakeClock clock;
  fakeDevice device;
  session s{device, "HM-1", "1.0", clock};

  std::uint8_t mode = modeScope;
  viewRecord scope;  // what opView shows in oscilloscope mode
  // Called before each oscilloscope view is answered: lets a test move the acquisition on.
  std::function<void(viewRecord&, int viewsSoFar)> onView;
  std::function<result<bytes>()> record = [] { return meterBytes(0.0f, 0, meterStatusReading, 0); };
  bytes settingReply{0};
  std::vector<timePoint> times;  // of every request, in order
  int views = 0;

  scriptedMeter() {
    device.respond = [this](std::uint8_t op, byteView payload) -> result<bytes> {
      times.push_back(clock.now());
      switch (op) {
        case opView:
          if (mode != modeScope) return bytes{mode, 0};
          if (onView) onView(scope, views);
          ++views;
          return scope.build();
        case opMeter: return record();
        case opSetMode:
          if (settingReply == bytes{0} && payload.size() == 1) mode = payload[0];
          return settingReply;
        default: return settingReply;
      }
    };
  }
  scriptedMeter(const scriptedMeter&) = delete;
  scriptedMeter& operator=(const scriptedMeter&) = delete;

  // A kept capture, to see whether a command drops it.
  void keepSnapshot() { s.keep(std::make_shared<capture>()); }
  // Forgets the requests so far: a test looks at what one command sent.
  void forget() {
    device.log.clear();
    times.clear();
  }
};

}  // namespace halvren
