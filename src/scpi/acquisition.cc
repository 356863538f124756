/*
 * Turns the capture commands into meter settings and waits for a single acquisition to complete. A
 * command reads the view first, drops the kept capture, then sends only the settings that the
 * current sweep calls for. The singleArmed flag joins both halves: a single command sets it, run
 * and stop clear it, and wait() polls the view only while it is set and no function change is
 * pending.
 */
#include "scpi/acquisition.h"

#include <utility>

#include "link/ops.h"
#include "link/view.h"
#include "scpi/meter.h"
#include "scpi/meter_access.h"
#include "scpi/reply.h"

namespace halvren {
namespace {

constexpr auto waitDeadline = std::chrono::seconds(5);
constexpr auto viewPace = std::chrono::milliseconds(50);

// The action is a template argument, so each row names a ready function; parameter text is
// ignored.
template <captureAction action>
result<bytes> actionRow(session& s, std::string_view) {
  return noReply(captureCommand(s, action));
}

constexpr route rows[] = {
    {"RUN", actionRow<captureAction::run>},     {"STOP", actionRow<captureAction::stop>},
    {"SING", actionRow<captureAction::single>}, {"SINGLE", actionRow<captureAction::single>},
    {"TFOR", actionRow<captureAction::force>},  {"TFORCE", actionRow<captureAction::force>},
};

}  // namespace

result<> captureCommand(session& s, captureAction action) {
  auto v = scopeView(s);
  if (!v) return fail(v.error());
  // Whatever follows changes what the meter acquires; the kept capture is stale even if a
  // setting below is refused.
  s.dropCapture();

  switch (action) {
    case captureAction::run: {
      // Only a single sweep is replaced; another sweep setting survives RUN.
      if (v->sweep() == sweepSingle) {
        triggerBlock block = v->trigger();
        block[triggerAt::sweep] = sweepAuto;
        if (auto r = set(s, opSetTrigger, block); !r) return fail(r.error());
      }
      // Cleared before the request, so a refused release still disarms.
      s.acquisition.singleArmed = false;
      const std::uint8_t release[1] = {holdRelease};
      return set(s, opHold, release);
    }
    case captureAction::stop: {
      s.acquisition.singleArmed = false;
      const std::uint8_t hold[1] = {holdOn};
      return set(s, opHold, hold);
    }
    case captureAction::single: {
      if (v->sweep() != sweepSingle) {
        triggerBlock block = v->trigger();
        block[triggerAt::sweep] = sweepSingle;
        if (auto r = set(s, opSetTrigger, block); !r) return fail(r.error());
      }
      const std::uint8_t arm[1] = {triggerArm};
      if (auto r = set(s, opTriggerAction, arm); !r) return fail(r.error());
      // Set only after the meter accepted the arming; otherwise wait() would poll for an
      // acquisition that never began.
      s.acquisition.singleArmed = true;
      return {};
    }
    case captureAction::force: {
      // Leaves singleArmed alone, so an acquisition armed earlier can still be waited for.
      const std::uint8_t forceTrigger[1] = {triggerForce};
      return set(s, opTriggerAction, forceTrigger);
    }
  }
  std::unreachable();
}

result<> wait(session& s) {
  // A pending function change is all we wait for; an armed acquisition is left for the next wait.
  if (s.meter.pendingFunction >= 0) {
    auto poll = meterReply(s, s.clock->now() + waitDeadline);
    if (poll.failure) return fail(*poll.failure);
    return {};
  }
  if (!s.acquisition.singleArmed) return {};

  const timePoint deadline = s.clock->now() + waitDeadline;
  for (;;) {
    // Giving up keeps singleArmed set, so the next wait resumes with a new deadline.
    if (s.clock->now() >= deadline || s.clock->cancelled()) return fail(dataUnavailable);
    auto v = scopeView(s);
    if (!v) return fail(v.error());
    if (v->state() == stateSingleComplete) {
      s.acquisition.singleArmed = false;
      return {};
    }
    s.clock->sleep(viewPace);
  }
}

routeRows acquisitionRoutes() { return rows; }

}  // namespace halvren
