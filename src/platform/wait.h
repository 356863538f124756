// The bounded wait that every wait of the platform layer on an fd goes through (the serial port,
// the sockets, the log stream, the signal thread): poll() with a deadline from steady_clock. And
// the errno texts of failed system calls. The one blocking call outside it is writeFully
// (streams.h), for the port listing and the start-up failure.
#pragma once

#include <poll.h>

#include <span>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace halvren {

// Waits until one of `fds` is ready or `deadline` has passed (timePoint::max(): no limit).
// Interruptions are retried with the remaining time recomputed. Returns the number of ready fds,
// 0 once the deadline has passed; revents are set as poll() sets them.
result<int> pollUntil(std::span<pollfd> fds, timePoint deadline);

// The text of an errno value, as strerror gives it; safe from any thread.
std::string errnoText(int code);
// An error "what: <errno text>".
error systemError(std::string_view what, int code);

}  // namespace halvren
