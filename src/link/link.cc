#include "link/link.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/little_endian.h"

namespace halvren {

namespace {
constexpr std::size_t frameHead = 6;  // 'H', 'V', marker, opcode, payload length u16
constexpr std::uint8_t frameMarker = 0x01;
constexpr std::uint8_t replyBit = 0x80;  // set in a reply's opcode
}  // namespace

result<std::size_t> retryReader::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    // Checked before every port read, so a meter that keeps talking without ever sending a
    // valid reply still runs out of time.
    if (!(clock_.now() < deadline)) return fail("Serial Debug reply timed out");
    auto n = port_.read(buffer);
    if (!n || *n > 0) return n;
    // Zero bytes: the port's read timeout passed with nothing.
  }
}

result<> bufferedReader::fill() {
  begin_ = 0;
  end_ = 0;
  auto n = source_.read(buffer_);
  if (!n) return fail(n.error());
  // The retry reader never returns an empty read; any other source doing so would spin here.
  if (*n == 0) return fail("serial port read returned no data");
  end_ = std::min(*n, buffer_.size());
  return {};
}

result<std::uint8_t> bufferedReader::readByte() {
  if (begin_ == end_) {
    auto r = fill();
    if (!r) return fail(r.error());
  }
  return buffer_[begin_++];
}

result<> bufferedReader::readExact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    if (begin_ == end_) {
      auto r = fill();
      if (!r) return fail(r.error());
    }
    std::size_t n = std::min(out.size(), end_ - begin_);
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), n, out.begin());
    begin_ += n;
    out = out.subspan(n);
  }
  return {};
}

result<bytes> bufferedReader::readBytes(std::size_t count) {
  bytes out;
  out.reserve(count);
  while (out.size() < count) {
    if (begin_ == end_) {
      auto r = fill();
      if (!r) return fail(r.error());
    }
    const std::size_t n = std::min(count - out.size(), end_ - begin_);
    const auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
    begin_ += n;
  }
  return out;
}

result<bytes> debugLink::request(std::uint8_t opcode, byteView payload) {
  // Broken for good: no byte goes out, the deadline stays as it was.
  if (failed_) return fail(*failed_);
  auto reply = exchange(opcode, payload);
  if (!reply) failed_ = reply.error().wrap("", " (restart the bridge to reconnect)");
  return reply;
}

result<bytes> debugLink::exchange(std::uint8_t opcode, byteView payload) {
  // The window opens before the write and covers the whole reply.
  reader_.deadline = clock_.now() + replyWindow;

  // One buffer, so the frame normally goes out in one write; on the stack for the usual small
  // request, which spares an allocation per exchange.
  std::array<std::uint8_t, 64> small;
  bytes large;
  const std::size_t size = frameHead + payload.size();
  if (size > small.size()) large.resize(size);
  const std::span<std::uint8_t> frame =
      size > small.size() ? std::span<std::uint8_t>(large) : std::span(small).first(size);
  frame[0] = 'H';
  frame[1] = 'V';
  frame[2] = frameMarker;
  frame[3] = opcode;
  putLe16(&frame[4], static_cast<std::uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), frame.begin() + frameHead);
  if (auto w = writeAll(port_, frame); !w) return fail(w.error());

  // Hunt for H V. The H flag follows the last byte taken, so H H V is found; stale bytes of
  // earlier exchanges fall away the same way.
  bool afterH = false;
  for (;;) {
    auto b = input_.readByte();
    if (!b) return fail(b.error());
    if (afterH && *b == 'V') break;
    afterH = *b == 'H';
  }

  std::uint8_t head[frameHead - 2];  // after H V: marker, opcode, length
  if (auto r = input_.readExact(head); !r) return fail(r.error());
  std::uint16_t length = le16(&head[2]);
  if (head[0] != frameMarker || head[1] != (opcode | replyBit) || length > maxReplyLength) {
    char text[64];
    std::snprintf(text, sizeof text, "invalid Serial Debug reply for opcode 0x%02X", opcode);
    return fail(std::string(text));
  }

  return input_.readBytes(length);
}

}  // namespace halvren
