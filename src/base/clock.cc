#include "base/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace halvren {

timePoint systemClock::now() { return std::chrono::steady_clock::now(); }

void systemClock::sleep(std::chrono::nanoseconds d) {
  if (!stop_.stop_possible()) {
    std::this_thread::sleep_for(d);
    return;
  }
  // A condition variable that nobody notifies: only the stop token or the time ends the wait.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop_, d, [] { return false; });
}

std::int64_t systemClock::wallMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace halvren
