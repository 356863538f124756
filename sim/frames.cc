/*
 * Cuts a byte stream into request frames, builds reply frames and converts bytes to and from hex.
 * feed only appends; next finds the sync, checks the length and takes at most one frame off the
 * front. Stale partial frames are dropped inside next alone, so it must also be called once
 * deadline has passed, even without new input.
 */
#include "frames.h"

#include <algorithm>

#include "base/little_endian.h"

namespace halvren::sim {

void requestParser::feed(byteView data, clock::time_point now) {
  // An empty read must not renew lastByte_, or it would put off the timeout of a partial frame.
  if (data.empty()) return;
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  lastByte_ = now;
}

std::optional<request> requestParser::next(clock::time_point now) {
  for (;;) {
    // Drop everything before the next H V 0x01 (keep a trailing partial sync).
    std::size_t start = 0;
    while (start < buffer_.size()) {
      std::size_t left = buffer_.size() - start;
      bool h = buffer_[start] == 'H';
      // Bytes not yet received count as matching, so an H or H V at the end of the buffer waits
      // for the rest.
      bool v = left < 2 || buffer_[start + 1] == 'V';
      bool m = left < 3 || buffer_[start + 2] == 0x01;
      if (h && v && m) break;
      ++start;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
    if (buffer_.size() < 6) {
      if (!buffer_.empty() && now - lastByte_ >= partialFrameLimit) {
        // One byte goes, not the whole buffer: a real frame may start within the stale bytes, and
        // the loop hunts again from there.
        buffer_.erase(buffer_.begin());
        continue;
      }
      return std::nullopt;
    }
    std::size_t length = le16(&buffer_[4]);
    if (length > maxRequestPayload) {
      buffer_.erase(buffer_.begin());
      continue;
    }
    if (buffer_.size() < 6 + length) {
      if (now - lastByte_ >= partialFrameLimit) {
        buffer_.erase(buffer_.begin());
        continue;
      }
      return std::nullopt;
    }
    request r;
    r.opcode = buffer_[3];
    r.frame.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(6 + length));
    r.payload.assign(r.frame.begin() + 6, r.frame.end());
    // Bytes behind the frame stay for the following call; a 3-byte payload removes 9 bytes.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(6 + length));
    return r;
  }
}

std::optional<clock::time_point> requestParser::deadline() const {
  if (buffer_.empty()) return std::nullopt;
  return lastByte_ + partialFrameLimit;
}

// The announced length is written as given, not checked against the payload, so a frame can
// announce more or less than it carries.
bytes replyFrame(std::uint8_t code, byteView payload, std::uint16_t announcedLength) {
  bytes f{'H', 'V', 0x01, code, 0, 0};
  putLe16(&f[4], announcedLength);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

std::string hexOf(byteView data) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

std::optional<bytes> parseHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace halvren::sim
