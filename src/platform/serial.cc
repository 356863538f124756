#include "platform/serial.h"
namespace halvren {
result<serialPort> serialPort::open(const std::string&) { return fail("TODO"); }
result<> serialPort::setReadTimeout(std::chrono::milliseconds) { return fail("TODO"); }
result<> serialPort::raiseDtr() { return fail("TODO"); }
result<> serialPort::flushInput() { return fail("TODO"); }
result<std::size_t> serialPort::read(std::span<std::uint8_t>) { return fail("TODO"); }
result<std::size_t> serialPort::write(byteView) { return fail("TODO"); }
result<std::vector<std::string>> listSerialPorts() { return fail("TODO"); }
}  // namespace halvren
