/*
 * Sets up a client's state and clears what a mode change makes stale.
 */
#include "scpi/session.h"

#include "scpi/reply.h"

namespace halvren {

// identity reads the members because m and f are already moved from; model and firmware must stay
// declared before it.
session::session(requester& d, std::string m, std::string f, timeSource& c)
    : device(&d),
      model(std::move(m)),
      firmware(std::move(f)),
      identity(text({"Halvren,", model, ",,", firmware})),
      clock(&c) {}

void session::modeChanged() {
  dropCapture();
  acquisition = {};
  meter.pendingFunction = -1;
}

}  // namespace halvren
