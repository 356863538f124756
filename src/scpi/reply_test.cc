/*
 * Checks the bytes of each reply form: text and integers end in LF, verbatim adds nothing, and a
 * block carries its length in front. It also builds replies in recycled storage, which the
 * builders share per thread.
 */
#include "scpi/reply.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace halvren {
namespace {

std::string str(const bytes& b) { return std::string(b.begin(), b.end()); }

TEST(reply, textAndInteger) {
  EXPECT_EQ(str(text("")), "\n");
  EXPECT_EQ(str(text("EDGE")), "EDGE\n");
  // Empty parts add nothing, and the single LF comes after the last part.
  EXPECT_EQ(str(text({"Halvren,", "M1", "", ",,", "V1.0"})), "Halvren,M1,,V1.0\n");
  EXPECT_EQ(str(text({""})), "\n");
  struct {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0\n"},
      {1, "1\n"},
      {-113, "-113\n"},
      {65536, "65536\n"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808\n"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(integer(c.n)), c.want) << c.n;
}

// A reply built in the buffer of one written before holds its own bytes only, whatever came first.
TEST(reply, aRecycledBufferKeepsNothingOfTheLastReply) {
  // text appends to the buffer it takes over, so a spare that was not cleared would put this long
  // line in front of "50".
  recycleReply(text("Halvren,M1,,V1.0 and a long tail"));
  EXPECT_EQ(str(text("50")), "50\n");
  recycleReply(integer(-9223372036854775807));
  const std::uint8_t identity[] = {'I', 'D', '\n'};
  EXPECT_EQ(str(verbatim(identity)), "ID\n");
  recycleReply(text("x"));
  EXPECT_EQ(str(verbatim({})), "");
  EXPECT_EQ(str(text({"a", "b"})), "ab\n");
}

// The digit after # says how many length digits follow: 131232 has six, hence #6131232. An empty
// block still has a length, 0, which makes it #10.
TEST(reply, blockHeaderCountsLengthDigits) {
  struct {
    std::size_t size;
    const char* header;
  } cases[] = {
      {0, "#10"}, {1, "#11"}, {9, "#19"}, {10, "#210"}, {1024, "#41024"}, {131232, "#6131232"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    bytes data(c.size);
    // A changing pattern, so that shifted or repeated data would not compare equal.
    for (std::size_t i = 0; i < c.size; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    bytes want(c.header, c.header + std::char_traits<char>::length(c.header));
    want.insert(want.end(), data.begin(), data.end());
    want.push_back('\n');
    EXPECT_EQ(block(data), want);
  }
}

}  // namespace
}  // namespace halvren
