/*
 * Checks the parameter parsers with tables of text and expected result. expectParsed compares each
 * outcome, with an empty optional standing for invalidParameter, so accepted and refused inputs
 * share one table.
 */
#include "scpi/params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "base/result_testing.h"

namespace halvren {
namespace {

// What a parser gave: `want`, or -222 when there is none.
template <class T>
void expectParsed(const result<T>& r, std::optional<T> want) {
  if (!want) {
    EXPECT_TRUE(failedWith(r, invalidParameter));
    return;
  }
  // The early return keeps a failed result from being dereferenced while the remaining rows still
  // run.
  EXPECT_TRUE(r) << r.error().text();
  if (!r) return;
  EXPECT_EQ(*r, *want);
}

// A word without a long form must not take the empty parameter for it.
TEST(paramsTest, keywordsTakeWholeWordsAndGiveTheShortForm) {
  constexpr keyword words[] = {{"AUTO", "", 0}, {"NORM", "NORMAL", 1}, {"SING", "SINGLE", 2}};
  struct {
    const char* parameter;
    std::optional<std::uint8_t> want;  // nullopt: -222
  } cases[] = {
      {"AUTO", 0},
      {"NORM", 1},
      {"NORMAL", 1},
      {"SINGLE", 2},
      {"", std::nullopt},
      {"AUT", std::nullopt},
      {"SINGL", std::nullopt},
      {"AUTOMATIC", std::nullopt},
      {"norm", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameter);
    expectParsed(keywordCode(words, c.parameter), c.want);
  }
  EXPECT_EQ(keywordText(words, 1), "NORM");
  // No word has code 7, so the last word's short form is given instead of an error.
  EXPECT_EQ(keywordText(words, 7), "SING");  // past the last word
}

// Rounding first decides the edges: 100.4 becomes 100 and fits, while 100.5 becomes 101 and is
// refused. Likewise -0.4 rounds to zero and passes a minimum of 0, but -0.5 becomes -1. With the
// factor 1e9, 5E-10 gives 0.5 and so 1, the minimum, where 4E-10 gives 0.
TEST(paramsTest, scaledRoundsHalvesAwayFromZeroBeforeTheRangeTest) {
  // The largest 32-bit unsigned value, which a double holds exactly: 4.294967295 times 1e9 just
  // fits and 4.3 does not.
  constexpr double maxU32 = 4294967295.0;
  struct {
    const char* text;
    double factor, minimum, maximum;
    std::optional<std::int64_t> want;  // nullopt: -222
  } cases[] = {
      {"50.5", 1, 0, 100, 51},
      {"100.4", 1, 0, 100, 100},
      {"100.5", 1, 0, 100, std::nullopt},
      {"-0.5", 1, 0, 100, std::nullopt},
      {"-0.4", 1, 0, 100, 0},
      {"0", 1, 0, 100, 0},
      {"100", 1, 0, 100, 100},
      {"1.2345", 1000, -2147483648.0, 2147483647.0, 1235},
      {"-0.0005", 1000, -2147483648.0, 2147483647.0, -1},
      {"-2147483.648", 1000, -2147483648.0, 2147483647.0, -2147483648},
      {"3000000", 1000, -2147483648.0, 2147483647.0, std::nullopt},
      {"2.5E-9", 1e9, 1, maxU32, 3},
      {"4E-10", 1e9, 1, maxU32, std::nullopt},
      {"5E-10", 1e9, 1, maxU32, 1},
      {"4.3", 1e9, 1, maxU32, std::nullopt},
      {"4.294967295", 1e9, 1, maxU32, 4294967295},
      {"1E-3", 1e9, 1, maxU32, 1000000},
      {"1MS", 1e9, 1, maxU32, std::nullopt},
      {"MAX", 1e9, 1, maxU32, std::nullopt},
      {"INF", 1, -1e300, 1e300, std::nullopt},
      {"-INFINITY", 1, -1e300, 1e300, std::nullopt},
      {"NAN", 1, -1e300, 1e300, std::nullopt},
      {"", 1, 0, 100, std::nullopt},
      {"1E308", 1e9, -1e300, 1e300, std::nullopt},  // finite text, infinite product
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expectParsed(scaled(c.text, c.factor, c.minimum, c.maximum), c.want);
  }
}

// The text is compared, not read as a number, so "01" is refused although it equals 1.
TEST(paramsTest, channelAcceptsOnlyItsWords) {
  struct {
    const char* text;
    int want;  // -1: -222
  } cases[] = {
      {"1", 0},    {"CHAN1", 0}, {"CHANNEL1", 0}, {"2", 1},     {"CHAN2", 1}, {"CHANNEL2", 1},
      {"CH1", -1}, {"", -1},     {"3", -1},       {"CHAN", -1}, {"01", -1},   {"CHANNEL12", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // 0 is a valid channel index, so only a negative want stands for a refusal.
    expectParsed(channel(c.text), c.want >= 0 ? std::optional(c.want) : std::nullopt);
  }
}

TEST(paramsTest, toggle) {
  struct {
    const char* in;
    int want;  // 1 true, 0 false, -1 -222
  } cases[] = {
      {"1", 1},  {"ON", 1},  {"0", 0},    {"OFF", 0},   {"", -1},
      {"2", -1}, {"01", -1}, {"ONN", -1}, {"TRUE", -1}, {"1.0", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A want of 0 must become an optional holding false, which is a different expectation from the
    // empty optional made for -1.
    expectParsed(toggle(c.in), c.want >= 0 ? std::optional(c.want == 1) : std::nullopt);
  }
}

}  // namespace
}  // namespace halvren
