/*
 * Runs fullCapture against a scripted meter on a fake clock, and parseCapture against records
 * built in memory. In the transfer tests a recordMeter answers through a fakeDevice, whose log
 * then shows which blocks were asked for; hooks on the meter spoil replies or move the clock to
 * reach the retry, deadline and error paths. The parser tests start from an oscrawRecord, change
 * bytes where a fault is wanted, and repair the checksums unless a checksum or the length is
 * itself the point. Error texts are compared in full, so rewording one in the code breaks these
 * tests.
 */
#include "link/oscraw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/little_endian.h"
#include "link/fake_device_testing.h"
#include "link/ops.h"
#include "link/record_testing.h"

namespace halvren {
namespace {

using namespace std::chrono_literals;

// A meter holding `record`: answers opCaptureInfo with `size` and every block read from the
// record. `tamper` may rewrite a block reply; `onRead` runs before each block read.
struct recordMeter {
  // Must stay declared before size: members are initialized in declaration order, and size is
  // taken from this member after r has been moved into it.
  bytes record;
  // The size announced by opCaptureInfo. A test may set it apart from the record's real length, as
  // with 161 for a record of 162 bytes.
  std::uint32_t size;
  std::function<void(std::uint32_t offset, bytes& reply)> tamper;
  std::function<void()> onRead;

  explicit recordMeter(bytes r)
      : record(std::move(r)), size(static_cast<std::uint32_t>(record.size())) {}

  // Acts as the device's respond callback. A block request must be 6 bytes, offset u32 then count
  // u16; other requests fail as a transport error would, so a malformed request shows up as an
  // unexpected error text.
  result<bytes> operator()(std::uint8_t op, byteView p) {
    if (op == opCaptureInfo) {
      bytes reply{0, 0, 0, 0, 0};
      putLe32(&reply[1], size);
      return reply;
    }
    if (op != opCaptureRead || p.size() != 6) return fail("unexpected request");
    // Runs before the reply is made, so a clock advance in here counts as time the request took.
    if (onRead) onRead();
    const std::uint32_t offset = le32(&p[0]);
    const std::uint16_t count = le16(&p[4]);
    // The reply has the full requested length even past the end of the record, where its bytes
    // stay zero. A record shorter than the announced size therefore gives wrong data, not a short
    // block.
    bytes reply(5 + std::size_t{count}, 0);
    putLe32(&reply[1], offset);
    for (std::size_t i = 0; i < count && offset + i < record.size(); ++i) {
      reply[5 + i] = record[offset + i];
    }
    // Comes last, so that the hook gets the finished reply and can change its head, resize it or
    // replace it whole.
    if (tamper) tamper(offset, reply);
    return reply;
  }
};

struct readRequest {
  std::uint32_t offset;
  std::uint16_t count;
};

// Picks the block reads out of the log in the order they were sent, retries included. Each logged
// read needs its 6-byte payload, as the fields are decoded without a length check.
std::vector<readRequest> blockReads(const fakeDevice& d) {
  std::vector<readRequest> out;
  for (const auto& s : d.log) {
    if (s.opcode == opCaptureRead) out.push_back({le32(&s.payload[0]), le16(&s.payload[4])});
  }
  return out;
}

class fullCaptureTest : public ::testing::Test {
 protected:
  fakeClock clock;
  fakeDevice meter;
  result<captureRef> run(recordMeter& m) {
    // std::ref keeps the callback on the caller's own object instead of a copy of it and its
    // record. The meter must therefore outlive the transfer.
    meter.respond = std::ref(m);
    return fullCapture(meter, clock);
  }
};

// Two channels of 65536 samples give 160 + 2 * 65536 = 131232 bytes, the upper size limit. 128
// blocks of 1019 bytes carry 130432 of them, and the last block asks for just the remaining 800.
TEST_F(fullCaptureTest, largestRecordIn129Blocks) {
  recordMeter m(oscrawRecord{.channelMask = 3, .samplesPerChannel = 65536}.build());
  ASSERT_EQ(m.record.size(), 131232u);
  auto r = run(m);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(meter.log.front().opcode, opCaptureInfo);
  EXPECT_TRUE(meter.log.front().payload.empty());
  auto reads = blockReads(meter);
  ASSERT_EQ(reads.size(), 129u);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].offset, i * 1019);
    EXPECT_EQ(reads[i].count, i < 128 ? 1019 : 800);
  }
  // Both sides go through parseCapture, so this comparison is about the transfer: the blocks must
  // have been put together in order. The decoding itself is tested further down.
  auto direct = parseCapture(m.record);
  ASSERT_TRUE(direct);
  EXPECT_EQ((*r)->channels[0].samples, (*direct)->channels[0].samples);
  EXPECT_EQ((*r)->channels[1].samples, (*direct)->channels[1].samples);
}

