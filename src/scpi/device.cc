#include "scpi/session.h"
namespace halvren {
result<> session::set(std::uint8_t, byteView) { return fail("TODO"); }
result<view> session::getView() { return fail("TODO"); }
result<view> session::scopeView() { return fail("TODO"); }
result<> session::selectMode(std::uint8_t) { return fail("TODO"); }
}  // namespace halvren
