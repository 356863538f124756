// A small JSON reader for the tests' reference vectors (tests/vectors/*.json): objects, arrays,
// strings with every escape (surrogate pairs too), numbers, true, false, null. Numbers keep their
// text, so 64-bit integers survive exactly. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"

namespace halvren::json {

// value holds a vector of member and member holds a value, so one must be declared first.
// std::vector allows an incomplete element type until its members are used, which is why has and
// operator[] are defined below member.
struct member;

// One JSON node. type tells which other field counts: flag for a boolean, text for a string or
// number, items for an array, members for an object. The others keep their defaults, so a default
// value is null with empty text and no items.
struct value {
  enum class kind { null, boolean, number, string, array, object };
  kind type = kind::null;
  bool flag = false;
  std::string text;  // a string's bytes, or a number as written
  std::vector<value> items;
  std::vector<member> members;  // in file order

  bool has(std::string_view key) const;
  // The member's value, or null when there is none.
  const value& operator[](std::string_view key) const;
  // Converts on demand. stoll throws when text does not start with a number, as for null, or when
  // it is out of range; it stops at the first other character, so 1.5 gives 1.
  std::int64_t asInt() const { return std::stoll(text); }
  double asDouble() const { return std::stod(text); }
};

struct member {
  std::string key;
  value item;
};

inline bool value::has(std::string_view key) const {
  for (const member& m : members) {
    if (m.key == key) return true;
  }
  return false;
}

// A miss returns one shared static null, so lookups can be chained without checks:
// v["a"]["b"].text is empty when there is no a. The first member wins if a key is repeated. A
// found reference lives only as long as this value's member list is left alone.
inline const value& value::operator[](std::string_view key) const {
  static const value none;
  for (const member& m : members) {
    if (m.key == key) return m.item;
  }
  return none;
}

namespace detail {

// Recursive-descent reader for one text. pos_ is the only state that moves: each successful step
// leaves it just past what it read. parse chooses by the first character, and array and object
// call it again for their elements; an error is handed up to the caller at once. s_ is a view, so
// the text must outlive the reader.
class reader {
 public:
  explicit reader(std::string_view s) : s_(s) {}

  result<value> document() {
    auto v = parse(0);
    if (!v) return v;
    skipSpace();
    // The text must hold exactly one value: "1 2" stops here at offset 2.
    if (pos_ != s_.size()) return bad("trailing text");
    return v;
  }

 private:
  // The offset is where reading stopped, which is one past the offending character if that was
  // already taken: [1;2] reports 3.
  std::unexpected<error> bad(std::string_view what) const {
    return fail("json: " + std::string(what) + " at offset " + std::to_string(pos_));
  }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Moves pos_ only on a match. It does not look at what follows the word, so in "truex" the x is
  // left for the caller to refuse.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  result<value> parse(int depth) {
    // Bounds the recursion and so the stack. The outermost value has depth 0, so 65 nested arrays
    // pass and a value inside the last of them fails.
    if (depth > 64) return bad("nested too deep");
    skipSpace();
    if (pos_ >= s_.size()) return bad("unexpected end");
    value v;
    char c = s_[pos_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      auto str = string();
      // The error is wrapped again because string returns a different result type.
      if (!str) return std::unexpected(str.error());
      v.type = value::kind::string;
      v.text = std::move(*str);
      return v;
    }
    if (literal("true")) {
      v.type = value::kind::boolean;
      v.flag = true;
      return v;
    }
    if (literal("false")) {
      v.type = value::kind::boolean;
      return v;
    }
    if (literal("null")) return v;
    std::size_t start = pos_;
    while (pos_ < s_.size() &&
           std::string_view("+-0123456789.eE").find(s_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    // An empty run means that c starts no value; without this check a stray character would become
    // a number with empty text.
    if (pos_ == start) return bad("unexpected character");
    v.type = value::kind::number;
    v.text = std::string(s_.substr(start, pos_ - start));
    return v;
  }

  // Expects pos_ on the opening bracket. The empty array is handled before the loop, because the
  // loop wants an element after each comma: [1,] fails in parse at the closing bracket.
  result<value> array(int depth) {
    value v;
    v.type = value::kind::array;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return v;
    }
    for (;;) {
      auto item = parse(depth + 1);
      if (!item) return item;
      v.items.push_back(std::move(*item));
      skipSpace();
      if (pos_ >= s_.size()) return bad("unterminated array");
      char c = s_[pos_++];
      if (c == ']') return v;
      if (c != ',') return bad("expected , or ]");
    }
  }