// The single byte 3 means not ready only in answer to offset 0. Later in the transfer the same
// byte is an invalid block and ends the capture.
TEST_F(fullCaptureTest, notReadyIsRetriedOnlyAtTheStart) {
  recordMeter m(oscrawRecord{.samplesPerChannel = 2000}.build());
  int notReady = 3;
  m.tamper = [&](std::uint32_t offset, bytes& reply) {
    // The offset is tested first, so the counter falls only on reads at 0. From 3 it spoils three
    // replies and lets the fourth through.
    if (offset == 0 && notReady-- > 0) reply = {3};
  };
  auto r = run(m);
  ASSERT_TRUE(r) << r.error().text();
  auto reads = blockReads(meter);
  ASSERT_EQ(reads.size(), 3u + 3);  // 2160 bytes: three blocks
  // Three refused reads and the accepted one are all at offset 0; the reads at 1019 and 2038
  // follow.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(reads[std::size_t(i)].offset, 0u);
  EXPECT_EQ(reads[4].offset, 1019u);
  EXPECT_EQ(clock.now(), fakeClock{}.now());  // retried without a pause

  fakeDevice again;
  recordMeter later(oscrawRecord{.samplesPerChannel = 2000}.build());
  later.tamper = [](std::uint32_t offset, bytes& reply) {
    if (offset == 1019) reply = {3};
  };
  again.respond = std::ref(later);
  auto bad = fullCapture(again, clock);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "full capture changed or returned an invalid block");
}

TEST_F(fullCaptureTest, notReadyForeverRunsIntoTheDeadline) {
  recordMeter m(oscrawRecord{}.build());
  // The retry takes no time on the fake clock, so this advance is what brings the deadline nearer.
  // Without it the retry loop would not end.
  m.onRead = [&] { clock.advance(1s); };
  m.tamper = [](std::uint32_t, bytes& reply) { reply = {3}; };
  timePoint start = clock.now();
  auto r = run(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "full capture deadline exceeded");
  EXPECT_GT(clock.now(), start + 15s);
  EXPECT_EQ(blockReads(meter).size(), 16u);  // at 0 s .. 15 s; 16 s is past the deadline
}

// The limit is inclusive: a request may still go out at exactly 15 s, but not 1 ns later. The
// record is 1660 bytes, so the test before the second block decides the outcome.
TEST_F(fullCaptureTest, deadlineIsTestedBeforeEachRequest) {
  struct {
    const char* name;
    std::chrono::nanoseconds firstBlockTakes;
    bool ok;
  } cases[] = {
      {"exactly at the deadline", 15s, true},
      {"just after", 15s + 1ns, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeClock clk;
    fakeDevice dev;
    recordMeter m(oscrawRecord{.samplesPerChannel = 1500}.build());  // two blocks
    bool first = true;
    m.onRead = [&] {
      // Only the first read moves the clock; the second block then arrives with no further delay.
      if (first) clk.advance(c.firstBlockTakes);
      first = false;
    };
    dev.respond = std::ref(m);
    auto r = fullCapture(dev, clk);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), "full capture deadline exceeded");
      // One logged read shows that the deadline stopped the second request before it was sent.
      EXPECT_EQ(blockReads(dev).size(), 1u);
    }
  }
}

