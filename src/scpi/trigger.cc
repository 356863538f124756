#include "scpi/session.h"
namespace halvren {
result<bytes> session::triggerQuery(std::string_view) { return fail("TODO"); }
result<> session::setTrigger(std::string_view, std::string_view) { return fail("TODO"); }
result<> session::setTimebase(std::string_view) { return fail("TODO"); }
result<bytes> session::timebaseQuery() { return fail("TODO"); }
}  // namespace halvren
