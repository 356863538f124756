// The one poll of the platform layer: every wait for an fd to become ready goes through it (the
// serial port, socket writes, the log stream, the signal thread, the start-up lines), with a
// deadline from steady_clock or none. Calls that block in the kernel instead say so where they
// are declared: tcp.h's accept() and read(), which shutdown() wakes, and streams.h's writeFully().
#pragma once

#include <poll.h>

#include <span>

#include "base/clock.h"
#include "base/error.h"

namespace halvren {

// Waits until one of `fds` is ready or `deadline` has passed (timePoint::max(): no limit).
// Interruptions are retried with the remaining time recomputed. Returns the number of ready fds,
// 0 once the deadline has passed; revents are set as poll() sets them.
result<int> pollUntil(std::span<pollfd> fds, timePoint deadline);

}  // namespace halvren