// A good block has status 0, the requested offset echoed and exactly the requested number of
// bytes. Each case breaks one of these, or sends a single byte other than 3, and they all end in
// the same error.
TEST_F(fullCaptureTest, invalidBlocks) {
  struct {
    const char* name;
    std::function<void(std::uint32_t, bytes&)> tamper;
  } cases[] = {
      {"status 1", [](std::uint32_t, bytes& r) { r[0] = 1; }},
      {"wrong echoed offset", [](std::uint32_t o, bytes& r) { putLe32(&r[1], o + 1); }},
      {"one byte short", [](std::uint32_t, bytes& r) { r.pop_back(); }},
      {"one byte long", [](std::uint32_t, bytes& r) { r.push_back(0); }},
      {"empty", [](std::uint32_t, bytes& r) { r.clear(); }},
      {"not ready byte 2", [](std::uint32_t, bytes& r) { r = {2}; }},
      {"second block bad",
       [](std::uint32_t o, bytes& r) {
         // Leaves the first block good, to show that later blocks are checked too.
         if (o > 0) r[0] = 7;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case, so that no callback or log carries over from the one before.
    fakeDevice dev;
    recordMeter m(oscrawRecord{.samplesPerChannel = 1500}.build());
    m.tamper = c.tamper;
    dev.respond = std::ref(m);
    auto r = fullCapture(dev, clock);
    EXPECT_FALSE(r);
    // error() is meaningful only on a failed result. Skipping the case, rather than stopping with
    // an ASSERT, lets the remaining cases run.
    if (r) continue;
    EXPECT_EQ(r.error().text(), "full capture changed or returned an invalid block");
  }
}

// A malformed info reply and an unusable size are told apart: the first gives the SCPI error
// dataUnavailable, the second a plain text error without a SCPI code.
TEST_F(fullCaptureTest, infoReplyChecks) {
  struct {
    const char* name;
    // Status, then the size with its low byte first: A1 00 02 00 is 0x200A1 = 131233, one above
    // the maximum. The status 1 case carries 256, a legal size, so that only the status can refuse
    // it.
    bytes info;
    const char* want;  // nullptr: -230
  } cases[] = {
      {"4 bytes", {0, 0, 1, 0}, nullptr},
      {"6 bytes", {0, 0, 1, 0, 0, 0}, nullptr},
      {"status 1", {1, 0, 1, 0, 0}, nullptr},
      {"size 0", {0, 0, 0, 0, 0}, "invalid full capture size"},
      {"size 160", {0, 160, 0, 0, 0}, "invalid full capture size"},
      {"size 131233", {0, 0xA1, 0x00, 0x02, 0x00}, "invalid full capture size"},
      {"size 4 GiB", {0, 0xFF, 0xFF, 0xFF, 0xFF}, "invalid full capture size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeDevice dev;
    // A queued reply is enough here, because the transfer must stop after the info request.
    dev.replies.push_back(c.info);
    auto r = fullCapture(dev, clock);
    EXPECT_FALSE(r);
    if (r) continue;
    if (c.want) {
      EXPECT_EQ(r.error().text(), c.want);
      EXPECT_FALSE(r.error().findScpi());
    } else {
      EXPECT_TRUE(r.error().is(dataUnavailable)) << r.error().text();
    }
    EXPECT_EQ(dev.log.size(), 1u);  // no block was asked for
  }
}

// 161 is the smallest size the transfer accepts, one more than the bare header. The parser then
// refuses the cut record, whose header still states 2 data bytes where 1 arrived.
TEST_F(fullCaptureTest, size161IsTransferredButCannotParse) {
  bytes rec = oscrawRecord{.samplesPerChannel = 2}.build();
  ASSERT_EQ(rec.size(), 162u);
  recordMeter m(rec);
  m.size = 161;
  auto r = run(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid OSCRAW1 header or CRC");
  auto reads = blockReads(meter);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].count, 161);
}

// A failure of the link must reach the caller with its own text, whether it strikes the info
// request or a later block, and must not turn into the invalid block error.
TEST_F(fullCaptureTest, transportErrorsPassUnchanged) {
  fakeDevice dev;
  dev.replies.push_back(fail("Serial Debug reply timed out"));
  auto r = fullCapture(dev, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Serial Debug reply timed out");

  recordMeter m(oscrawRecord{.samplesPerChannel = 1500}.build());
  fakeDevice dev2;
  dev2.respond = [&](std::uint8_t op, byteView p) -> result<bytes> {
    // The info reply and the first block come from the meter; the read at offset 1019 fails.
    if (op == opCaptureRead && le32(&p[0]) > 0) return fail("read /dev/ttyACM0: gone");
    return m(op, p);
  };
  auto r2 = fullCapture(dev2, clock);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "read /dev/ttyACM0: gone");
}

// A valid record of two channels with a trigger index, for breaking one field at a time.
bytes validRecord() {
  // The record is 160 + 2 * 1000 = 2160 bytes, and trigger index 500 is inside the 1000 samples.
  // The cases below rely on these numbers, such as 1999 for a wrong dataLength.
  return oscrawRecord{
      .channelMask = 3, .samplesPerChannel = 1000, .captureFlags = 2, .triggerIndex = 500}
      .build();
}

// Each case breaks a valid record and names the error it must give. The checksums cover header and
// data, so a changed field would normally end in the header error; repairing them lets the parser
// get as far as the check under test.
TEST(parseCapture, rejectsCorruptRecords) {
  const std::string header = "invalid OSCRAW1 header or CRC";
  const std::string metadata = "invalid OSCRAW1 sample metadata";
  const std::string trigger = "invalid OSCRAW1 trigger index";
  const std::string calibration = "capture channel has no valid voltage calibration";
  // Offset of a calibration field in the record: calibrationValid of CHAN2 is 96 + 27 = 123.
  auto cal = [](std::size_t ch, std::size_t field) { return oscrawAt::calibration[ch] + field; };
  struct {
    const char* name;
    std::function<void(bytes&)> breakIt;
    // True where the changed field itself must be refused. False where the checksum is to catch
    // the change, or where the record is too short to hold one.
    bool fixCrc;
    std::string want;
  } cases[] = {
      {"empty", [](bytes& r) { r.clear(); }, false, header},
      {"159 bytes", [](bytes& r) { r.resize(159); }, false, header},
      {"magic", [](bytes& r) { r[0] = 'X'; }, true, header},
      {"magic zero byte", [](bytes& r) { r[7] = ' '; }, true, header},
      {"headerSize 161", [](bytes& r) { putLe16(&r[oscrawAt::headerSize], 161); }, true, header},
      {"version 2", [](bytes& r) { putLe16(&r[oscrawAt::version], 2); }, true, header},
      {"version 5", [](bytes& r) { putLe16(&r[oscrawAt::version], 5); }, true, header},
      {"dataLength", [](bytes& r) { putLe32(&r[oscrawAt::dataLength], 1999); }, true, header},
      {"data byte changed", [](bytes& r) { r[500] ^= 1; }, false, header},
      {"reserved header byte changed", [](bytes& r) { r[20] ^= 1; }, false, header},
      {"dataCrc", [](bytes& r) { r[oscrawAt::dataCrc] ^= 1; }, false, header},
      {"headerCrc", [](bytes& r) { r[oscrawAt::headerCrc] ^= 1; }, false, header},
      {"header checked before metadata",
       [](bytes& r) {
         // Two faults at once: the version must be reported, not the channel mask.
         putLe16(&r[oscrawAt::version], 5);
         r[oscrawAt::channelMask] = 0;
       },
       true, header},
      {"channelMask 0", [](bytes& r) { r[oscrawAt::channelMask] = 0; }, true, metadata},
      {"channelMask 4", [](bytes& r) { r[oscrawAt::channelMask] = 4; }, true, metadata},
      {"channelMask 1 on two channels' data", [](bytes& r) { r[oscrawAt::channelMask] = 1; }, true,
       metadata},
      {"samples 1", [](bytes& r) { putLe32(&r[oscrawAt::samplesPerChannel], 1); }, true, metadata},
      {"samples 65537", [](bytes& r) { putLe32(&r[oscrawAt::samplesPerChannel], 65537); }, true,
       metadata},
      // Data lengths that agree with the count, so that only the count's own bounds refuse them.
      {"one sample, data to match",
       [](bytes& r) { r = oscrawRecord{.samplesPerChannel = 1, .samples = {0x01}}.build(); }, true,
       metadata},
      {"one sample of two channels, data to match",
       [](bytes& r) {
         r = oscrawRecord{.channelMask = 3, .samplesPerChannel = 1, .samples = {0x01, 0x02}}
                 .build();
       },
       true, metadata},
      {"samples 65537, data to match",
       [](bytes& r) { r = oscrawRecord{.samplesPerChannel = 65537}.build(); }, true, metadata},
      {"samples 999", [](bytes& r) { putLe32(&r[oscrawAt::samplesPerChannel], 999); }, true,
       metadata},
      {"rateNumerator 0", [](bytes& r) { putLe32(&r[oscrawAt::rateNumerator], 0); }, true,
       metadata},
      {"rateDenominator 0", [](bytes& r) { putLe32(&r[oscrawAt::rateDenominator], 0); }, true,
       metadata},
      {"data one byte short",
       [](bytes& r) {
         // Shorten first, then store the new length: the header now agrees with the 1999 data
         // bytes, and only 2 * 1000 samples contradicts them.
         r.pop_back();
         putLe32(&r[oscrawAt::dataLength], static_cast<std::uint32_t>(r.size() - 160));
       },
       true, metadata},
      {"triggerIndex = samples", [](bytes& r) { putLe32(&r[oscrawAt::triggerIndex], 1000); }, true,
       trigger},
      {"triggerIndex huge", [](bytes& r) { putLe32(&r[oscrawAt::triggerIndex], 0xFFFFFFFF); }, true,
       trigger},
      {"gainDenominator 0", [&](bytes& r) { putLe32(&r[cal(0, oscrawAt::gainDenominator)], 0); },
       true, calibration},
      {"gainNumerator 0 (gain 0)",
       [&](bytes& r) { putLe32(&r[cal(0, oscrawAt::gainNumerator)], 0); }, true, calibration},
      {"gainScale negative", [&](bytes& r) { putF64(&r[cal(0, oscrawAt::gainScale)], -0.01); },
       true, calibration},
      {"gainScale NaN", [&](bytes& r) { putF64(&r[cal(0, oscrawAt::gainScale)], std::nan("")); },
       true, calibration},
      {"gainScale infinite",
       [&](bytes& r) {
         putF64(&r[cal(0, oscrawAt::gainScale)], std::numeric_limits<double>::infinity());
       },
       true, calibration},
      {"zeroOffset infinite",
       [&](bytes& r) {
         putF64(&r[cal(0, oscrawAt::zeroOffset)], -std::numeric_limits<double>::infinity());
       },
       true, calibration},
      {"calibrationValid 0", [&](bytes& r) { r[cal(0, oscrawAt::calibrationValid)] = 0; }, true,
       calibration},
      {"calibrationValid 2", [&](bytes& r) { r[cal(0, oscrawAt::calibrationValid)] = 2; }, true,
       calibration},
      {"CHAN2 calibrationValid 0", [&](bytes& r) { r[cal(1, oscrawAt::calibrationValid)] = 0; },
       true, calibration},
  };
  for (const auto& c : cases) {
    bytes rec = validRecord();
    c.breakIt(rec);
    if (c.fixCrc) fixCrcs(rec);
    auto r = parseCapture(rec);
    EXPECT_FALSE(r) << c.name;
    if (r) continue;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_FALSE(r.error().findScpi()) << c.name;
  }
}

// The signed samples become unsigned codes by inverting bit 7, which adds 128: 0 becomes 0x80 and
// -1 (0xFF) becomes 0x7F. The zero point moves along with them, as 128 + zeroOffset.
TEST(parseCapture, decodesTwoInterleavedChannels) {
  bytes data;
  for (std::uint8_t j = 0; j < 4; ++j) {
    data.push_back(j);                                    // CHAN1: 0, 1, 2, 3
    data.push_back(static_cast<std::uint8_t>(0xFF - j));  // CHAN2: -1, -2, -3, -4
  }
  auto r = parseCapture(
      oscrawRecord{.version = 4,
                   .channelMask = 3,
                   .samplesPerChannel = 4,
                   .rateNumerator = 1'000'000,
                   .rateDenominator = 1,
                   .sequence = 4242,
                   .captureFlags = 0xFD,  // bit 1 clear: the trigger index is not read
                   .triggerIndex = 99999,
                   .calibration = {channelCalibration{.gainNumerator = 3,
                                                      .gainDenominator = 7,
                                                      .gainScale = 0.1,
                                                      .zeroOffset = -3.5},
                                   channelCalibration{.gainScale = 0.02, .zeroOffset = 2}},
                   .samples = data}
          .build());
  ASSERT_TRUE(r) << r.error().text();
  const capture& c = **r;
  EXPECT_EQ(c.sequence, 4242u);
  EXPECT_EQ(c.sampleInterval, 0.000001);
  // Had the index 99999 been read, it would have been refused, as the record has only 4 samples.
  EXPECT_EQ(c.origin, 0.0);
  EXPECT_EQ(c.channels[0].samples, (bytes{0x80, 0x81, 0x82, 0x83}));
  EXPECT_EQ(c.channels[1].samples, (bytes{0x7F, 0x7E, 0x7D, 0x7C}));
  // Compared exactly, so the order of operations counts: numerator times scale, then divided by
  // the denominator. Another order may round differently.
  EXPECT_EQ(c.channels[0].gain, (3 * 0.1) / 7);
  // 128 - 3.5; CHAN2 below has 128 + 2.
  EXPECT_EQ(c.channels[0].zero, 124.5);
  EXPECT_EQ(c.channels[1].gain, 0.02);
  EXPECT_EQ(c.channels[1].zero, 130.0);
}

// Every sample of every channel, at lengths that end on a whole decoding block and past one: each
// code is its byte with bit 7 inverted, taken from its own channel's place in the data.
TEST(parseCapture, decodesEverySampleOfLongRecords) {
  for (std::uint8_t mask : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}}) {
    for (std::uint32_t samples : {16u, 31u, 1000u, 65536u}) {
      const std::size_t n = mask == 3 ? 2 : 1;
      bytes data(n * samples);
      for (std::size_t i = 0; i < data.size(); ++i) {
        // The i / 256 term shifts each run of 256 bytes: byte 0 is 0 but byte 256 is 1, so data
        // taken from the wrong run does not match.
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);  // no period of 16 or 32
      }
      auto r = parseCapture(
          oscrawRecord{.channelMask = mask, .samplesPerChannel = samples, .samples = data}.build());
      ASSERT_TRUE(r) << r.error().text();
      // Position of the channel among those present, not its number. CHAN2 alone has k = 0 and
      // reads data[j]; next to CHAN1 it has k = 1 and reads data[2 * j + 1].
      std::size_t k = 0;
      for (std::size_t ch = 0; ch < 2; ++ch) {
        const bytes& got = (*r)->channels[ch].samples;
        if ((mask & (1u << ch)) == 0) {
          EXPECT_TRUE(got.empty());
          continue;
        }
        bytes want(samples);
        for (std::size_t j = 0; j < samples; ++j) want[j] = data[n * j + k] ^ 0x80u;
        EXPECT_EQ(got, want) << "mask " << int(mask) << ", " << samples << " samples, CHAN"
                             << ch + 1;
        ++k;
      }
    }
  }
}

