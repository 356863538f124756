#include "platform/tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>

#include "platform/errno_text.h"
#include "platform/wait.h"

namespace halvren {

namespace {

struct hostPort {
  std::string host;
  std::string port;
};

// Splits as Go's net.SplitHostPort does: "[v6]:port", "host:port", ":port"; the host may be
// empty, the port text may be empty (port 0). On failure the reason.
std::expected<hostPort, std::string> splitHostPort(const std::string& text) {
  constexpr const char* missingPort = "missing port in address";
  constexpr const char* tooManyColons = "too many colons in address";
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected(missingPort);
  std::size_t hostFrom = 0, hostEnd = colon, restFrom = 0;
  if (text[0] == '[') {
    auto end = text.find(']');
    if (end == std::string::npos) return std::unexpected("missing ']' in address");
    if (end + 1 != colon) {
      if (end + 1 < text.size() && text[end + 1] == ':') return std::unexpected(tooManyColons);
      return std::unexpected(missingPort);
    }
    hostFrom = 1;
    hostEnd = end;
    restFrom = end + 1;
  } else if (text.find(':') != colon) {
    return std::unexpected(tooManyColons);
  }
  if (text.find('[', hostFrom) != std::string::npos) {
    return std::unexpected("unexpected '[' in address");
  }
  if (text.find(']', restFrom) != std::string::npos) {
    return std::unexpected("unexpected ']' in address");
  }
  return hostPort{text.substr(hostFrom, hostEnd - hostFrom), text.substr(colon + 1)};
}

// Decimal 0..65535; an empty text is port 0.
std::optional<std::uint16_t> parsePort(const std::string& text) {
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

void setPort(tcpAddress& address, std::uint16_t port) {
  if (address.storage.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
  } else if (address.storage.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
  }
}

const sockaddr* asSockaddr(const tcpAddress& address) {
  return reinterpret_cast<const sockaddr*>(&address.storage);
}

}  // namespace

result<tcpAddress> resolve(const std::string& text) {
  auto failure = [&](const std::string& reason) {
    return fail("resolve \"" + text + "\": " + reason);
  };
  auto split = splitHostPort(text);
  if (!split) return failure(split.error());
  auto port = parsePort(split->port);
  if (!port) return failure("invalid port \"" + split->port + "\"");

  tcpAddress address;
  if (split->host.empty()) {
    // No host: the unspecified address, which listens everywhere.
    auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    address.length = sizeof(sockaddr_in);
    setPort(address, *port);
    return address;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(split->host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return failure(rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);
  if (!found || found->ai_addrlen > sizeof address.storage) return failure("no address");
  std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
  address.length = found->ai_addrlen;
  setPort(address, *port);
  return address;
}

bool isLoopback(const tcpAddress& address) {
  if (address.storage.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.storage.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

std::string formatAddress(const tcpAddress& address) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (::getnameinfo(asSockaddr(address), address.length, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  if (address.storage.ss_family == AF_INET6) return "[" + std::string(host) + "]:" + port;
  return std::string(host) + ":" + port;
}

result<std::size_t> tcpConnection::read(std::span<std::uint8_t> buffer) {
  if (unanswered_) {
    // Input that got no reply (a setting) has its ACK held back for the delayed-ACK timer, and
    // a client that leaves Nagle on holds its next line until that ACK comes: 40 ms a setting.
    // Setting TCP_QUICKACK sends the pending ACK now. Linux clears it again by itself, so it is
    // set each time, and only here: a reply carries the ACK, so queries cost nothing.
    int on = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    unanswered_ = false;
  }
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n > 0) unanswered_ = true;
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(systemError("read tcp", errno));
  }
}

result<std::size_t> tcpConnection::write(byteView data) {
  if (data.empty()) return 0;
  auto timedOut = [this] {
    stalled_ = true;
    return fail("write tcp: i/o timeout");
  };
  for (;;) {
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) unanswered_ = false;
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(systemError("write tcp", errno));
    // The clock is read only once there is no room: a write that fits never looks at it.
    const timePoint now = std::chrono::steady_clock::now();
    if (!deadline_) {
      deadline_ = limit_ >= timePoint::max() - now ? timePoint::max() : now + limit_;
    } else if (now >= *deadline_) {
      return timedOut();
    }
    pollfd fds[1] = {{fd_.get(), POLLOUT, 0}};
    auto ready = pollUntil(fds, *deadline_);
    if (!ready) return fail(ready.error());
    if (*ready == 0) return timedOut();
  }
}

result<> tcpConnection::peerAlive() {
  if (!gone_.empty()) return fail(gone_);
  pollfd fd{fd_.get(), 0, 0};
  int ready = 0;
  do {
    ready = ::poll(&fd, 1, 0);  // at once: no deadline, so no clock
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || (fd.revents & (POLLERR | POLLHUP)) == 0) return {};
  int code = 0;
  socklen_t length = sizeof code;
  // Reading SO_ERROR clears it: the answer is kept for every later question.
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &code, &length) != 0) code = errno;
  gone_ = code == 0 ? "read tcp: connection hung up" : systemError("read tcp", code).text();
  return fail(gone_);
}

void tcpConnection::finish(timePoint deadline) {
  if (stalled_) {
    const linger reset{1, 0};
    // A failure leaves the orderly close of the destructor.
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return;
  }
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return;  // ENOTCONN: already gone
  std::uint8_t scratch[4096];
  for (;;) {
    pollfd fds[1] = {{fd_.get(), POLLIN, 0}};
    auto ready = pollUntil(fds, deadline);
    if (!ready || *ready == 0) return;
    ssize_t n = ::recv(fd_.get(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
  }
}

// ENOTCONN after the peer has gone is harmless: there is nothing left to wake.
void tcpConnection::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

result<tcpListener> tcpListener::listen(const tcpAddress& address) {
  std::string what = "listen tcp " + formatAddress(address);
  uniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return fail(systemError(what + ": socket", errno));
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail(systemError(what + ": setsockopt", errno));
  }
  if (::bind(fd.get(), asSockaddr(address), address.length) != 0) {
    return fail(systemError(what + ": bind", errno));
  }
  // Bursts of clients must queue rather than be refused; the kernel caps this at somaxconn.
  if (::listen(fd.get(), 4096) != 0) return fail(systemError(what + ": listen", errno));
  return tcpListener(std::move(fd));
}

std::string tcpListener::boundAddress() const {
  tcpAddress address;
  address.length = sizeof address.storage;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address.storage), &address.length) !=
      0) {
    return {};
  }
  return formatAddress(address);
}

result<tcpConnection> tcpListener::accept() {
  for (;;) {
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      uniqueFd owned(fd);
      int on = 1;
      // Without it a reply written in two pieces can wait out the client's delayed ACK. A
      // failure only costs latency.
      ::setsockopt(owned.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return tcpConnection(std::move(owned));
    }
    // ECONNABORTED: a client that reset its connection while it was queued; not a failure of
    // the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Linux reports EINVAL on a listener that was shut down.
    if (errno == EINVAL) return fail("accept tcp: listener closed");
    return fail(systemError("accept tcp", errno));
  }
}

void tcpListener::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

}  // namespace halvren
