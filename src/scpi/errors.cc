#include "scpi/errors.h"

#include <string>

#include "scpi/reply.h"
#include "text/format.h"

namespace halvren {

namespace {
constexpr std::size_t queueLimit = 16;
}  // namespace

void pushError(session& s, const error& e) {
  // The text of a failure without a SCPI error is deliberately not kept: clients see only the
  // transport code for it.
  scpiError entry = e.findScpi().value_or(transportError);
  if (s.errors.size() >= queueLimit) return;
  s.errors.push_back(std::move(entry));
}

bytes errorQuery(session& s) {
  if (s.errors.empty()) return text("0,\"No error\"");
  scpiError oldest = std::move(s.errors.front());
  s.errors.erase(s.errors.begin());
  return text(std::to_string(oldest.code) + "," + quote(oldest.message));
}

void clearErrors(session& s) { s.errors.clear(); }

}  // namespace halvren
