#include "text/format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "text/json_testing.h"
#include "text/parse.h"

namespace halvren {
namespace {

TEST(textFormat, numberAndG12MatchReference) {
  json::value cases = json::vectors("number.json");
  ASSERT_FALSE(cases.items.empty());
  for (const json::value& c : cases.items) {
    double x = json::doubleFromBits(c["bits"].text);
    EXPECT_EQ(number(x), c["g"].text) << c["bits"].text;
    EXPECT_EQ(formatG12(x), c["p12g"].text) << c["bits"].text;
  }
}

TEST(textFormat, numberLayoutAtTheFormBoundaries) {
  struct {
    double x;
    const char* want;
  } cases[] = {
      {1e-5, "1e-05"},          {0.00012, "0.00012"}, {999999.9, "999999.9"},
      {1.23e-7, "1.23e-07"},    {-1e6, "-1e+06"},     {1.5e300, "1.5e+300"},
      {-1.5e-300, "-1.5e-300"}, {12.5, "12.5"},       {100, "100"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.x), c.want) << c.want;
  EXPECT_EQ(number(-std::numeric_limits<double>::quiet_NaN()), "NaN");
}

// Whatever the layout, the text must read back as the same double.
TEST(textFormat, numberReadsBackExactly) {
  std::uint64_t state = 0x9E3779B97F4A7C15u;  // fixed seed: the same values every run
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Any bit pattern, and values around the plain-form range (1e-6 to 1e8).
    double mid = static_cast<double>(state >> 11) / 9007199254740992.0 *
                 std::pow(10.0, static_cast<double>(state % 15) - 6);
    // Not a table: the first of 40000 values that fails says enough.
    for (double x : {std::bit_cast<double>(state), mid}) {
      if (!std::isfinite(x)) continue;
      std::string text = number(x);
      std::optional<double> back = parseFloat(text);
      ASSERT_TRUE(back) << text;
      ASSERT_EQ(json::bitsOf(*back), json::bitsOf(x)) << text;
    }
  }
}

TEST(textFormat, quoteMatchesReference) {
  json::value cases = json::vectors("quote.json");
  ASSERT_FALSE(cases.items.empty());
  for (const json::value& c : cases.items) {
    EXPECT_EQ(quote(json::hexBytes(c["in_hex"].text)), c["q"].text) << c["in_hex"].text;
  }
}

TEST(textFormat, quoteEscapesWhatIsNotPrintable) {
  struct {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"\x1f", R"("\x1f")"},
      {"\xe2\x80", R"("\xe2\x80")"},            // truncated sequence: byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // an encoded surrogate is not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong
      {"\xef\xbb\xbf", R"("\ufeff")"},          // format character
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xe3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // format character beyond the BMP
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real U+FFFD is a printable symbol
      {"\xcc\x81", "\"\xcc\x81\""},             // a lone combining mark is printable
      {std::string_view("\0a", 2), R"("\x00a")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace halvren
