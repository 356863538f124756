/*
 * Drives the loopback TCP layer against real kernel sockets: address texts, listening and
 * accepting, the write deadline, and the ways a connection can end. The fixture listens on a port
 * the kernel picks, and connectOne() pairs a raw client socket, handled with plain system calls,
 * with the wrapped server end under test. The raw client can therefore stop reading, half-close or
 * reset at will. Where a call has to block, it runs on a second thread, and the test waits until
 * that thread sleeps before it acts.
 */
#include "platform/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/blocked_testing.h"

namespace halvren {
namespace {

TEST(tcpResolve, addressesAndLoopback) {
  struct {
    const char* text;
    bool loopback;
    const char* formatted;  // nullptr: not checked (the family depends on the host)
  } cases[] = {
      {"127.0.0.1:5025", true, "127.0.0.1:5025"},  {"127.1.2.3:1", true, "127.1.2.3:1"},
      {"[::1]:5025", true, "[::1]:5025"},          {"[::ffff:127.0.0.1]:80", true, nullptr},
      {"localhost:5025", true, nullptr},           {"127.0.0.1:0", true, "127.0.0.1:0"},
      {"127.0.0.1:", true, "127.0.0.1:0"},         {"0.0.0.0:5025", false, "0.0.0.0:5025"},
      {"[::]:5025", false, "[::]:5025"},           {":5025", false, "0.0.0.0:5025"},
      {"128.0.0.1:5025", false, "128.0.0.1:5025"}, {"[::2]:5025", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = resolve(c.text);
    // ASSERT returns from the test, so the dereferences below never see a failed result.
    ASSERT_TRUE(address) << address.error().text();
    EXPECT_EQ(isLoopback(*address), c.loopback);
    if (c.formatted) {
      EXPECT_EQ(formatAddress(*address), c.formatted);
    }
  }
}

// The whole error text is compared, input quoted, because the colon and bracket cases differ only
// in their last words. 65536 is the first number past the 16-bit port range.
TEST(tcpResolve, malformedTextsFail) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "resolve \"127.0.0.1\": missing port in address"},
      {"", "resolve \"\": missing port in address"},
      {"::1:5025", "resolve \"::1:5025\": too many colons in address"},
      {"[::1]", "resolve \"[::1]\": missing port in address"},
      {"[::1]x:5", "resolve \"[::1]x:5\": missing port in address"},
      {"[::1]:5:6", "resolve \"[::1]:5:6\": too many colons in address"},
      {"[::1:5025", "resolve \"[::1:5025\": missing ']' in address"},
      {"a]:5", "resolve \"a]:5\": unexpected ']' in address"},
      {"127.0.0.1:x", "resolve \"127.0.0.1:x\": invalid port \"x\""},
      {"127.0.0.1:65536", "resolve \"127.0.0.1:65536\": invalid port \"65536\""},
      {"127.0.0.1:-1", "resolve \"127.0.0.1:-1\": invalid port \"-1\""},
  };
  for (const auto& c : cases) {
    auto address = resolve(c.text);
    ASSERT_FALSE(address) << c.text;
    EXPECT_EQ(address.error().text(), c.want);
  }
}

// A listener on a system-chosen loopback port and a client connected to it.
class tcpPair : public testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so the bodies may use listener_
  // without checking it.
  void SetUp() override {
    auto address = resolve("127.0.0.1:0");
    ASSERT_TRUE(address);
    auto listener = tcpListener::listen(*address);
    ASSERT_TRUE(listener) << listener.error().text();
    listener_.emplace(std::move(*listener));
  }

  int port() const {
    auto text = listener_->boundAddress();
    return std::stoi(text.substr(text.rfind(':') + 1));
  }

  // The kernel completes the handshake from the listen queue, so connect() returns before anyone
  // accepts, and one thread can dial first and accept afterwards.
  uniqueFd dial() {
    uniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port()));
    // EXPECT, because ASSERT needs a function that returns void.
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
  }

  // The server's end of a fresh connection, and the client's in `client_`.
  tcpConnection connectOne() {
    client_ = dial();
    auto accepted = listener_->accept();
    EXPECT_TRUE(accepted) << accepted.error().text();
    return std::move(*accepted);
  }

  // Optional because a tcpListener can only come from listen(); SetUp fills it.
  std::optional<tcpListener> listener_;
  uniqueFd client_;
};

