/*
 * Checks upper, isSpace and trim against reference vectors and against tables of edge cases
 * written here. Byte strings come from the vectors as hex fields, which json::hexBytes turns back
 * into bytes, so invalid UTF-8 can be tested too. isSpace is compared with its reference set over
 * the whole code point range.
 */
#include "text/unicode.h"

#include <gtest/gtest.h>

#include <set>

#include "text/json_testing.h"

namespace halvren {
namespace {

TEST(textUnicode, upperMatchesReference) {
  json::value cases = json::vectors("upper.json");
  ASSERT_FALSE(cases.items.empty());
  for (const json::value& c : cases.items) {
    EXPECT_EQ(upper(json::hexBytes(c["in_hex"].text)), json::hexBytes(c["upper_hex"].text))
        << c["in_hex"].text;
  }
}

TEST(textUnicode, upperReplacesEachInvalidByte) {
  // Each invalid byte gives its own U+FFFD (EF BF BD): the truncated E2 80 gives two. The ß
  // literals are split because a hex escape takes every hex digit after it, so the e would become
  // part of \x9f.
  struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"*idn?", "*IDN?"},
      {"`az{@AZ[", "`AZ{@AZ["},                  // the ends of a-z and their neighbours
      {"\x7f\xc2\x80", "\x7f\xc2\x80"},          // DEL, then U+0080: the first past ASCII
      {"\xe2\x80", "\xef\xbf\xbd\xef\xbf\xbd"},  // truncated
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                    // surrogate
      {"x\xf4\x90\x80\x80", "X\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
      {"stra\xc3\x9f"
       "e",
       "STRA\xc3\x9f"
       "E"},
      {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},  // Deseret, beyond the BMP
  };
  for (const auto& c : cases) EXPECT_EQ(upper(c.in), c.want) << c.in;
}

TEST(textUnicode, isSpaceIsExactlyTheFixedSet) {
  json::value ref = json::vectors("space.json");
  std::set<char32_t> want;
  for (const json::value& cp : ref["isspace"].items) {
    // Drops a two-character prefix and reads the rest as hex.
    want.insert(static_cast<char32_t>(std::stoul(cp.text.substr(2), nullptr, 16)));
  }
  ASSERT_FALSE(want.empty());
  // Every code point, not a table: the first that is wrong says enough.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(isSpace(c), want.contains(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(textUnicode, trimMatchesReference) {
  json::value ref = json::vectors("space.json");
  ASSERT_FALSE(ref["trim"].items.empty());
  for (const json::value& c : ref["trim"].items) {
    // trim returns a view into the temporary from hexBytes, which lives until the comparison is
    // done.
    EXPECT_EQ(trim(json::hexBytes(c["in_hex"].text)), json::hexBytes(c["trim_hex"].text))
        << c["in_hex"].text;
  }
}

TEST(textUnicode, trimKeepsInvalidBytesAndWholeSequences) {
  // Some rows set a lone byte against a sequence that ends in it: X 85 stays whole, while X C2 85
  // loses both bytes. Trimming by single bytes would fail one of them.
  struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xe3\x80\x80\xc2\xa0", ""},
      {"X\xa0", "X\xa0"},  // a lone continuation byte is not U+00A0
      {"\xa0X", "\xa0X"},
      {"X\x85", "X\x85"},
      {"X\xc2\x85", "X"},      // U+0085 is
      {"X\xe2\x80\x85", "X"},  // U+2005
      {"\x80\xc2\xa0", "\x80"},
      {"\xc2 X", "\xc2 X"},
      {"X\xe2\x80", "X\xe2\x80"},
      {" a b ", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace halvren
