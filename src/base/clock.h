// Time as the bridge reads it: a monotonic clock with sleep, and the wall clock in milliseconds.
// Behind an interface so tests run timeouts instantly with a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace halvren {

using timePoint = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

class timeSource {
 public:
  virtual ~timeSource() = default;
  virtual timePoint now() = 0;
  // May return early once the source's stop token is requested (shutdown).
  virtual void sleep(std::chrono::nanoseconds d) = 0;
  // Whole milliseconds since 1970-01-01 00:00:00 UTC.
  virtual std::int64_t wallMillis() = 0;
  // True once waits should give up early: shutdown, or nobody is left to wait for.
  virtual bool cancelled() { return false; }
};

// The real clocks. Sleeps end early when `stop` is requested. Safe for use by one thread.
class systemClock final : public timeSource {
 public:
  explicit systemClock(std::stop_token stop = {}) : stop_(std::move(stop)) {}
  timePoint now() override;
  void sleep(std::chrono::nanoseconds d) override;
  std::int64_t wallMillis() override;
  bool cancelled() override { return stop_.stop_requested(); }

 private:
  std::stop_token stop_;
};

// A clock that moves only when told to, or when slept on. For tests.
class fakeClock final : public timeSource {
 public:
  timePoint now() override { return now_; }
  void sleep(std::chrono::nanoseconds d) override { now_ += d; }
  std::int64_t wallMillis() override { return wall_; }
  void advance(std::chrono::nanoseconds d) { now_ += d; }
  void setWallMillis(std::int64_t ms) { wall_ = ms; }

 private:
  timePoint now_{std::chrono::hours(1)};
  std::int64_t wall_ = 1'700'000'000'000;
};

}  // namespace halvren
