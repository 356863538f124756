#include "scpi/reply.h"

#include <charconv>
#include <cstring>
#include <string>

namespace halvren {

// Sized once: one allocation a reply.
bytes text(std::string_view s) {
  bytes out(s.size() + 1);
  if (!s.empty()) std::memcpy(out.data(), s.data(), s.size());
  out.back() = '\n';
  return out;
}

bytes text(std::initializer_list<std::string_view> parts) {
  std::size_t size = 1;
  for (std::string_view p : parts) size += p.size();
  bytes out(size);
  std::uint8_t* at = out.data();
  for (std::string_view p : parts) {
    if (!p.empty()) std::memcpy(at, p.data(), p.size());
    at += p.size();
  }
  out.back() = '\n';
  return out;
}

bytes integer(std::int64_t n) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  return text(std::string_view(digits, end));
}

std::string blockHeader(std::size_t length) {
  // One count digit: fine for anything under 10^9 bytes, far above any waveform block.
  const std::string digits = std::to_string(length);
  return "#" + std::string(1, static_cast<char>('0' + digits.size())) + digits;
}

bytes block(byteView data) {
  const std::string head = blockHeader(data.size());
  bytes out;
  out.reserve(head.size() + data.size() + 1);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), data.begin(), data.end());
  out.push_back('\n');
  return out;
}

result<bytes> noReply(const result<>& r) {
  if (!r) return fail(r.error());
  return bytes{};
}

}  // namespace halvren
