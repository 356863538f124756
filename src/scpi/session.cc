#include "scpi/session.h"
namespace halvren {
session::session(requester& d, std::string m, std::string f, timeSource& c)
    : device(&d), model(std::move(m)), firmware(std::move(f)), clock(&c) {}
session newSession(requester& d, std::string m, std::string f, timeSource& c) {
  return session(d, std::move(m), std::move(f), c);
}
void session::pushError(const error&) {}
bytes session::errorQuery() { return {}; }
void session::clearErrors() {}
result<bytes> session::command(std::string_view, std::string_view) { return fail(undefinedHeader); }
result<> session::set(std::uint8_t, byteView) { return fail("TODO"); }
result<view> session::getView() { return fail("TODO"); }
result<view> session::scopeView() { return fail("TODO"); }
result<> session::selectMode(std::uint8_t) { return fail("TODO"); }
meterPoll session::meterReply(timePoint) { return {}; }
result<bytes> session::readMeter(std::string_view) { return fail("TODO"); }
result<> session::configure(std::uint8_t) { return fail("TODO"); }
result<> session::meterHold(std::string_view) { return fail("TODO"); }
result<> session::wait() { return fail("TODO"); }
result<> session::captureCommand(std::string_view) { return fail("TODO"); }
result<bytes> session::triggerQuery(std::string_view) { return fail("TODO"); }
result<> session::setTrigger(std::string_view, std::string_view) { return fail("TODO"); }
result<> session::setTimebase(std::string_view) { return fail("TODO"); }
result<bytes> session::timebaseQuery() { return fail("TODO"); }
}  // namespace halvren
