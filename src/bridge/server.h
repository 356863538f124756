// The TCP server: accepts on the calling thread, admits up to `clients` connections at once (one
// by default; the next is closed without a byte), runs each session on a connection thread of
// its own. With more than one client the sessions share the meter through sharedMeter, one
// command at a time. Returns no error once `stop` was requested, else the accept error. Joins the
// connection threads before returning, so the caller may release the port afterwards.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>

#include "link/link.h"
#include "platform/tcp.h"

namespace halvren {

inline constexpr std::size_t maxClients = 16;

result<> serve(std::stop_source& stop, tcpListener& listener, requester& device,
               const std::string& model, const std::string& firmware, bool verbose,
               std::size_t clients = 1);

}  // namespace halvren
