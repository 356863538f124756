/*
 * Checks the decoder of the view record against records that viewRecord builds with a few chosen
 * fields. The tests go from the length and mode check, through the plain accessors and the trigger
 * block, to preview(), which turns the trailing samples into a capture. Doubles are mostly
 * compared with EXPECT_EQ, so the expected values repeat the decoder's arithmetic in its own
 * order. The tables run on after a failed row, and a result is dereferenced only once it is known
 * to hold a capture.
 */
#include "link/view.h"

#include <gtest/gtest.h>

#include "link/ops.h"
#include "link/record_testing.h"

namespace halvren {
namespace {

// Works on its own copy, so the record passed in keeps its full length.
bytes cut(bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

TEST(view, validity) {
  const bytes scope = viewRecord{}.build();
  struct {
    const char* name;
    bytes raw;
    bool want;
  } cases[] = {
      {"empty", {}, false},
      {"1 byte", {0}, false},
      {"2-byte DMM", {modeMultimeter, 0}, true},
      {"2-byte GEN", {modeGenerator, 1}, true},
      {"2-byte SCOP", {modeScope, 0}, false},
      {"18-byte SCOP", cut(scope, scopeViewSize - 1), false},
      {"19-byte SCOP", scope, true},
      {"mode 3", {3, 0}, false},
      {"mode 3, long", viewRecord{.mode = 3}.build(), false},
      {"mode 255", {255, 0}, false},
  };
  // The empty and 1-byte rows also need the length tested before the mode byte is read.
  for (const auto& c : cases) EXPECT_EQ(view::valid(c.raw), c.want) << c.name;
}

TEST(view, accessors) {
  // 500 mV is 0x01F4, hence the level bytes F4 01 00 00 at the end of the expected block.
  view v(viewRecord{.flags = flagHeld,
                    .timebaseNanos = 1'000'000,
                    .scaleMillivolts = 500,
                    .sweep = sweepNormal,
                    .source = 0,
                    .slope = 1,
                    .state = stateHeld,
                    .level = 500,
                    .position = 50}
             .build());
  EXPECT_EQ(v.mode(), modeScope);
  EXPECT_TRUE(v.held());
  EXPECT_EQ(v.timebase(), 0.001);
  EXPECT_EQ(v.scale(), 0.5);
  // Position comes before level in the block, unlike in the view.
  EXPECT_EQ(v.trigger(), (triggerBlock{1, 0, 1, 50, 0xF4, 0x01, 0x00, 0x00}));

  view negative(viewRecord{.flags = flagTwoChannels, .level = -1500}.build());
  EXPECT_FALSE(negative.held());
  EXPECT_EQ(negative.level(), -1500);
  EXPECT_EQ(negative.trigger()[4], 0x24);  // -1500 = 0xFFFFFA24
  // The last level byte holds the sign: the block carries all four bytes of the s32.
  EXPECT_EQ(negative.trigger()[7], 0xFF);
}

// Two channels with 601 bytes give 300 samples each, and 2 * 300 + 19 is 619, not the record's
// 620. A single sample is refused because the interval divides by the sample count less one.
TEST(preview, rejectsUnusableRecords) {
  struct {
    const char* name;
    bytes raw;
  } cases[] = {
      {"2-byte DMM view", {modeMultimeter, 0}},
      {"no samples", viewRecord{}.build()},
      {"one sample", viewRecord{.preview = bytes(1, 0)}.build()},
      {"two channels, one sample each",
       viewRecord{.flags = flagTwoChannels, .preview = bytes(2, 0)}.build()},
      {"two channels, odd count",
       viewRecord{.flags = flagTwoChannels, .preview = bytes(601, 0)}.build()},
      {"scale 0", viewRecord{.scaleMillivolts = 0, .preview = bytes(10, 0)}.build()},
      {"timebase 0", viewRecord{.timebaseNanos = 0, .preview = bytes(10, 0)}.build()},
  };
  for (const auto& c : cases) {
    auto r = view(c.raw).preview(1);
    EXPECT_FALSE(r) << c.name;
    if (r) continue;
    EXPECT_TRUE(r.error().is(dataUnavailable)) << c.name << ": " << r.error().text();
  }
}

TEST(preview, smallestRecordHasTwoSamplesAcrossTheScreen) {
  // The view is a temporary; the capture outlives it because preview() copies the samples.
  auto r = view(viewRecord{.timebaseNanos = 1'000'000, .preview = {1, 2}}.build()).preview(0);
  ASSERT_TRUE(r) << r.error().text();
  const capture& c = **r;
  EXPECT_EQ(c.sequence, 0u);
  EXPECT_EQ(c.channels[0].samples.size(), 2u);
  EXPECT_EQ(c.sampleInterval, 0.001 * 10);
  EXPECT_TRUE(c.channels[1].samples.empty());
}

TEST(preview, channelSlots) {
  bytes two(600);
  for (std::size_t i = 0; i < two.size(); ++i) two[i] = i < 300 ? 0x01 : 0x02;
  // 0xF9 has bits 1 and 2 clear, so it must decode like flags 0.
  struct {
    const char* name;
    std::uint8_t flags;
    bytes samples;
    std::size_t want0, want1;  // samples per slot
  } cases[] = {
      {"one channel", 0, bytes(300, 0x01), 300, 0},
      {"one channel, CHAN2", flagChan2Shown, bytes(300, 0x02), 0, 300},
      {"two channels", flagTwoChannels, two, 300, 300},
      {"two channels, bit 2 ignored", flagTwoChannels | flagChan2Shown, two, 300, 300},
      {"other bits ignored", 0xF9, bytes(300, 0x01), 300, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = view(viewRecord{.flags = c.flags, .preview = c.samples}.build()).preview(7);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) continue;
    const capture& cap = **r;
    EXPECT_EQ(cap.channels[0].samples.size(), c.want0);
    EXPECT_EQ(cap.channels[1].samples.size(), c.want1);
    // Each slot got its own block: CHAN1's bytes are 0x01, CHAN2's 0x02.
    EXPECT_EQ(cap.channels[0].samples, bytes(c.want0, 0x81));
    EXPECT_EQ(cap.channels[1].samples, bytes(c.want1, 0x82));
    // 300 samples leave 299 gaps across the 10 divisions of 1 ms.
    EXPECT_EQ(cap.sampleInterval, (0.001 * 10) / 299);
  }
}

TEST(preview, codesAndScaling) {
  auto r = view(viewRecord{.flags = flagTwoChannels,
                           .scaleMillivolts = 1000,
                           .preview = {0x00, 0x7F, 0x80, 0xFF, 0x00, 0x7F, 0x80, 0xFF}}
                    .build())
               .preview(0xFFFFFFFF);
  ASSERT_TRUE(r) << r.error().text();
  const capture& c = **r;
  EXPECT_EQ(c.sequence, 0xFFFFFFFFu);
  for (const trace& t : c.channels) {
    // Signed codes move up by 128: 0 becomes 128, 127 becomes 255, -128 (0x80) becomes 0 and -1
    // (0xFF) becomes 127.
    EXPECT_EQ(t.samples, (bytes{128, 255, 0, 127}));
    EXPECT_EQ(t.gain, 4.0 / 127);
    EXPECT_NEAR(t.gain, 0.0314961, 1e-7);
    EXPECT_EQ(t.zero, 128.0);
  }
}

TEST(preview, originOnlyForStatesWithATriggerPoint) {
  struct {
    std::uint8_t state;
    bool placed;
  } cases[] = {{0, false}, {1, false}, {2, true},  {3, true},
               {4, false}, {5, true},  {6, false}, {255, false}};
  // States 6 and 255 have no name and must leave the origin at 0, like the states without a
  // trigger point.
  for (const auto& c : cases) {
    auto r = view(viewRecord{.timebaseNanos = 1'000'000,
                             .state = c.state,
                             .position = 50,
                             .preview = bytes(300, 0)}
                      .build())
                 .preview(1);
    EXPECT_TRUE(r) << int(c.state) << ": " << r.error().text();
    if (!r) continue;
    const double origin = (*r)->origin;
    if (c.placed) {
      // Half of 10 divisions of 1 ms puts the origin at -5 ms. This line pins the order of the
      // arithmetic to the last bit; the next allows for rounding.
      EXPECT_EQ(origin, (50 * -0.001) / 10) << int(c.state);
      EXPECT_DOUBLE_EQ(origin, -0.005) << int(c.state);
    } else {
      EXPECT_EQ(origin, 0.0) << int(c.state);
    }
  }
}

}  // namespace
}  // namespace halvren
