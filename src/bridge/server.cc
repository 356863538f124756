#include "bridge/server.h"
namespace halvren {
result<> serve(std::stop_source&, tcpListener&, requester&, const std::string&, const std::string&, bool) { return {}; }
}  // namespace halvren
