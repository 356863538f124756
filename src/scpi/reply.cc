#include "scpi/reply.h"

#include <charconv>
#include <cstring>
#include <string>
#include <utility>

namespace halvren {

namespace {

// Larger replies (blocks of a capture) are rare enough to allocate, and are not kept.
constexpr std::size_t keptCapacity = 4096;

thread_local bytes spare;

// An empty buffer with room for size bytes.
bytes replyOf(std::size_t size) {
  bytes out = std::exchange(spare, bytes());
  out.reserve(size);
  return out;
}

void append(bytes& out, std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  out.insert(out.end(), p, p + s.size());
}

}  // namespace

void recycleReply(bytes&& written) {
  if (written.capacity() > keptCapacity || written.capacity() <= spare.capacity()) return;
  spare = std::move(written);
  spare.clear();
}

bytes verbatim(byteView reply) {
  bytes out = replyOf(reply.size());
  out.assign(reply.begin(), reply.end());
  return out;
}

// Sized once: at most one allocation a reply.
bytes text(std::string_view s) {
  bytes out = replyOf(s.size() + 1);
  append(out, s);
  out.push_back('\n');
  return out;
}

bytes text(std::initializer_list<std::string_view> parts) {
  std::size_t size = 1;
  for (std::string_view p : parts) size += p.size();
  bytes out = replyOf(size);
  for (std::string_view p : parts) append(out, p);
  out.push_back('\n');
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
