// A scripted meter for unit tests: answers each request through `respond` (or from the queue of
// canned replies) and records every request it was sent.
#pragma once

#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "debug/requester.h"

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

  result<bytes> request(std::uint8_t opcode, byteView payload) override {
    log.push_back({opcode, bytes(payload.begin(), payload.end())});
    if (!replies.empty()) {
      auto r = std::move(replies.front());
      replies.pop_front();
      return r;
    }
    if (respond) return respond(opcode, payload);
    return fail("fake meter: no reply scripted");
  }
};

}  // namespace halvren
