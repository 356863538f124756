// Run, stop, single and forced acquisitions, the completion wait behind *OPC? and *WAI, and
// their rows of the routing table.
#pragma once

#include "base/io.h"
#include "scpi/route.h"
#include "scpi/session.h"

namespace halvren {

enum class captureAction {
  run,     // RUN
  stop,    // STOP
  single,  // SING, SINGLE
  force,   // TFOR, TFORCE
};
result<> captureCommand(session& s, captureAction action);

// Waits up to 5 s for a pending function change or, failing that, an armed single acquisition.
result<> wait(session& s);

// RUN, STOP, SING, SINGLE, TFOR, TFORCE. *OPC? and *WAI are system.h's, over wait.
routeRows acquisitionRoutes();

}  // namespace halvren
