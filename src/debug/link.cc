#include "debug/link.h"
namespace halvren {
result<std::size_t> retryReader::read(std::span<std::uint8_t>) { return fail("TODO"); }
result<std::uint8_t> bufferedReader::readByte() { return fail("TODO"); }
result<> bufferedReader::readExact(std::span<std::uint8_t>) { return fail("TODO"); }
result<> bufferedReader::fill() { return fail("TODO"); }
result<bytes> debugLink::request(std::uint8_t, byteView) { return fail("TODO"); }
result<bytes> debugLink::exchange(std::uint8_t, byteView) { return fail("TODO"); }
}  // namespace halvren
