/*
 * Checks the error queue by calling its functions directly on a session, with no dispatcher in
 * between. Entries go in through pushError and come out through errorQuery, which removes what it
 * reports, so the tests read the queue by draining it. The fake device is needed to build the
 * session and to show that no frames are sent.
 */
#include "scpi/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "link/fake_device_testing.h"
#include "scpi/session.h"

namespace halvren {
namespace {

std::string str(const bytes& b) { return std::string(b.begin(), b.end()); }

struct errorQueue : ::testing::Test {
  fakeDevice dev;
  fakeClock clock;
  session s{dev, "M", "F", clock};
};

// Asked twice because the no-error answer must not itself add or consume an entry.
TEST_F(errorQueue, emptyQueueAnswersNoError) {
  EXPECT_EQ(str(errorQuery(s)), "0,\"No error\"\n");
  EXPECT_EQ(str(errorQuery(s)), "0,\"No error\"\n");
}

// Wrapping adds text around an error but keeps its SCPI error, so the client sees the bare code
// and message. An error without one, wrapped or not, becomes -310 and its text is dropped.
TEST_F(errorQueue, entryIsTheScpiErrorFoundOrTransport) {
  struct {
    const char* name;
    error e;
    const char* want;
  } cases[] = {
      {"plain", error::plain("Serial Debug reply timed out"),
       "-310,\"Serial Debug transport error\"\n"},
      {"wrapped plain", error::plain("eof").wrap("", " (restart the bridge to reconnect)"),
       "-310,\"Serial Debug transport error\"\n"},
      {"scpi", error::scpi(undefinedHeader), "-113,\"Undefined header\"\n"},
      {"wrapped scpi", error::scpi(dataUnavailable).wrap("capture: ", "").wrap("a ", " b"),
       "-230,\"Data unavailable\"\n"},
      {"conflict", error::scpi(settingsConflict),
       "-221,\"Settings conflict or control unavailable\"\n"},
      {"invalid", error::scpi(invalidParameter), "-222,\"Invalid parameter\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pushError(s, c.e);
    EXPECT_EQ(str(errorQuery(s)), c.want);
    EXPECT_TRUE(s.errors.empty());
  }
}

// The kinds repeat every three entries, so a swapped or lost entry shows up in the drain. The
// extra error is of a fourth kind, which would stand out had it displaced an older one.
TEST_F(errorQueue, keepsTheOldestSixteenInOrder) {
  const scpiError kinds[] = {undefinedHeader, settingsConflict, invalidParameter};
  for (int i = 0; i < 16; ++i) pushError(s, error::scpi(kinds[i % 3]));
  pushError(s, error::scpi(dataUnavailable));  // the seventeenth is dropped
  ASSERT_EQ(s.errors.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    const auto& k = kinds[i % 3];
    EXPECT_EQ(str(errorQuery(s)), std::to_string(k.code) + ",\"" + k.message + "\"\n") << i;
  }
  EXPECT_EQ(str(errorQuery(s)), "0,\"No error\"\n");
}

TEST_F(errorQueue, clearEmptiesOnlyTheQueue) {
  pushError(s, error::scpi(undefinedHeader));
  pushError(s, error::plain("x"));
  s.waveform.source = 1;
  s.acquisition.singleArmed = true;
  clearErrors(s);
  EXPECT_EQ(str(errorQuery(s)), "0,\"No error\"\n");
  EXPECT_EQ(s.waveform.source, 1);
  EXPECT_TRUE(s.acquisition.singleArmed);
  // Room for sixteen again.
  for (int i = 0; i < 16; ++i) pushError(s, error::plain("x"));
  EXPECT_EQ(s.errors.size(), 16u);
  EXPECT_TRUE(dev.log.empty());
}

}  // namespace
}  // namespace halvren
