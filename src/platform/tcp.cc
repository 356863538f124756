#include "platform/tcp.h"
namespace halvren {
result<tcpAddress> resolve(const std::string&) { return fail("TODO"); }
bool isLoopback(const tcpAddress&) { return false; }
std::string formatAddress(const tcpAddress&) { return {}; }
result<std::size_t> tcpConnection::read(std::span<std::uint8_t>) { return fail("TODO"); }
result<std::size_t> tcpConnection::write(byteView) { return fail("TODO"); }
void tcpConnection::shutdown() {}
result<tcpListener> tcpListener::listen(const tcpAddress&) { return fail("TODO"); }
std::string tcpListener::boundAddress() const { return {}; }
result<tcpConnection> tcpListener::accept() { return fail("TODO"); }
void tcpListener::shutdown() {}
}  // namespace halvren
