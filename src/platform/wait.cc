#include "platform/wait.h"

#include <cerrno>
#include <climits>

#include "platform/errno_text.h"

namespace halvren {

result<int> pollUntil(std::span<pollfd> fds, timePoint deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline != timePoint::max()) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) {
        timeoutMs = 0;
      } else {
        // Rounded up, so that a timed-out poll() has always reached the deadline.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
      }
    }
    int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeoutMs);
    if (n > 0) return n;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("poll", errno));
    }
    if (timeoutMs == 0 || std::chrono::steady_clock::now() >= deadline) return 0;
    // Woke before the deadline (a coarse timer): wait for the rest.
  }
}

}  // namespace halvren
