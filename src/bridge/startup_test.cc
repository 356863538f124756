/*
 * Tests the start-up steps one at a time: identity parsing on literal replies, identify against a
 * fake device with prepared replies, the refusals of run, and preparePort on a pseudo-terminal.
 * run is called only with options that make it fail before a meter is needed, so no test here gets
 * as far as serving. Failures are compared by their whole text, since that is what the user reads.
 */
#include "bridge/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "link/fake_device_testing.h"
#include "link/ops.h"

namespace halvren {
namespace {

TEST(startup, identityNeedsThreeWordsAndTheProductWord) {
  // One message for every rejection, whether the count of words or the first word is wrong.
  const char* notHalvren = "port did not identify as a Halvren Debug device";
  struct {
    const char* reply;
    const char* model;  // nullptr: rejected
    const char* firmware;
  } cases[] = {
      {"Halvren M1 V1.0", "M1", "V1.0"},
      {"  Halvren\tM1 \n\n V1.0\r\n", "M1", "V1.0"},
      {"\u00a0Halvren\u2003M1\u3000V1.0\u0085", "M1", "V1.0"},  // Unicode white space
      {"Halvren M1", nullptr, nullptr},
      {"Halvren M1 V1.0 extra", nullptr, nullptr},
      {"halvren M1 V1.0", nullptr, nullptr},
      {"HALVREN M1 V1.0", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"Halvren\xc2M1 V1.0", nullptr, nullptr},  // a broken sequence is no separator
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto got = parseIdentity(c.reply);
    EXPECT_EQ(got.has_value(), c.model != nullptr);
    if (!got) {
      // The guard matters when a reply that should be rejected is accepted: the check above has
      // then failed already, and the null model must not be compared as a string.
      EXPECT_EQ(got.error().text(), notHalvren);
    } else if (c.model != nullptr) {
      EXPECT_EQ(got->model, c.model);
      EXPECT_EQ(got->firmware, c.firmware);
    }
  }
}

TEST(startup, identifySendsOneRequestAndNamesThePortOnFailure) {
  fakeDevice meter;
  meter.replies.push_back(fail("Serial Debug reply timed out"));
  auto r = identify(meter, "/dev/ttyACM0");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().text(),
      "identify /dev/ttyACM0: Serial Debug reply timed out (enable Serial Debug on the meter)");
  // Compared before the second call, so it shows that a failed request is not repeated.
  EXPECT_EQ(meter.log, (std::vector<fakeDevice::sent>{{opIdentify, {}}}));

  std::string reply = "Halvren M1 V1.0";
  meter.replies.push_back(bytes(reply.begin(), reply.end()));
  auto ok = identify(meter, "/dev/ttyACM0");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->model, "M1");
}

// Leaves verbose and clients at their defaults.
bridgeOptions opts(std::string port, std::string listen, bool list = false,
                   std::vector<std::string> rest = {}) {
  bridgeOptions o;
  o.port = std::move(port);
  o.listen = std::move(listen);
  o.list = list;
  o.rest = std::move(rest);
  return o;
}

// The order of the checks shows in the messages. Left-over arguments are refused even with -list,
// before any listing. The cases with a bad address name a port that does not exist, so opening it
// first would give the open error instead.
TEST(startup, checksBeforeTouchingThePort) {
  struct {
    const char* name;
    bridgeOptions given;
    const char* want;
  } cases[] = {
      {"left-over argument", opts("/dev/null", "127.0.0.1:0", false, {"x"}),
       "unexpected argument (use -help)"},
      {"left-over argument with -list", opts("", "127.0.0.1:0", true, {"x"}),
       "unexpected argument (use -help)"},
      {"no port", opts("", "127.0.0.1:5025"),
       "specify -port PORT (use -list to see available ports)"},
      {"any address", opts("/nonexistent/tty", "0.0.0.0:5025"),
       "-listen must use a loopback address"},
      {"empty host", opts("/nonexistent/tty", ":5025"), "-listen must use a loopback address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.given);
    EXPECT_EQ(r ? "no failure" : r.error().text(), c.want);
  }
}

// The address passes the loopback check, so run gets as far as opening the port, which comes
// before the listener is made.
TEST(startup, portThatCannotBeOpenedFails) {
  auto r = run(opts("/nonexistent/tty", "127.0.0.1:0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open /nonexistent/tty: No such file or directory");
}

TEST(startup, preparedPortHasTheReadTimeoutAndNoStaleInput) {
  // The master side plays the meter; the port under test is opened on the other side by its name.
  uniqueFd meter(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!meter || ::grantpt(meter.get()) != 0 || ::unlockpt(meter.get()) != 0) {
    GTEST_SKIP() << "no pseudo-terminal";
  }
  char name[128];
  ASSERT_EQ(::ptsname_r(meter.get(), name, sizeof name), 0);
  auto port = serialPort::open(name);
  ASSERT_TRUE(port) << port.error().text();
  // A reply of an exchange before ours, still waiting on the line.
  const std::string stale(
      "HV\x81\x01\x03\x00"
      "abc",
      9);
  // The length 9 is given explicitly because the frame holds a zero byte, where a plain C string
  // would end: six bytes of header and "abc". The literal is split because a, b and c are hex
  // digits and would otherwise be read as part of the \x00 escape.
  ASSERT_EQ(::write(meter.get(), stale.data(), stale.size()), static_cast<ssize_t>(stale.size()));
  // A second descriptor on the same terminal waits for the bytes without reading them. Without the
  // wait the flush could run before they arrive, and they would turn up in the read afterwards. If
  // this open fails, poll ignores the negative descriptor and times out, which fails the
  // assertion.
  pollfd p{::open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK), POLLIN, 0};
  uniqueFd second(p.fd);
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the stale bytes have arrived";
  ASSERT_TRUE(preparePort(*port));
  EXPECT_EQ(port->readTimeout(), milliseconds(100));
  std::uint8_t buffer[16];
  // The buffer would hold all nine stale bytes. A read that times out with nothing there is a
  // success with count 0, not an error.
  auto n = port->read(buffer);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0u) << "flushed before the first request";
}

}  // namespace
}  // namespace halvren
