// For tests that wake a thread blocked in a system call: waits until that thread really sleeps
// in the kernel, as /proc shows it, instead of sleeping and hoping it got there.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace halvren {

// The calling thread's id, for waitUntilBlocked().
inline pid_t threadId() { return ::gettid(); }

// True once thread `tid` of this process is sleeping (state S), within `limit`.
inline bool waitUntilBlocked(const std::atomic<pid_t>& tid,
                             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pid_t id = tid.load(); id != 0) {
      std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
      std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // "tid (comm) S ...": the state follows the last ')'.
      auto close = all.rfind(')');
      if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'S') {
        return true;
      }
    }
    std::this_thread::yield();
  }
  return false;
}

}  // namespace halvren
