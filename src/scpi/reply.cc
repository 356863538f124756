#include "scpi/reply.h"

#include <string>

namespace halvren {

bytes text(std::string_view s) {
  bytes out(s.begin(), s.end());
  out.push_back('\n');
  return out;
}

bytes integer(std::int64_t n) { return text(std::to_string(n)); }

bytes block(byteView data) {
  // One count digit: fine for anything under 10^9 bytes, far above any waveform block.
  const std::string length = std::to_string(data.size());
  bytes out;
  out.reserve(2 + length.size() + data.size() + 1);
  out.push_back('#');
  out.push_back(static_cast<std::uint8_t>('0' + length.size()));
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), data.begin(), data.end());
  out.push_back('\n');
  return out;
}

result<bool> toggle(std::string_view parameter) {
  if (parameter == "1" || parameter == "ON") return true;
  if (parameter == "0" || parameter == "OFF") return false;
  return fail(invalidParameter);
}

}  // namespace halvren
