#include "scpi/session.h"
namespace halvren {
result<> session::wait() { return {}; }
result<> session::captureCommand(std::string_view) { return fail("TODO"); }
}  // namespace halvren
