/*
 * Upper-cases and trims UTF-8 text, handling ASCII byte by byte and decoding the rest. upper is
 * upperInto with a fresh string. trim asks isSpace about decoded characters at both ends and
 * returns a view into its argument, so the caller's bytes must outlive the result.
 */
#include "text/unicode.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace halvren {

std::string upper(std::string_view text) {
  std::string out;
  upperInto(text, out);
  return out;
}

// text must not point into out: out is overwritten first, and text is read again for the part that
// is not ASCII.
void upperInto(std::string_view text, std::string& out) {
  // Headers and parameter words are ASCII: mapped in place in one pass, with no decoding.
  out.assign(text);
  std::size_t ascii = 0;
  for (; ascii < out.size(); ++ascii) {
    const auto c = static_cast<unsigned char>(out[ascii]);
    if (c >= 0x80) break;
    if (c >= 'a' && c <= 'z') out[ascii] = static_cast<char>(c - 0x20);
  }
  if (ascii == out.size()) return;
  out.resize(ascii);
  text.remove_prefix(ascii);
  while (!text.empty()) {
    utf8::rune r = utf8::decode(text);
    text.remove_prefix(r.size);
    char32_t c = r.value;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= U'a' && c <= U'z' ? c - 0x20 : c));
      continue;
    }
    // ß has no simple upper-case mapping; utf8proc alone would give U+1E9E.
    if (c != 0xDF) c = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
    utf8::append(out, c);
  }
}

bool isSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Whether an ASCII byte is one of isSpace's, without the call.
bool asciiSpace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text.front());
    if (b < 0x80) {
      if (!asciiSpace(b)) break;
      text.remove_prefix(1);
      continue;
    }
    utf8::rune r = utf8::decode(text);
    // Invalid bytes count as content and end the trimming.
    if (!r.valid || !isSpace(r.value)) break;
    text.remove_prefix(r.size);
  }
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text.back());
    if (b < 0x80) {
      if (!asciiSpace(b)) break;
      text.remove_suffix(1);
      continue;
    }
    // The last byte may be the end of a longer sequence, so it cannot be judged alone.
    utf8::rune r = utf8::decodeLast(text);
    if (!r.valid || !isSpace(r.value)) break;
    text.remove_suffix(r.size);
  }
  return text;
}

}  // namespace halvren