void resetByClient(uniqueFd& client) {
  // Linger 0: the close resets the connection at once.
  linger reset{1, 0};
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  client.reset();
}

// Polls for up to about 5 s. The condition is tested before the clock, so it is evaluated at least
// once.
bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(tcpPair, acceptedConnectionsCarryBytesWithNoDelay) {
  auto server = connectOne();
  int on = 0;
  socklen_t length = sizeof on;
  // Read back from the kernel, so the option is checked on the accepted socket itself.
  ASSERT_EQ(::getsockopt(server.fd(), IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
  EXPECT_NE(on, 0);

  ASSERT_EQ(::send(client_.get(), "ab", 2, 0), 2);
  std::uint8_t buffer[8];
  auto n = server.read(buffer);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(bytes(buffer, buffer + *n), (bytes{'a', 'b'}));

  ASSERT_TRUE(writeAll(server, bytes{'c'}));
  char got = 0;
  EXPECT_EQ(::recv(client_.get(), &got, 1, 0), 1);
  EXPECT_EQ(got, 'c');

  // The client has read everything sent to it, so its close sends a FIN and the server sees 0
  // bytes, not an error.
  client_.reset();
  n = server.read(buffer);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0u) << "end of input";
}

// Segments the client sent that the server has not acknowledged yet.
std::uint32_t unacknowledged(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
  return info.tcpi_unacked;
}

// The acknowledgement is observed from the client's side: its count of unacknowledged segments
// must drop to 0 once the server goes back to waiting, although the server wrote nothing.
TEST_F(tcpPair, inputWithoutAReplyIsAcknowledgedBeforeTheNextRead) {
  auto server = connectOne();
  std::uint8_t buffer[16];
  // Queries answered at once put the server's side in delayed-ACK (interactive) mode.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(::send(client_.get(), "q\n", 2, 0), 2);
    ASSERT_TRUE(server.read(buffer));
    ASSERT_TRUE(writeAll(server, bytes{'r', '\n'}));
    ASSERT_EQ(::recv(client_.get(), buffer, sizeof buffer, 0), 2);
  }
  ASSERT_EQ(::send(client_.get(), "s\n", 2, 0), 2);  // a setting: no reply
  ASSERT_TRUE(server.read(buffer));
  // With nothing outstanding, the check below would hold whatever read() does, so the test skips
  // instead of passing.
  if (unacknowledged(client_.get()) == 0) GTEST_SKIP() << "this kernel acknowledged at once";

  std::atomic<pid_t> readerId = 0;
  // The client sends nothing more, so this read blocks; it needs its own thread while the client's
  // counter is inspected.
  std::jthread reader([&] {
    readerId = threadId();
    std::uint8_t more[16];
    (void)server.read(more);
  });
  ASSERT_TRUE(waitUntilBlocked(readerId));
  // Before the delayed-ACK timer: a client with Nagle on may send its next line now.
  EXPECT_EQ(unacknowledged(client_.get()), 0u);
  // Wakes the reader; otherwise the jthread's join at the end of the test would wait forever.
  server.shutdown();
}

// All 200 connections are dialled before the first accept, so the listen queue has to hold them
// all at once.
TEST_F(tcpPair, queuedBurstIsAcceptedWhole) {
  std::vector<uniqueFd> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(dial());
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(listener_->accept()) << i;
}

