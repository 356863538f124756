#include "platform/streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errno_text.h"
#include "platform/wait.h"

namespace halvren {

namespace {

// How often a wait for room looks at the stop request.
constexpr std::chrono::milliseconds stopCheck{100};

}  // namespace

void openStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, since all below it are open. Not close-on-exec:
    // these are the standard streams. If even /dev/null cannot be opened there is nothing
    // better to do.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

result<> writeFully(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("write", errno));
    if (n == 0) return fail("short write");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void writeBestEffort(int fd, std::string_view text) { (void)writeFully(fd, text); }

result<bool> writeUnlessStopped(int fd, std::string_view text, std::stop_token stop) {
  while (!text.empty()) {
    if (stop.stop_requested()) return false;
    pollfd p{fd, POLLOUT, 0};
    auto ready = pollUntil(std::span(&p, 1), std::chrono::steady_clock::now() + stopCheck);
    if (!ready) return fail(ready.error());
    if (*ready == 0) continue;
    if (p.revents & POLLNVAL) return fail(systemError("write", EBADF));
    // POLLERR or POLLHUP: the write below fails at once and says why.
    ssize_t n = ::write(fd, text.data(), std::min(text.size(), pipePage));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(systemError("write", errno));
    if (n == 0) return fail("short write");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace halvren
