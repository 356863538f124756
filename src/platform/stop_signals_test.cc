/*
 * Checks through a token that a real signal and the release of a hook each request the stop.
 */
#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <thread>

namespace halvren {
namespace {

bool blocked(int sig) {
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return ::sigismember(&now, sig) == 1;
}

TEST(interruptHook, eachStopSignalRequestsTheStop) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto hook = interruptHook::install();
    ASSERT_TRUE(hook) << hook.error().text();
    auto token = hook->token();
    EXPECT_FALSE(token.stop_requested());
    // install() blocked the signal in this thread, so it waits for the delivery thread instead of
    // ending the test.
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    // Delivery is asynchronous: up to 1000 sleeps of 10 ms give it about 10 s.
    for (int i = 0; i < 1000 && !token.stop_requested(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(token.stop_requested());
  }
}

TEST(interruptHook, releaseWithoutSignalJoinsAndRequestsTheStop) {
  std::stop_token token;
  {
    auto hook = interruptHook::install();
    ASSERT_TRUE(hook) << hook.error().text();
    token = hook->token();
    // The delivery thread moves with the hook.
    std::optional<interruptHook> moved(std::move(*hook));
    EXPECT_FALSE(token.stop_requested());
  }
  // Leaving the block destroyed the moved hook, which joined its thread and requested the stop;
  // the token outlives it.
  EXPECT_TRUE(token.stop_requested());
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_TRUE(blocked(sig)) << sig
                              << ": a late stop must not end a process that is shutting down";
  }
}

}  // namespace
}  // namespace halvren
