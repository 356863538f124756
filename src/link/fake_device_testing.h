// A scripted meter for unit tests: answers each request through `respond` (or from the queue of
// canned replies) and records every request it was sent, up to a cap.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "link/requester.h"

namespace halvren {

class fakeDevice final : public requester {
 public:
  struct sent {
    std::uint8_t opcode;
    bytes payload;
    bool operator==(const sent&) const = default;
  };

  // Used when no canned reply is queued.
  std::function<result<bytes>(std::uint8_t, byteView)> respond;
  std::deque<result<bytes>> replies;
  std::vector<sent> log;
  // Past this many requests the test fails and every request is refused: code under test that
  // loops on the meter ends there, instead of growing the log until the machine runs out.
  std::size_t requestCap = 1000;

  result<bytes> request(std::uint8_t opcode, byteView payload) override {
    if (log.size() >= requestCap) {
      if (!capped_) ADD_FAILURE() << "fake meter: more than " << requestCap << " requests";
      capped_ = true;
      return fail("fake meter: request cap reached");
    }
    log.push_back({opcode, bytes(payload.begin(), payload.end())});
    if (!replies.empty()) {
      auto r = std::move(replies.front());
      replies.pop_front();
      return r;
    }
    if (respond) return respond(opcode, payload);
    return fail("fake meter: no reply scripted");
  }

 private:
  bool capped_ = false;
};

}  // namespace halvren
