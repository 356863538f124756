#include "scpi/session.h"
namespace halvren {
meterPoll session::meterReply(timePoint) { return {}; }
result<bytes> session::readMeter(std::string_view) { return fail("TODO"); }
result<> session::configure(std::uint8_t) { return fail("TODO"); }
result<> session::meterHold(std::string_view) { return fail("TODO"); }
}  // namespace halvren
