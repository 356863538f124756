#include "scpi/reply.h"

#include <string>

namespace halvren {

bytes text(std::string_view s) {
  bytes out(s.begin(), s.end());
  out.push_back('\n');
  return out;
}

bytes integer(std::int64_t n) { return text(std::to_string(n)); }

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
