#include "base/log.h"

#include <utf8proc.h>

#include <limits>
#include <mutex>

#include "base/utf8.h"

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

// Characters after which a line no longer shows what it holds: C1 controls, which terminals act on
// like ESC sequences; format characters (Cf: bidirectional overrides and isolates, zero-width
// joiners, the byte-order mark), which reorder or hide text; line and paragraph separators
// (Zl, Zp), at which viewers break the line.
bool disguises(char32_t c) {
  if (c < 0xA0) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: return false;
  }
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
    } else if (utf8::rune r = utf8::decode(text); !r.valid) {
      appendHex(out, b);
    } else {
      n = r.size;
      if (disguises(r.value)) {
        for (std::size_t i = 0; i < n; ++i) appendHex(out, static_cast<unsigned char>(text[i]));
      } else {
        out.append(text.substr(0, n));
      }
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
