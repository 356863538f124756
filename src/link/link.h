// The host side of Serial Debug: request frames out, one reply frame back per request.
//
//   request (host to meter)           reply (meter to host)
//   0  'H' 0x48                        0  'H'
//   1  'V' 0x56                        1  'V'
//   2  0x01 marker                     2  0x01 marker (checked)
//   3  opcode                          3  opcode | 0x80 (checked)
//   4  payload length, u16 LE          4  payload length, u16 LE, at most 1024 (checked)
//   6  payload                         6  payload
//
// No checksum, no escaping, no end marker. The reply is hunted for: bytes are dropped until a V
// directly follows an H. Each request has a 1.5 s window; the first failure breaks the link for
// good. Not thread-safe: one caller at a time (start-up, then the one session).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>

#include "base/clock.h"
#include "base/io.h"
#include "link/requester.h"

namespace halvren {

inline constexpr auto replyWindow = std::chrono::milliseconds(1500);

// Turns the port's read timeout (portReadTimeout) into one deadline per request.
class retryReader final : public byteSource {
 public:
  retryReader(byteSource& port, timeSource& clock) : port_(port), clock_(clock) {}
  // "Serial Debug reply timed out" once the deadline has passed, checked before every port read.
  result<std::size_t> read(std::span<std::uint8_t> buffer) override;

  timePoint deadline{};

 private:
  byteSource& port_;
  timeSource& clock_;
};

// A byte reader with a fixed buffer; it refills only when empty, with the free part of the buffer.
class bufferedReader {
 public:
  explicit bufferedReader(byteSource& source) : source_(source) {}
  result<std::uint8_t> readByte();
  result<> readExact(std::span<std::uint8_t> out);
  // count bytes in a buffer of their own, copied once.
  result<bytes> readBytes(std::size_t count);

 private:
  result<> fill();
  byteSource& source_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

class debugLink final : public requester {
 public:
  debugLink(byteSink& port, retryReader& reader, bufferedReader& input, timeSource& clock)
      : port_(port), reader_(reader), input_(input), clock_(clock) {}
  result<bytes> request(std::uint8_t opcode, byteView payload) override;

 private:
  result<bytes> exchange(std::uint8_t opcode, byteView payload);
  byteSink& port_;
  retryReader& reader_;
  bufferedReader& input_;
  timeSource& clock_;
  std::optional<error> failed_;
};

// The link over one port, its parts built in the order each needs the one before: the deadline
// reader over the port, the buffer over the reader, the link over all three. The parts hold
// references to each other, so it stays where it is built (no copy, no move); the port and the
// clock must outlive it. Members are destroyed link first, reader last.
struct linkStack {
  template <class duplexPort>
  requires std::derived_from<duplexPort, byteSource> && std::derived_from<duplexPort, byteSink>
  linkStack(duplexPort& port, timeSource& clock)
      : reader(port, clock), input(reader), link(port, reader, input, clock) {}
  linkStack(const linkStack&) = delete;
  linkStack& operator=(const linkStack&) = delete;

  retryReader reader;
  bufferedReader input;
  debugLink link;
};

}  // namespace halvren
