#include "scpi/session.h"
namespace halvren {
void session::pushError(const error&) {}
bytes session::errorQuery() { return {}; }
void session::clearErrors() {}
}  // namespace halvren
