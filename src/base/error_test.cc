#include "base/error.h"

#include <gtest/gtest.h>

#include "base/io.h"

namespace halvren {
namespace {

TEST(error, wrapKeepsInnerScpiErrorFindable) {
  error inner = error::scpi(dataUnavailable);
  error outer = inner.wrap("identify p: ", " (enable Serial Debug on the meter)");
  EXPECT_EQ(outer.text(), "identify p: Data unavailable (enable Serial Debug on the meter)");
  ASSERT_TRUE(outer.findScpi());
  EXPECT_EQ(*outer.findScpi(), dataUnavailable);
  EXPECT_FALSE(outer.is(dataUnavailable));
  EXPECT_FALSE(error::plain("x").wrap("a", "b").findScpi());
}

// A sink that takes at most `chunk` bytes per call and records everything.
struct choppySink : byteSink {
  std::size_t chunk;
  bytes got;
  explicit choppySink(std::size_t c) : chunk(c) {}
  result<std::size_t> write(byteView data) override {
    std::size_t n = std::min(chunk, data.size());
    got.insert(got.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
};

TEST(writeAll, loopsOverPartialWritesAndFailsOnZero) {
  bytes data{1, 2, 3, 4, 5};
  choppySink one(1);
  ASSERT_TRUE(writeAll(one, data));
  EXPECT_EQ(one.got, data);

  choppySink none(0);
  auto r = writeAll(none, data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "short write");
  EXPECT_TRUE(writeAll(none, {}));  // an empty buffer writes nothing and succeeds
}

}  // namespace
}  // namespace halvren
