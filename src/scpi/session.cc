#include "scpi/session.h"

namespace halvren {

session::session(requester& d, std::string m, std::string f, timeSource& c)
    : device(&d), model(std::move(m)), firmware(std::move(f)), clock(&c) {}

void session::modeChanged() {
  dropCapture();
  acquisition = {};
  meter.pendingFunction = -1;
}

}  // namespace halvren
