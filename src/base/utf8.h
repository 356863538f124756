// UTF-8 decoding, for the text functions and the log's escaping. Strict: overlong forms,
// surrogates and code points above U+10FFFF are invalid, and a bad sequence counts as one byte, so
// every invalid byte is seen (and replaced or escaped) on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvren::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

struct rune {
  char32_t value = replacement;
  std::size_t size = 1;
  bool valid = false;
};

// The first code point of a non-empty text.
inline rune decode(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t size = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    value = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    value = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    value = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {};
  }
  if (s.size() < size) return {};
  for (std::size_t i = 1; i < size; ++i) {
    unsigned char b = at(i);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {};
    value = (value << 6) | (b & 0x3Fu);
  }
  return {value, size, true};
}

// The last code point of a non-empty text; a sequence that does not end exactly at the end of
// the text is one invalid byte.
inline rune decodeLast(std::string_view s) {
  std::size_t end = s.size();
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) {
    return {static_cast<unsigned char>(s[end - 1]), 1, true};
  }
  std::size_t limit = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0u) == 0x80) --start;
  rune r = decode(s.substr(start));
  if (start + r.size != end) return {};
  return r;
}

inline void append(std::string& out, char32_t c) {
  auto put = [&](char32_t v) { out.push_back(static_cast<char>(v)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

}  // namespace halvren::utf8
