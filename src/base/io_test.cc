#include "base/io.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace halvren {
namespace {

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
