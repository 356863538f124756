// Serial Debug frames from the meter's side.
//
//   request (host to meter)          reply (meter to host)
//   0  'H' 0x48                      0  'H' 0x48
//   1  'V' 0x56                      1  'V' 0x56
//   2  0x01 marker                   2  0x01 marker
//   3  opcode                        3  opcode | 0x80
//   4  payload length, u16 LE        4  payload length, u16 LE (at most 1024)
//   6  payload                       6  payload
//
// No checksum, no escaping. The meter hunts for H V 0x01 in whatever arrives, as a device that
// must survive line noise would; anything else is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/io.h"

namespace halvren::sim {

using clock = std::chrono::steady_clock;

struct request {
  std::uint8_t opcode = 0;
  bytes payload;
  bytes frame;  // the whole frame as received, for the request log
};

// Requests longer than this are not ours (the bridge sends at most 8 payload bytes): the head is
// taken for noise and the hunt goes on one byte later.
inline constexpr std::size_t maxRequestPayload = 64;
// A head whose payload has not arrived by then is dropped the same way, so a stray H V 0x01
// cannot swallow the requests behind it.
inline constexpr std::chrono::milliseconds partialFrameLimit{200};

class requestParser {
 public:
  void feed(byteView data, clock::time_point now);
  // The next complete request, if any. Call until empty after each feed or timer.
  std::optional<request> next(clock::time_point now);
  // When a pending partial frame will be given up; none while nothing is pending.
  std::optional<clock::time_point> deadline() const;
  void clear() { buffer_.clear(); }

 private:
  bytes buffer_;
  clock::time_point lastByte_{};
};

bytes replyFrame(std::uint8_t code, byteView payload, std::uint16_t announcedLength);
inline bytes replyFrame(std::uint8_t opcode, byteView payload) {
  return replyFrame(static_cast<std::uint8_t>(opcode | 0x80), payload,
                    static_cast<std::uint16_t>(payload.size()));
}

std::string hexOf(byteView data);
// Accepts upper or lower case, no separators; none on odd length or a bad digit.
std::optional<bytes> parseHex(std::string_view text);

}  // namespace halvren::sim
