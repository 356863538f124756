#include "scpi/shared_meter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "link/ops.h"

namespace halvren {
namespace {

// A meter link that records which client sent each request (the first payload byte) and answers
// an accepted setting. Reached only by the thread whose turn it is, so it takes no lock itself:
// a second thread inside it is a data race that ThreadSanitizer reports.
class recordingLink final : public requester {
 public:
  std::vector<std::uint8_t> senders;
  std::atomic<int> inside{0};
  bool overlapped = false;

  result<bytes> request(std::uint8_t, byteView payload) override {
    if (inside.fetch_add(1) != 0) overlapped = true;
    senders.push_back(payload.empty() ? 0xFF : payload[0]);
    inside.fetch_sub(1);
    return bytes{0};
  }
};

result<bytes> send(meterTurn& t, std::uint8_t who, std::uint8_t opcode = opView) {
  const std::uint8_t payload[1] = {who};
  return t.request(opcode, payload);
}

// Waits (bounded) until `n` turns are asked for: the threads below have taken their tickets.
void waitPending(sharedMeter& shared, std::uint64_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shared.pending() < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(shared.pending(), n);
}

TEST(sharedMeter, turnsAreServedInArrivalOrder) {
  recordingLink link;
  sharedMeter shared(link);
  std::stop_source stop;
  meterTurn a(shared, stop.get_token());
  ASSERT_TRUE(send(a, 0));  // a's command holds the link from its first exchange
  std::jthread b([&] {
    meterTurn t(shared, stop.get_token());
    EXPECT_TRUE(send(t, 1));
    EXPECT_TRUE(send(t, 1));  // the same command: no new turn
  });
  waitPending(shared, 2);
  std::jthread c([&] {
    meterTurn t(shared, stop.get_token());
    EXPECT_TRUE(send(t, 2));
  });
  waitPending(shared, 3);
  ASSERT_TRUE(send(a, 0));  // still a's command
  a.yield();
  ASSERT_TRUE(send(a, 0));  // a's next command queues behind b and c
  a.yield();
  b.join();
  c.join();
  EXPECT_EQ(link.senders, (std::vector<std::uint8_t>{0, 0, 1, 1, 2, 0}));
}

TEST(sharedMeter, aWaitingTurnEndsOnStopWithoutTouchingTheLink) {
  recordingLink link;
  sharedMeter shared(link);
  std::stop_source stop;
  meterTurn a(shared, stop.get_token());
  ASSERT_TRUE(send(a, 0));
  std::jthread b([&] {
    meterTurn t(shared, stop.get_token());
    auto r = send(t, 1);
    EXPECT_FALSE(r);
  });
  waitPending(shared, 2);
  stop.request_stop();
  b.join();
  EXPECT_EQ(link.senders, (std::vector<std::uint8_t>{0}));
}

TEST(sharedMeter, lockRefusesOtherSessionsChangesOnly) {
  recordingLink link;
  sharedMeter shared(link);
  std::stop_source stop;
  meterTurn b(shared, stop.get_token());
  {
    meterTurn a(shared, stop.get_token());
    auto granted = a.requestLock();
    ASSERT_TRUE(granted);
    EXPECT_TRUE(*granted);
    EXPECT_TRUE(*a.requestLock());  // asked again by its owner
    EXPECT_TRUE(a.ownsLock());
    ASSERT_TRUE(send(a, 0, opSetMode));
    a.yield();

    auto refused = b.requestLock();
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    EXPECT_FALSE(b.ownsLock());
    for (std::uint8_t op :
         {opSetMode, opSetFunction, opHold, opSetTimebase, opSetTrigger, opTriggerAction}) {
      auto r = send(b, 1, op);
      ASSERT_FALSE(r) << int(op);
      EXPECT_EQ(r.error().findScpi(), commandProtected) << int(op);
    }
    for (std::uint8_t op : {opView, opMeter, opCaptureInfo, opCaptureRead}) {
      EXPECT_TRUE(send(b, 1, op)) << int(op);
    }
    b.releaseLock();  // not b's: nothing changes
    b.yield();
    EXPECT_TRUE(a.ownsLock());
  }  // a's session ends, and its lock with it
  EXPECT_TRUE(send(b, 1, opSetMode));
  EXPECT_TRUE(*b.requestLock());
  b.releaseLock();
  EXPECT_FALSE(b.ownsLock());
  b.yield();
  EXPECT_EQ(link.senders,
            (std::vector<std::uint8_t>{0, 1, 1, 1, 1, 1}));  // nothing refused reached the link
}

// Many sessions, each command several exchanges: every command's exchanges are contiguous. Under
// ThreadSanitizer (CI) a link reached by two threads at once is reported as well.
TEST(sharedMeter, commandsStayWholeUnderLoad) {
  constexpr std::size_t sessions = 16;
  constexpr std::size_t commands = 2000;
  constexpr std::size_t exchanges = 3;
  recordingLink link;
  sharedMeter shared(link);
  std::stop_source stop;
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < sessions; ++i) {
      threads.emplace_back([&, i] {
        meterTurn t(shared, stop.get_token());
        for (std::size_t c = 0; c < commands; ++c) {
          for (std::size_t e = 0; e < exchanges; ++e) {
            if (!send(t, static_cast<std::uint8_t>(i))) ADD_FAILURE() << "refused";
          }
          t.yield();
        }
      });
    }
  }
  ASSERT_EQ(link.senders.size(), sessions * commands * exchanges);
  EXPECT_FALSE(link.overlapped);
  for (std::size_t k = 0; k < link.senders.size(); k += exchanges) {
    const std::uint8_t who = link.senders[k];
    for (std::size_t e = 1; e < exchanges; ++e) ASSERT_EQ(link.senders[k + e], who) << "at " << k;
  }
}

}  // namespace
}  // namespace halvren