TEST_F(tcpPair, shutdownWakesBlockedAcceptAndRead) {
  auto server = connectOne();
  // Both start as failures with a text of their own, so a thread that never stored its result
  // cannot pass for one that was woken.
  result<tcpConnection> accepted = fail("not run");
  result<std::size_t> read = fail("not run");
  {
    // The inner scope joins both threads at its end, so their results are complete before they are
    // read below.
    std::atomic<pid_t> acceptorId = 0, readerId = 0;
    std::jthread acceptor([&] {
      acceptorId = threadId();
      accepted = listener_->accept();
    });
    std::jthread reader([&] {
      readerId = threadId();
      std::uint8_t buffer[8];
      read = server.read(buffer);
    });
    EXPECT_TRUE(waitUntilBlocked(acceptorId));
    EXPECT_TRUE(waitUntilBlocked(readerId));
    listener_->shutdown();
    server.shutdown();
    // A second shutdown must do no harm.
    server.shutdown();
  }
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().text(), "accept tcp: listener closed");
  // The two wake differently: accept() fails with a text, while read() reports a plain end of
  // input.
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, 0u);
  EXPECT_FALSE(listener_->accept()) << "stays closed";
}

TEST_F(tcpPair, writeToAPeerThatNeverReadsTimesOut) {
  auto server = connectOne();
  // The deadline is fixed by the first write that has to wait, so the 100 ms cover the whole
  // transfer and partial progress does not extend them.
  server.setWriteTimeout(milliseconds(100));
  bytes big(64 << 20);  // more than both socket buffers hold
  auto r = writeAll(server, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write tcp: i/o timeout");
}

// Dropped after the deadline, the peer is told at once with a reset, instead of a FIN that
// would wait behind everything it did not read.
TEST_F(tcpPair, finishAfterAWriteTimedOutResetsTheConnection) {
  {
    // The inner scope destroys the server's end, and with it closes the socket, before the client
    // looks; the reset goes out with that close.
    auto server = connectOne();
    server.setWriteTimeout(milliseconds(100));
    ASSERT_FALSE(writeAll(server, bytes(64 << 20)));
    server.finish(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  ssize_t n = 0;
  int code = 0;
  do {
    // MSG_DONTWAIT keeps a missing reset from hanging the test: recv() would then fail with EAGAIN
    // and the code check below would report it.
    n = ::recv(client_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Saved at once, before another call can overwrite errno.
    code = errno;
  } while (n > 0);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(code, ECONNRESET) << std::strerror(code);
}

TEST_F(tcpPair, writeToAClosedPeerFailsWithoutSigpipe) {
  auto server = connectOne();
  resetByClient(client_);
  // SIGPIPE keeps its default action here: a raised one would end the test binary.
  result<> r;
  // The reset may arrive after a write was already accepted, so writing goes on until one fails,
  // with pauses that add up to about 1 s at most.
  for (int i = 0; i < 100 && r; ++i) {
    r = writeAll(server, bytes(1024, 'x'));
    if (r) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_FALSE(r);
  // Either text is right: a reset still pending on the socket gives the first, a write after that
  // error was consumed gives the second.
  EXPECT_TRUE(r.error().text() == "write tcp: Connection reset by peer" ||
              r.error().text() == "write tcp: Broken pipe")
      << r.error().text();
}

TEST_F(tcpPair, aResetPeerIsGoneWhileItsInputIsStillReadable) {
  auto server = connectOne();
  EXPECT_TRUE(server.peerAlive());
  ASSERT_EQ(::send(client_.get(), "*WAI\n", 5, 0), 5);
  resetByClient(client_);
  // The reset may not have been processed yet when the client's close returns, hence the wait.
  ASSERT_TRUE(waitFor([&] { return !server.peerAlive(); }));
  // The lambda above already took the first failure. Reading SO_ERROR clears it, so this second
  // answer has to come from the stored reason.
  auto gone = server.peerAlive();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "read tcp: Connection reset by peer") << "asked twice";
}

TEST_F(tcpPair, aPeerThatOnlyEndedItsSendingSideIsNotGone) {
  auto server = connectOne();
  ASSERT_EQ(::send(client_.get(), "*IDN?\n", 6, 0), 6);
  // Sends a FIN but leaves the client's receiving side open, so a reply can still reach it.
  ASSERT_EQ(::shutdown(client_.get(), SHUT_WR), 0);
  std::uint8_t buffer[16];
  std::size_t got = 0;
  // TCP may deliver the 6 bytes in pieces. Each read goes behind the previous one, and the loop
  // ends at the 0 that marks end of input.
  while (auto n = server.read(std::span(buffer).subspan(got))) {
    if (*n == 0) break;
    got += *n;
  }
  EXPECT_EQ(got, 6u);
  EXPECT_TRUE(server.peerAlive()) << "end of input is not a reset";
  ASSERT_TRUE(writeAll(server, bytes{'1', '\n'}));
}

TEST_F(tcpPair, finishDeliversRepliesDespiteUnreadInput) {
  auto server = connectOne();
  std::string got;
  bool reset = false;
  timeval bound{5, 0};
  // Bounds each recv() to 5 s, so a lost end of input shows up as a failure in `reset` instead of
  // a hang.
  ASSERT_EQ(::setsockopt(client_.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  // The client sends more than the server reads, then reads to the end and closes.
  std::jthread client([&] {
    const bytes unread(100000, 'X');
    ::send(client_.get(), unread.data(), unread.size(), MSG_NOSIGNAL);
    char buffer[64];
    ssize_t n;
    while ((n = ::recv(client_.get(), buffer, sizeof buffer, 0)) > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
    reset = n < 0;
    // The client's close gives finish() its end of input, so it can return well before its
    // deadline.
    client_.reset();
  });
  ASSERT_TRUE(writeAll(server, bytes{'5', '0', '\n'}));
  server.finish(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // The client thread writes `got` and `reset`; they may be read only after the join.
  client.join();
  EXPECT_EQ(got, "50\n");
  EXPECT_FALSE(reset);
}

TEST_F(tcpPair, finishGivesUpAtItsDeadline) {
  auto server = connectOne();
  // The peer neither sends nor closes: only the deadline ends the discarding.
  const auto started = std::chrono::steady_clock::now();
  server.finish(started + milliseconds(50));
  // Only the lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(50));
}

// Port 0 asks the kernel for a free port; the bound address must show the real one, in the same
// family as requested.
TEST(tcpListen, boundAddressKeepsTheFamily) {
  struct {
    const char* listen;
    const char* prefix;
  } cases[] = {{"127.0.0.1:0", "127.0.0.1:"}, {"[::1]:0", "[::1]:"}};
  for (const auto& c : cases) {
    auto address = resolve(c.listen);
    ASSERT_TRUE(address);
    auto listener = tcpListener::listen(*address);
    // Only the IPv6 case may be passed over; a failed IPv4 listener still fails the test.
    if (!listener && std::string(c.listen).starts_with("[")) continue;  // no IPv6 here
    ASSERT_TRUE(listener) << listener.error().text();
    auto text = listener->boundAddress();
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    EXPECT_NE(text, std::string(c.prefix) + "0");
  }
}

TEST(tcpListen, busyAddressFailsWithItsText) {
  auto address = resolve("127.0.0.1:0");
  ASSERT_TRUE(address);
  auto first = tcpListener::listen(*address);
  ASSERT_TRUE(first);
  // Resolves the address with the port actually given to `first`. SO_REUSEADDR does not let a
  // second socket bind while that one is listening.
  auto again = resolve(first->boundAddress());
  ASSERT_TRUE(again);
  auto second = tcpListener::listen(*again);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "listen tcp " + first->boundAddress() + ": bind: Address already in use");
}

}  // namespace
}  // namespace halvren
