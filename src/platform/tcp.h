// TCP on loopback: resolving, listening, accepting, and connections with a write deadline.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/io.h"
#include "platform/fd.h"

namespace halvren {

struct tcpAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// "host:port", "[v6]:port"; a host name is looked up (the first address is taken).
result<tcpAddress> resolve(const std::string& hostPort);
// 127.0.0.0/8 or ::1 (also ::ffff:127.x.y.z). The unspecified address is not loopback.
bool isLoopback(const tcpAddress& address);
// host:port, with an IPv6 host in square brackets.
std::string formatAddress(const tcpAddress& address);

// A connected socket. read/write may run on one thread while shutdown() runs on another.
class tcpConnection final : public connection {
 public:
  explicit tcpConnection(uniqueFd fd) : fd_(std::move(fd)) {}
  // Before waiting for more input, acknowledges at once input that got no reply, so that a
  // client with Nagle on sends its next line without waiting for our delayed ACK.
  result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // MSG_NOSIGNAL; waits for room until the write timeout runs out, then fails.
  result<std::size_t> write(byteView data) override;
  void setWriteTimeout(std::chrono::nanoseconds limit) override {
    limit_ = limit;
    deadline_.reset();
  }
  // POLLERR or POLLHUP: reset, or hung up. SO_ERROR gives the text. Once gone, always gone.
  result<> peerAlive() override;
  // Ends the connection so that the peer gets every byte written: shuts the sending side down,
  // then discards input until the peer's end of input, a read failure or `deadline`. Closing
  // with input unread would send RST, which makes the peer drop replies not yet read.
  // After a write that ran out of time it resets the connection instead (SO_LINGER 0, so the
  // close sends RST): a FIN queued behind megabytes the peer does not read would hold them, and
  // the socket in FIN-WAIT-1, for minutes, and the peer would never learn it was dropped.
  void finish(timePoint deadline);
  // Wakes a blocked read or write; the fd is closed by the destructor, after they returned.
  void shutdown();
  int fd() const { return fd_.get(); }

 private:
  uniqueFd fd_;
  std::chrono::nanoseconds limit_ = std::chrono::nanoseconds::max();
  std::optional<timePoint> deadline_;  // set by the first write since setWriteTimeout that waits
  std::string gone_;                   // why the peer is gone; empty while it is not
  bool unanswered_ = false;            // input was read and nothing was written since
  bool stalled_ = false;               // a write ran out of time
};

class tcpListener {
 public:
  // SO_REUSEADDR, close-on-exec.
  static result<tcpListener> listen(const tcpAddress& address);
  std::string boundAddress() const;
  // TCP_NODELAY is set on every accepted connection. Fails once shutdown() was called.
  result<tcpConnection> accept();
  // Wakes a blocked accept() from another thread; the fd is closed by the destructor.
  void shutdown();

 private:
  explicit tcpListener(uniqueFd fd) : fd_(std::move(fd)) {}
  uniqueFd fd_;
};

}  // namespace halvren
