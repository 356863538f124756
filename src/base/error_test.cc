/*
 * Checks that wrapping adds text around an error while its SCPI error stays reachable through the
 * chain.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace halvren {
namespace {

TEST(error, wrapKeepsInnerScpiErrorFindable) {
  error inner = error::scpi(dataUnavailable);
  error outer = inner.wrap("identify p: ", " (enable Serial Debug on the meter)");
  EXPECT_EQ(outer.text(), "identify p: Data unavailable (enable Serial Debug on the meter)");
  ASSERT_TRUE(outer.findScpi());
  EXPECT_EQ(*outer.findScpi(), dataUnavailable);
  // The wrapper's own scpi_ is empty; only the inner error matches.
  EXPECT_FALSE(outer.is(dataUnavailable));
  EXPECT_FALSE(error::plain("x").wrap("a", "b").findScpi());
}

}  // namespace
}  // namespace halvren
