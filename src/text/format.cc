/*
 * Turns doubles and byte strings into text of a fixed layout. number takes the shortest round-trip
 * digits from std::to_chars in scientific form, splits them into digits and exponent, and lays
 * them out again; formatG12 leaves the layout to snprintf. quote walks its input one decoded piece
 * at a time and copies or escapes it, with appendHex writing the hex escapes.
 */
#include "text/format.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"

namespace halvren {
namespace {

constexpr char lowerHex[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation, symbols and the ASCII space; no other separators,
// controls, format characters, surrogates, private use or unassigned code points.
bool printable(char32_t c) {
  if (c == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

// Writes exactly the given count of hex digits, highest first and zero-padded; higher bits are
// dropped. Value 0x85 with 4 digits uses shifts 12, 8, 4, 0 and gives 0085.
void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(lowerHex[(value >> shift) & 0xFu]);
  }
}

}  // namespace

std::string number(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  // signbit is true for -0 where x < 0 is not. The digits come from fabs, so sci[0] is a digit and
  // not a minus.
  std::string out = std::signbit(x) ? "-" : "";
  char buf[40];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";  // cannot happen: 40 bytes hold every double
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // d[.ddd]e±XX
  std::size_t ePos = sci.find('e');
  std::string digits(1, sci[0]);
  // With one digit the e stands at index 1 and there is no fraction. In 1.5e-05 it stands at 3, so
  // one character is taken from index 2.
  if (ePos > 1) digits.append(sci.substr(2, ePos - 2));
  int exponent = 0;
  std::string_view expText = sci.substr(ePos + 1);
  // from_chars accepts a leading minus but not a plus.
  if (expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += exponent < 0 ? "e-" : "e+";
    int magnitude = std::abs(exponent);
    // The exponent has at least two digits: 1e+06, but 1.5e+300.
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
  }
  auto n = static_cast<int>(digits.size());
  if (exponent < 0) {
    // 0.00012 has digits 12 and exponent -4, so three zeros go before them.
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  } else if (exponent + 1 >= n) {
    // 100 has the single digit 1 and exponent 2, so two zeros follow it.
    out.append(digits).append(static_cast<std::size_t>(exponent + 1 - n), '0');
  } else {
    auto point = static_cast<std::size_t>(exponent + 1);
    // 12.5 has digits 125 and exponent 1, so the point goes after two digits.
    out.append(digits, 0, point).append(".").append(digits, point);
  }
  return out;
}

std::string formatG12(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  // The longest result has 19 characters, as in -1.23456789012e+300, so n stays below the buffer
  // size.
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%.12g", x);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    utf8::rune r = utf8::decode(text);
    std::string_view raw = text.substr(0, r.size);
    text.remove_prefix(r.size);
    if (!r.valid) {
      out += "\\x";
      // Writes one byte only, so it relies on decode giving an invalid piece a size of 1.
      appendHex(out, static_cast<unsigned char>(raw[0]), 2);
      continue;
    }
    char32_t c = r.value;
    // Must come before the printable test, which would copy both characters unescaped.
    if (c == U'"' || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (printable(c)) {
      out.append(raw);
      continue;
    }
    switch (c) {
      case U'\a': out += "\\a"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\v': out += "\\v"; break;
      default:
        if (c < U' ' || c == 0x7F) {
          out += "\\x";
          appendHex(out, c, 2);
        } else if (c < 0x10000) {
          out += "\\u";
          appendHex(out, c, 4);
        } else {
          out += "\\U";
          appendHex(out, c, 8);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace halvren
