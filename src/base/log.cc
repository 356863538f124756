#include "base/log.h"

#include <limits>
#include <mutex>

namespace halvren {

namespace {

std::mutex sinkLock;
logSink* installed = nullptr;

void appendHex(std::string& out, unsigned char b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += "\\x";
  out += digits[b >> 4];
  out += digits[b & 15];
}

// Length of the valid UTF-8 sequence at the front of `s`, 0 if there is none.
std::size_t sequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
  }
  return n;
}

}  // namespace

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text[0]);
    std::size_t n = 1;
    if (b < 0x20 || b == 0x7F) {
      appendHex(out, b);
    } else if (b < 0x80) {
      out += text[0];
    } else if ((n = sequenceLength(text)) == 0) {
      n = 1;
      appendHex(out, b);
    } else if (b == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
      // U+0080..U+009F: C1 controls, which terminals act on like ESC sequences.
      appendHex(out, b);
      appendHex(out, static_cast<unsigned char>(text[1]));
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

logHook::logHook(logSink& sink) {
  std::lock_guard lock(sinkLock);
  installed = &sink;
}

logHook::~logHook() {
  std::lock_guard lock(sinkLock);
  installed = nullptr;
}

void logLine(std::string_view text) {
  std::size_t unlimited = std::numeric_limits<std::size_t>::max();
  logLine(text, unlimited);
}

bool logLine(std::string_view text, std::size_t& room) {
  std::string escaped = escapeForLog(text);
  // Held while the sink writes, so that the hook cannot go away under a line.
  std::lock_guard lock(sinkLock);
  return installed == nullptr || installed->line(escaped, room);
}

}  // namespace halvren