  // Has the same shape as array, with pos_ on the opening brace. Repeated keys are all kept, in
  // order.
  result<value> object(int depth) {
    value v;
    v.type = value::kind::object;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return v;
    }
    for (;;) {
      skipSpace();
      // string skips its first character unseen, so the quote has to be checked here. This also
      // refuses a comma before the closing brace.
      if (pos_ >= s_.size() || s_[pos_] != '"') return bad("expected a key");
      auto key = string();
      if (!key) return std::unexpected(key.error());
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return bad("expected :");
      ++pos_;
      auto item = parse(depth + 1);
      if (!item) return item;
      v.members.push_back({std::move(*key), std::move(*item)});
      skipSpace();
      if (pos_ >= s_.size()) return bad("unterminated object");
      char c = s_[pos_++];
      if (c == '}') return v;
      if (c != ',') return bad("expected , or }");
    }
  }

  // Reads exactly four hex digits, with pos_ just after the u. The length check up front keeps the
  // loop inside the text, and the result is at most 0xFFFF: 00e9 gives 0xE9.
  result<char32_t> hex4() {
    if (pos_ + 4 > s_.size()) return bad("short \\u escape");
    char32_t out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return bad("bad \\u escape");
      }
      out = out << 4 | digit;
    }
    return out;
  }

  // Expects pos_ on the opening quote and leaves it after the closing one. Bytes outside escapes
  // are copied as they are, with no UTF-8 check.
  result<std::string> string() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return bad("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return bad("unterminated escape");
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/': out.push_back(e); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto high = hex4();
          if (!high) return std::unexpected(high.error());
          char32_t cp = *high;
          // A high surrogate must be followed by an escaped low one, and each gives 10 bits: D83D
          // and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. A high one with no escape after it
          // falls through to the next branch, which refuses it like a lone low one.
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            auto low = hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return bad("unpaired surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            return bad("unpaired surrogate");
          }
          utf8::append(out, cp);
          break;
        }
        default: return bad("unknown escape");
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace detail

// The result owns its strings, so text is needed only during the call.
inline result<value> parse(std::string_view text) { return detail::reader(text).document(); }

inline result<value> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("json: cannot open " + path);
  // The whole file is read before parsing. An empty file gives an empty string, which parse
  // reports as an unexpected end.
  std::ostringstream all;
  all << in.rdbuf();
  return parse(all.str());
}

#ifdef HALVREN_VECTORS
// One of the reference vector files of tests/vectors, by name ("number.json").
inline result<value> readVectors(std::string_view name) {
  return readFile(std::string(HALVREN_VECTORS) + "/" + std::string(name));
}

// The same for a test that walks the cases: a file that cannot be read fails the calling test
// and gives null, which has no items.
inline value vectors(std::string_view name) {
  auto v = readVectors(name);
  if (!v) {
    // ADD_FAILURE records the failure but does not return from the test, so callers also assert
    // that there are items before they loop.
    ADD_FAILURE() << v.error().text();
    return value{};
  }
  return *std::move(v);
}
#endif

// The bytes of a hex field such as "in_hex" ("c3a9" gives the two bytes C3 A9).
inline std::string hexBytes(std::string_view hex) {
  std::string out;
  // Or-ing with 0x20 folds upper case to lower: C is 0x43, becomes 0x63 and gives 12. The input is
  // expected to hold only hex digits.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // Takes whole pairs only; an unpaired last digit is left out.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// The double a "bits" field spells as its 64 bits in hex ("3ff0000000000000" gives 1.0).
inline double doubleFromBits(const std::string& hex) {
  // stoull throws on empty text, so a missing field ends the test with an exception and is not
  // read as 0.
  return std::bit_cast<double>(std::stoull(hex, nullptr, 16));
}

// The 64 bits of a double, to compare two exactly (-0 and 0 apart).
inline std::uint64_t bitsOf(double x) { return std::bit_cast<std::uint64_t>(x); }

}  // namespace halvren::json
