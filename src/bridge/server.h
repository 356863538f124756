// The TCP server: accepts on the calling thread, admits one client at a time, runs its session on
// a connection thread. Returns no error once `stop` was requested, else the accept error. Joins
// the connection thread before returning, so the caller may release the port afterwards.
#pragma once

#include <stop_token>
#include <string>

#include "debug/link.h"
#include "platform/tcp.h"

namespace halvren {

result<> serve(std::stop_source& stop, tcpListener& listener, requester& device,
               const std::string& model, const std::string& firmware, bool verbose);

}  // namespace halvren
