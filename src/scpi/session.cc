#include "scpi/session.h"

namespace halvren {

session::session(requester& d, std::string m, std::string f, timeSource& c)
    : device(&d), model(std::move(m)), firmware(std::move(f)), clock(&c) {}

session newSession(requester& d, std::string m, std::string f, timeSource& c) {
  return session(d, std::move(m), std::move(f), c);
}

}  // namespace halvren
