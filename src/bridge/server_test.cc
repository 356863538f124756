#include "bridge/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <thread>

#include "link/fake_device_testing.h"
#include "platform/fd.h"

namespace halvren {
namespace {

// A blocking client socket whose receives give up after 10 s, so a fault hangs no test.
uniqueFd dial(const tcpAddress& to) {
  uniqueFd fd(::socket(to.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) {
    return {};
  }
  return fd;
}

// Sends one line and returns what comes back up to its LF; "" when the server closed instead.
std::string ask(const uniqueFd& fd, const std::string& line) {
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) < 0) return "";
  std::string reply;
  char c;
  while (::recv(fd.get(), &c, 1, 0) == 1) {
    reply.push_back(c);
    if (c == '\n') break;
  }
  return reply;
}

struct server : ::testing::Test {
  fakeDevice meter;
  std::stop_source stop;
  std::optional<tcpListener> listener;
  tcpAddress address;
  std::optional<result<>> served;
  std::jthread loop;

  void SetUp() override {
    auto any = resolve("127.0.0.1:0");
    ASSERT_TRUE(any) << any.error().text();
    auto bound = tcpListener::listen(*any);
    ASSERT_TRUE(bound) << bound.error().text();
    listener.emplace(std::move(*bound));
    auto at = resolve(listener->boundAddress());
    ASSERT_TRUE(at) << at.error().text();
    address = *at;
    loop = std::jthread([this] { served = serve(stop, *listener, meter, "M1", "V1.0", false); });
  }
  // Also on a failed assertion, so the accept loop never outlives the test.
  ~server() override { stop.request_stop(); }

  void finish() {
    stop.request_stop();
    loop.join();
  }
};

TEST_F(server, admitsOneClientAndClosesTheRestWithoutAByte) {
  uniqueFd first = dial(address);
  ASSERT_EQ(ask(first, "NOSUCH?\n"), "NAN\n");
  uniqueFd second = dial(address);
  char c;
  EXPECT_LE(::recv(second.get(), &c, 1, 0), 0);
  EXPECT_EQ(ask(first, "NOSUCH?\n"), "NAN\n");

  finish();
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(*served);
  EXPECT_LE(::recv(first.get(), &c, 1, 0), 0);  // the live session was ended too
}

TEST_F(server, admitsTheNextClientOnceTheFirstHasLeft) {
  {
    uniqueFd first = dial(address);
    ASSERT_EQ(ask(first, "NOSUCH?\n"), "NAN\n");
  }
  // The old connection thread frees the slot only after it closed its side; until then a new
  // client is turned away.
  std::string reply;
  for (int attempt = 0; attempt < 500 && reply.empty(); ++attempt) {
    uniqueFd next = dial(address);
    reply = ask(next, "NOSUCH?\n");
    if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(reply, "NAN\n");
  finish();
  EXPECT_TRUE(*served);
}

}  // namespace
}  // namespace halvren
