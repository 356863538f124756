// The SCPI error queue: oldest first, at most 16 entries, full means new errors are dropped.
#include <string>

#include "scpi/reply.h"
#include "scpi/session.h"
#include "text/format.h"

namespace halvren {

namespace {
constexpr std::size_t queueLimit = 16;
}  // namespace

void session::pushError(const error& e) {
  // The text of a failure without a SCPI error is deliberately not kept: clients see only the
  // transport code for it.
  scpiError entry = e.findScpi().value_or(transportError);
  if (errors.size() >= queueLimit) return;
  errors.push_back(std::move(entry));
}

bytes session::errorQuery() {
  if (errors.empty()) return text("0,\"No error\"");
  scpiError oldest = std::move(errors.front());
  errors.erase(errors.begin());
  return text(std::to_string(oldest.code) + "," + quote(oldest.message));
}

void session::clearErrors() { errors.clear(); }

}  // namespace halvren