// CHAN1 is absent, so its zero denominator and cleared valid flag must not cause a refusal. CHAN2
// must use the second calibration block although its samples come first in the data: its gain is 2
// * 0.5 / 1 = 1.
TEST(parseCapture, chan2AloneTakesItsOwnCalibration) {
  auto r = parseCapture(oscrawRecord{
      .channelMask = 2,
      .samplesPerChannel = 3,
      .calibration = {channelCalibration{.gainDenominator = 0, .calibrationValid = 0},
                      channelCalibration{.gainNumerator = 2, .gainScale = 0.5}},
      .samples = {0x00, 0x7F,
                  0x80}}.build());
  ASSERT_TRUE(r) << r.error().text();
  const capture& c = **r;
  EXPECT_TRUE(c.channels[0].samples.empty());
  EXPECT_EQ(c.channels[1].samples, (bytes{0x80, 0xFF, 0x00}));
  EXPECT_EQ(c.channels[1].gain, 1.0);
  EXPECT_EQ(c.channels[1].zero, 128.0);
}

// Time zero is the trigger, so the first sample lies at -triggerIndex * interval, with interval =
// denominator / numerator: 500 samples of 1 us give -0.0005 s. The last case uses index 999, the
// highest allowed for the default 1000 samples.
TEST(parseCapture, triggerIndexPlacesTheOrigin) {
  struct {
    std::uint32_t numerator, denominator, triggerIndex;
    double interval, origin;
  } cases[] = {
      {1'000'000, 1, 500, 0.000001, -0.0005},
      {1'000'000, 1, 0, 0.000001, 0},
      {3, 1'000'000'000, 999, 1'000'000'000.0 / 3, -999 * (1'000'000'000.0 / 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.numerator) + "/" + std::to_string(c.denominator) +
                 ", trigger at " + std::to_string(c.triggerIndex));
    auto r = parseCapture(oscrawRecord{.rateNumerator = c.numerator,
                                       .rateDenominator = c.denominator,
                                       .captureFlags = 2,
                                       .triggerIndex = c.triggerIndex}
                              .build());
    EXPECT_TRUE(r) << r.error().text();
    if (!r) continue;
    EXPECT_EQ((*r)->sampleInterval, c.interval);
    // The decimal in the table may differ from the product in its last bits, so this check allows
    // a few units of rounding; the next one holds the parser to the exact formula.
    EXPECT_DOUBLE_EQ((*r)->origin, c.origin);
    EXPECT_EQ((*r)->origin, -static_cast<double>(c.triggerIndex) * c.interval);
  }
}

// Two samples of one channel, the lower bound of samplesPerChannel, make a record of 162 bytes.
TEST(parseCapture, smallestRecord) {
  auto r = parseCapture(oscrawRecord{.samplesPerChannel = 2, .samples = {0x01, 0xFE}}.build());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->channels[0].samples, (bytes{0x81, 0x7E}));
  EXPECT_TRUE((*r)->channels[1].samples.empty());
}

}  // namespace
}  // namespace halvren
