/*
 * Checks parseFloat and parseDecimal against reference vectors loaded through json::vectors and
 * against small tables of edge cases written here. Doubles are compared by their bits, so -0 and 0
 * differ, while NaN is checked with isnan because it has many bit patterns. In the vectors, a
 * false ok field marks text that must be refused.
 */
#include "text/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "text/json_testing.h"

namespace halvren {
namespace {

// Carries json::bitsOf over to optional: a refused text, nullopt, equals only another nullopt.
std::optional<std::uint64_t> bitsOf(std::optional<double> x) {
  if (!x) return std::nullopt;
  return json::bitsOf(*x);
}

TEST(textParse, parseFloatMatchesReference) {
  json::value cases = json::vectors("float_syntax.json");
  ASSERT_FALSE(cases.items.empty());
  for (const json::value& c : cases.items) {
    const std::string& in = c["in"].text;
    std::optional<double> got = parseFloat(in);
    if (!c["ok"].flag) {
      EXPECT_FALSE(got) << '"' << in << "\" read as " << (got ? *got : 0.0);
      continue;
    }
    EXPECT_TRUE(got) << '"' << in << '"';
    // EXPECT_TRUE does not stop the test, and *got below needs a value.
    if (!got) continue;
    double want = json::doubleFromBits(c["bits"].text);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(*got)) << in;
    } else {
      EXPECT_EQ(bitsOf(*got), bitsOf(want)) << in;
    }
  }
}

TEST(textParse, parseFloatEdges) {
  struct {
    const char* in;
    std::optional<double> want;
  } cases[] = {
      {"-0", -0.0},
      {"3E-324", 5e-324},  // rounds up to the smallest subnormal, not to zero
      {"2E-324", 0.0},
      {"0X1P-1074", 5e-324},
      {"0X1P-1080", 0.0},
      {"0X1P1024", std::nullopt},
      {"1.7976931348623157E308", 1.7976931348623157e308},
      {"1.7976931348623159E308", std::nullopt},  // rounds to infinity
      {"-0X_1P0", -1.0},
      {"1_000.000_1", 1000.0001},
      {"0_1", 1.0},
      {"0E99999", 0.0},
      {"iNfInItY", std::numeric_limits<double>::infinity()},
      {"0X", std::nullopt},
      {"0X.P1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1E5_", std::nullopt},
      {"+", std::nullopt},
      {"-INFINITYX", std::nullopt},
      {"0XG", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<double> got = parseFloat(c.in);
    // Accepted and refused rows share this one comparison.
    EXPECT_EQ(bitsOf(got), bitsOf(c.want)) << c.in;
  }
  // Kept out of the table, where bitsOf would demand one particular NaN pattern.
  std::optional<double> nan = parseFloat("nAn");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(textParse, parseDecimalMatchesReference) {
  json::value cases = json::vectors("integer_syntax.json");
  ASSERT_FALSE(cases.items.empty());
  for (const json::value& c : cases.items) {
    const std::string& in = c["in"].text;
    std::optional<std::int64_t> got = parseDecimal(in);
    if (!c["ok"].flag) {
      EXPECT_FALSE(got) << '"' << in << '"';
      continue;
    }
    // asInt reads the number's own text, so values near the 64-bit limits are compared exactly.
    EXPECT_EQ(got, c["value"].asInt()) << '"' << in << '"';
  }
}

TEST(textParse, parseDecimalEdges) {
  // The row ending in 9 has more digits than any 64-bit integer but is no overflow, since leading
  // zeros leave the running value at 0. The twenty nines do overflow.
  struct {
    const char* in;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"-0", 0},
      {"+9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"99999999999999999999", std::nullopt},
      {"-00000000000000000000009", -9},
      {"1-", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimal(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace halvren
