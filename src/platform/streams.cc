#include "platform/streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/wait.h"

namespace halvren {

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

}  // namespace halvren
