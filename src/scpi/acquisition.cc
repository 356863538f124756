// Run, stop, single and forced acquisitions, and the completion wait behind *OPC? and *WAI.
#include "debug/ops.h"
#include "scpi/session.h"

namespace halvren {
namespace {

constexpr auto waitDeadline = std::chrono::seconds(5);
constexpr auto viewPace = std::chrono::milliseconds(50);
constexpr std::uint8_t sweepAuto = 0;
constexpr std::uint8_t sweepSingle = 2;
constexpr std::uint8_t singleComplete = 5;

}  // namespace

result<> session::captureCommand(std::string_view header) {
  const bool run = header == "RUN";
  const bool stopping = header == "STOP";
  const bool single = header == "SING" || header == "SINGLE";
  const bool force = header == "TFOR" || header == "TFORCE";
  if (!run && !stopping && !single && !force) return fail(undefinedHeader);

  auto v = scopeView();
  if (!v) return fail(v.error());
  // Whatever follows changes what the meter acquires; the kept capture is stale even if a
  // setting below is refused.
  snapshot.reset();

  if (run) {
    if (v->sweep() == sweepSingle) {
      triggerBlock block = v->trigger();
      block[0] = sweepAuto;
      if (auto r = set(opSetTrigger, block); !r) return r;
    }
    singleArmed = false;
    const std::uint8_t release[1] = {0};
    return set(opHold, release);
  }
  if (stopping) {
    singleArmed = false;
    const std::uint8_t hold[1] = {1};
    return set(opHold, hold);
  }
  if (single) {
    if (v->sweep() != sweepSingle) {
      triggerBlock block = v->trigger();
      block[0] = sweepSingle;
      if (auto r = set(opSetTrigger, block); !r) return r;
    }
    const std::uint8_t arm[1] = {0};
    if (auto r = set(opTriggerAction, arm); !r) return r;
    singleArmed = true;
    return {};
  }
  const std::uint8_t forceTrigger[1] = {1};
  return set(opTriggerAction, forceTrigger);
}

result<> session::wait() {
  // A pending function change is all we wait for; an armed acquisition is left for the next wait.
  if (pendingFunction >= 0) {
    auto poll = meterReply(clock->now() + waitDeadline);
    if (poll.failure) return fail(*poll.failure);
    return {};
  }
  if (!singleArmed) return {};

  const timePoint deadline = clock->now() + waitDeadline;
  for (;;) {
    if (clock->now() >= deadline || clock->cancelled()) return fail(dataUnavailable);
    auto v = scopeView();
    if (!v) return fail(v.error());
    if (v->state() == singleComplete) {
      singleArmed = false;
      return {};
    }
    clock->sleep(viewPace);
  }
}

}  // namespace halvren
