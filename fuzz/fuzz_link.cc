// Fuzzes the Serial Debug link: the reply hunt, the head checks, the reply window and the sticky
// failure, through several requests over one fake port.
//
// Input:
//   0   bits 0-2: requests - 1; bit 3: the port takes one byte per write; bits 4-5: the
//       numbered write fails (1: with an error, 2: accepting nothing); bit 6: reads fail once the
//       stream is used up (else they time out empty); bit 7: every read that returns data takes
//       40 ms, so the window can close while bytes still arrive
//   1   largest read in bytes (0: 4096)
//   2   number of the write call that fails (from 1)
//   3.. one opcode per request (the payload is opcode % 9 bytes); then the bytes the meter sends
//
// Each reply, error text and the time spent are compared with a plain model of the link that
// works on the same stream. After the first failure every request must fail with that text and
// " (restart the bridge to reconnect)" without touching the port.
#include <algorithm>
#include <cstdio>
#include <string>

#include "base/little_endian.h"
#include "check.h"
#include "link/fake_port_testing.h"
#include "link/link.h"

using namespace halvren;
using halvren::fuzz::check;

namespace {

using std::chrono::nanoseconds;
constexpr auto emptyRead = portReadTimeout;
constexpr auto slowRead = std::chrono::milliseconds(40);
const std::string portReadError = "fuzz port: device unplugged";
const std::string portWriteError = "fuzz port: write failed";

struct portSetup {
  std::size_t chunk = 4096;
  bool oneByteWrites = false;
  int failMode = 0;  // 1 error, 2 zero bytes
  unsigned failAt = 0;
  bool readError = false;
  bool slow = false;
};

// The link as its rules describe it, over its own copy of the port's behaviour.
class model {
 public:
  struct outcome {
    bool ok = false;
    bytes reply;
    std::string failure;
  };

  model(byteView stream, const portSetup& setup) : stream_(stream), setup_(setup) {}

  outcome request(std::uint8_t opcode, std::size_t payloadSize) {
    deadline_ = now_ + replyWindow;
    std::size_t left = 6 + payloadSize;
    while (left > 0) {
      ++writes_;
      if (setup_.failMode != 0 && writes_ == setup_.failAt) {
        return {false, {}, setup_.failMode == 1 ? portWriteError : "short write"};
      }
      left -= setup_.oneByteWrites ? 1 : left;
    }
    bool afterH = false;
    for (;;) {
      auto b = next();
      if (!b.ok) return b;
      if (afterH && b.reply[0] == 'V') break;
      afterH = b.reply[0] == 'H';
    }
    std::uint8_t head[4];
    for (auto& h : head) {
      auto b = next();
      if (!b.ok) return b;
      h = b.reply[0];
    }
    const std::size_t length = le16(&head[2]);
    if (head[0] != 1 || head[1] != (opcode | 0x80) || length > maxReplyLength) {
      char text[64];
      std::snprintf(text, sizeof text, "invalid Serial Debug reply for opcode 0x%02X", opcode);
      return {false, {}, text};
    }
    outcome done{true, {}, {}};
    for (std::size_t i = 0; i < length; ++i) {
      auto b = next();
      if (!b.ok) return b;
      done.reply.push_back(b.reply[0]);
    }
    return done;
  }

  nanoseconds elapsed() const { return now_; }

 private:
  // One byte of the reply stream, refilling the 4096-byte buffer only when it is empty.
  outcome next() {
    while (consumed_ == delivered_) {
      if (!(now_ < deadline_)) return {false, {}, "Serial Debug reply timed out"};
      if (delivered_ < stream_.size()) {
        delivered_ += std::min({std::size_t{4096}, setup_.chunk, stream_.size() - delivered_});
        if (setup_.slow) now_ += slowRead;
      } else if (setup_.readError) {
        return {false, {}, portReadError};
      } else {
        now_ += emptyRead;
      }
    }
    return {true, {stream_[consumed_++]}, {}};
  }

  byteView stream_;
  const portSetup& setup_;
  nanoseconds now_{0};
  nanoseconds deadline_{0};
  std::size_t delivered_ = 0;
  std::size_t consumed_ = 0;
  unsigned writes_ = 0;
};

bytes frameOf(std::uint8_t opcode, const bytes& payload) {
  // Sized once: g++ 12 misreads an insert that grows a small vector as out of bounds.
  bytes f(6 + payload.size());
  f[0] = 'H';
  f[1] = 'V';
  f[2] = 1;
  f[3] = opcode;
  putLe16(&f[4], static_cast<std::uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), f.begin() + 6);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  portSetup setup;
  const std::size_t requests = (data[0] & 7u) + 1;
  setup.oneByteWrites = (data[0] & 8u) != 0;
  setup.failMode = (data[0] >> 4) & 3;
  if (setup.failMode == 3) setup.failMode = 0;
  setup.readError = (data[0] & 64u) != 0;
  setup.slow = (data[0] & 128u) != 0;
  setup.chunk = data[1] == 0 ? 4096 : data[1];
  setup.failAt = std::max(1u, unsigned{data[2]});
  if (size < 3 + requests) return 0;
  const std::uint8_t* opcodes = data + 3;
  const byteView stream(data + 3 + requests, size - 3 - requests);

  fakeClock clock;
  const timePoint start = clock.now();
  fakePort port(clock);
  port.feed(bytes(stream.begin(), stream.end()));
  port.largestRead = setup.chunk;
  if (setup.slow) port.dataReadTime = slowRead;
  if (setup.readError) port.readError = error::plain(portReadError);
  port.oneByteWrites = setup.oneByteWrites;
  port.failFrom = setup.failAt;
  if (setup.failMode == 1) port.writeError = error::plain(portWriteError);
  port.writesTakeNothing = setup.failMode == 2;
  linkStack serial(port, clock);
  debugLink& link = serial.link;
  const retryReader& reader = serial.reader;
  model expected(stream, setup);

  std::optional<std::string> firstFailure;
  for (std::size_t i = 0; i < requests; ++i) {
    const std::uint8_t opcode = opcodes[i];
    const bytes payload(opcode % 9u, static_cast<std::uint8_t>(i));
    const std::size_t readsBefore = port.readSizes.size();
    const unsigned writesBefore = port.writes;
    const std::size_t writtenBefore = port.written.size();
    const timePoint deadlineBefore = reader.deadline;

    auto got = link.request(opcode, payload);

    if (firstFailure) {
      check(!got, "a broken link answered");
      check(got.error().text() == *firstFailure + " (restart the bridge to reconnect)",
            "sticky failure text", got.error().text());
      check(port.readSizes.size() == readsBefore && port.writes == writesBefore,
            "a broken link touched the port");
      check(reader.deadline == deadlineBefore, "a broken link moved the deadline");
      continue;
    }

    auto want = expected.request(opcode, payload.size());
    check(got.has_value() == want.ok, "request outcome differs from the model",
          got ? "succeeded" : got.error().text());
    check(clock.now() - start == expected.elapsed(), "time spent differs from the model");
    if (!got) {
      check(got.error().text() == want.failure, "failure text", got.error().text());
      firstFailure = got.error().text();
      continue;
    }
    check(*got == want.reply, "reply differs from the model");
    check(got->size() <= maxReplyLength, "reply over the limit");
    const bytes frame = frameOf(opcode, payload);
    check(port.written.size() - writtenBefore == frame.size() &&
              std::equal(frame.begin(), frame.end(),
                         port.written.begin() + static_cast<std::ptrdiff_t>(writtenBefore)),
          "request frame");
  }
  return 0;
}
