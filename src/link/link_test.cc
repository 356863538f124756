/*
 * Runs the link over a scripted port on a fake clock, so a 1.5 s time-out costs no real time. A
 * request runs to its end inside the call, so a test queues the reply bytes first, sends the
 * request, then looks at the result and at what the port recorded. Most tests share one fixture;
 * the table tests build a fresh clock, port and link for each case, because one failure breaks a
 * link for good.
 */
#include "link/link.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "base/little_endian.h"
#include "link/fake_port_testing.h"
#include "link/ops.h"

namespace halvren {
namespace {

using namespace std::chrono_literals;

// Takes the code byte as it stands and lets the marker be overridden, so tests can forge bad
// heads. For example, frame(0x83, {7}) gives 48 56 01 83 01 00 07.
bytes frame(std::uint8_t code, const bytes& payload, std::uint8_t marker = 1) {
  bytes f{'H', 'V', marker, code, 0, 0};
  putLe16(&f[4], static_cast<std::uint16_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// A reply carries its request's opcode with bit 7 set: opView, 3, becomes 0x83.
bytes replyTo(std::uint8_t opcode, const bytes& payload) {
  return frame(static_cast<std::uint8_t>(opcode | 0x80), payload);
}

bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Member order matters: the port holds a reference to the clock, and the link stack to both, so
// each must be built after what it uses.
class debugLinkTest : public ::testing::Test {
 protected:
  fakeClock clock;
  fakePort port{clock};
  linkStack serial{port, clock};
  retryReader& reader = serial.reader;
  debugLink& link = serial.link;

  // A failed request must break the link: the next one fails at once with the suffix, without
  // writing, reading or moving the deadline.
  void expectBrokenWith(const std::string& first) {
    std::size_t written = port.written.size();
    unsigned writes = port.writes;
    std::size_t reads = port.readSizes.size();
    timePoint deadline = reader.deadline;
    // With the clock moved on, a deadline set anew would differ from the saved one. The queued
    // reply is there so that a link which wrongly tried again would have something to read.
    clock.advance(10s);
    port.feed(replyTo(opIdentify, {}));
    auto r = link.request(opIdentify, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), first + " (restart the bridge to reconnect)");
    EXPECT_EQ(port.written.size(), written);
    EXPECT_EQ(port.writes, writes);
    EXPECT_EQ(port.readSizes.size(), reads);
    EXPECT_EQ(reader.deadline, deadline);
  }
};

TEST_F(debugLinkTest, writesTheFrameInOneWriteAndReturnsThePayload) {
  port.feed(replyTo(opSetTrigger, {0}));
  const bytes trigger{1, 0, 1, 50, 0xF4, 0x01, 0x00, 0x00};
  timePoint start = clock.now();
  auto r = link.request(opSetTrigger, trigger);
  // The streamed message is evaluated only when the check fails, so error() is not asked of a
  // success.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, bytes{0});
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(port.written, (bytes{'H', 'V', 0x01, 0x0B, 0x08, 0x00} + trigger));
  EXPECT_EQ(port.writes, 1u);
  // The fake clock stands still during this exchange, as data reads take no time by default, so
  // the deadline can be compared exactly.
  EXPECT_EQ(reader.deadline, start + 1500ms);
  // The buffered reader asks for a whole buffer at a time.
  EXPECT_EQ(port.readSizes, std::vector<std::size_t>{4096});
}

TEST_F(debugLinkTest, emptyPayloadFrame) {
  port.feed(replyTo(opView, {}));
  auto r = link.request(opView, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(port.written, (bytes{'H', 'V', 0x01, 0x03, 0x00, 0x00}));
}

TEST(debugLinkHunt, skipsJunkBeforeTheReply) {
  const bytes payload{'H', 'V', 0x01, 0x83, 7};  // looks like a frame but is payload
  struct {
    const char* name;
    bytes junk;
  } cases[] = {
      {"nothing", {}},
      {"zeros", bytes(10, 0)},
      {"0xFF", bytes(10, 0xFF)},
      {"lone H", {'H'}},
      {"H then other", {'H', 'x', 'H', 0}},
      {"H H V", {'H'}},  // the reply's own H V follows: H H V
      {"V alone", {'V', 'V'}},
      {"stale reply tail", {0x01, 0x83, 0x00, 0x00, 'H'}},
  };
  for (const auto& c : cases) {
    // One byte at a time puts the H and the V in different refills, so the hunt has to remember
    // the H across them.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      fakeClock clock;
      fakePort port{clock};
      linkStack serial{port, clock};
      debugLink& link = serial.link;
      port.feed(c.junk + replyTo(opView, payload), chunk);
      auto r = link.request(opView, {});
      EXPECT_TRUE(r) << r.error().text();
      // An ASSERT would leave the whole test here and skip the remaining cases.
      if (!r) continue;
      EXPECT_EQ(*r, payload);
    }
  }
}

// The first H V found is taken as the head, and a mismatch in it is final. Each case spoils one
// thing; 1025 is one more than the longest payload allowed.
TEST(debugLinkHead, invalidHeadBreaksTheLink) {
  struct {
    const char* name;
    bytes reply;
  } cases[] = {
      {"reply code of another opcode", replyTo(opMeter, {1, 2})},
      {"reply code without bit 7", frame(opView, {})},
      {"marker 0", frame(0x83, {}, 0)},
      {"marker 2", frame(0x83, {}, 2)},
      {"length 1025", frame(0x83, bytes(1025, 0))},
      {"H V in junk, then junk", bytes{0, 'H', 'V', 0, 0, 0, 0} + replyTo(opView, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeClock clock;
    fakePort port{clock};
    linkStack serial{port, clock};
    debugLink& link = serial.link;
    port.feed(c.reply);
    auto r = link.request(opView, {});
    EXPECT_FALSE(r);
    if (r) continue;
    EXPECT_EQ(r.error().text(), "invalid Serial Debug reply for opcode 0x03");
    // No second hunt: even a valid reply behind it does not repair the link.
    unsigned writes = port.writes;
    auto again = link.request(opView, {});
    EXPECT_FALSE(again);
    if (again) continue;
    EXPECT_EQ(again.error().text(),
              "invalid Serial Debug reply for opcode 0x03 (restart the bridge to reconnect)");
    EXPECT_EQ(port.writes, writes);
  }
}

TEST_F(debugLinkTest, opcodeInTheErrorIsTwoUpperCaseHexDigits) {
  port.feed(replyTo(opView, {}));
  // 0xAB already has bit 7 set, so the expected reply code is 0xAB as well. The queued 0x83 does
  // not match, and the text names the opcode requested, not the one received.
  auto r = link.request(0xAB, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid Serial Debug reply for opcode 0xAB");
}

TEST_F(debugLinkTest, lengthLimits) {
  const bytes big(1024, 0x5A);
  // The 1030 bytes arrive as ten chunks of 100 and one of 30, so the payload has to be gathered
  // over several refills.
  port.feed(replyTo(opCaptureRead, big), 100);
  auto r = link.request(opCaptureRead, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, big);

  port.feed(replyTo(opMeter, {}));
  auto empty = link.request(opMeter, {});
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
}

TEST_F(debugLinkTest, bytesAfterAReplyStayBufferedForTheNextRequest) {
  port.feed(replyTo(opView, {1}) + replyTo(opMeter, {2, 3}));
  auto first = link.request(opView, {});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, bytes{1});
  // The port has nothing left, so the second reply can only come from the reader's buffer.
  ASSERT_TRUE(port.chunks.empty());
  auto second = link.request(opMeter, {});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, (bytes{2, 3}));
  EXPECT_EQ(port.readSizes.size(), 1u);  // the second reply came from the buffer
}

TEST_F(debugLinkTest, bufferedReplyForAnotherOpcodeFailsTheNextRequest) {
  // The second 0x83 reply stays buffered and is the first head the opMeter request meets. That
  // request expects 0x82 and fails, although its proper reply is queued behind.
  port.feed(replyTo(opView, {1}) + replyTo(opView, {2}));
  ASSERT_TRUE(link.request(opView, {}));
  port.feed(replyTo(opMeter, {}));
  auto r = link.request(opMeter, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid Serial Debug reply for opcode 0x02");
  expectBrokenWith("invalid Serial Debug reply for opcode 0x02");
}

TEST_F(debugLinkTest, silentMeterTimesOutAfterTheWindow) {
  timePoint start = clock.now();
  auto r = link.request(opIdentify, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Serial Debug reply timed out");
  EXPECT_GE(clock.now() - start, 1500ms);
  // The last port read may start just before the deadline and end after it; the extra 100 ms
  // allows for that.
  EXPECT_LE(clock.now() - start, 1600ms);
  expectBrokenWith("Serial Debug reply timed out");
}

TEST_F(debugLinkTest, timeOutHitsInTheMiddleOfAReply) {
  bytes partial = replyTo(opView, bytes(20, 0));
  // Keeps the 6 head bytes and 9 of the 20 payload bytes, so the time runs out while the payload
  // is being read.
  partial.resize(15);
  port.feed(partial);
  auto r = link.request(opView, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Serial Debug reply timed out");
}

TEST_F(debugLinkTest, endlessJunkStillTimesOut) {
  // Every read returns H bytes after 1 ms, so no read is ever empty and no V follows. Only the
  // deadline check can end the hunt.
  port.junkForever = true;
  timePoint start = clock.now();
  auto r = link.request(opView, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Serial Debug reply timed out");
  EXPECT_GE(clock.now() - start, 1500ms);
  EXPECT_LE(clock.now() - start, 1600ms);
}

TEST_F(debugLinkTest, portErrorsAreReturnedUnchanged) {
  // The first failure carries the port's own text without the restart suffix, which is added for
  // later requests.
  port.readError = error::plain("read /dev/ttyACM0: input/output error");
  auto r = link.request(opView, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read /dev/ttyACM0: input/output error");
  expectBrokenWith("read /dev/ttyACM0: input/output error");
}

TEST_F(debugLinkTest, writeFailureBreaksTheLinkBeforeAnyRead) {
  port.writeError = error::plain("write /dev/ttyACM0: broken");
  // A good reply is waiting, so the empty readSizes below shows that the failed write ended the
  // exchange.
  port.feed(replyTo(opView, {}));
  auto r = link.request(opView, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write /dev/ttyACM0: broken");
  EXPECT_TRUE(port.readSizes.empty());
  expectBrokenWith("write /dev/ttyACM0: broken");
}

TEST(retryReader, checksTheDeadlineBeforeEveryRead) {
  fakeClock clock;
  fakePort port{clock};
  retryReader reader{port, clock};
  std::uint8_t buf[8];

  reader.deadline = clock.now();  // now is not before the deadline
  port.feed({1});
  auto r = reader.read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Serial Debug reply timed out");
  EXPECT_TRUE(port.readSizes.empty());

  reader.deadline = clock.now() + 250ms;  // silence: empty reads until the deadline
  // Drops the byte the refused read left queued; otherwise this read would return it at once.
  port.chunks.clear();
  auto later = reader.read(buf);
  ASSERT_FALSE(later);
  // The third empty read carries the clock to or past 250 ms, so a fourth is not made.
  EXPECT_EQ(port.readSizes.size(), 3u);

  reader.deadline = clock.now() + 1s;
  port.feed({7, 8});
  auto ok = reader.read(buf);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2u);
  EXPECT_EQ(buf[1], 8);
}

}  // namespace
}  // namespace halvren
