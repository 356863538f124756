/*
 * Checks the WAV: commands, and the window, point-byte and preamble arithmetic under them, against
 * a fake meter. Pure functions are tested from tables. Command tests go through the dispatcher,
 * and their requests land in a responder that reads the fixture's view, record and link flag at
 * the moment of the request, so a test changes the meter's answer just by assigning those members.
 * Replies come back through unblock and parseFrame, which strip the block header and split a frame
 * into text lines and points. Many tables build a new session per row, because settings, the kept
 * snapshot and the preview number live in the session.
 */
#include "scpi/waveform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/little_endian.h"
#include "link/fake_device_testing.h"
#include "link/ops.h"
#include "link/record_testing.h"
#include "scpi/dispatch.h"
#include "scpi/session.h"

namespace halvren {
namespace {

std::string str(const bytes& b) { return std::string(b.begin(), b.end()); }

// A header after "WAV:" through the dispatcher.
result<bytes> wav(session& s, std::string_view header, std::string_view parameter) {
  return command(s, "WAV:" + std::string(header), parameter);
}

// The data of one definite-length block that makes up the whole reply, LF included.
bytes unblock(const bytes& reply) {
  EXPECT_GE(reply.size(), 3u);
  EXPECT_EQ(reply.front(), '#');
  EXPECT_EQ(reply.back(), '\n');
  // The header is '#', one digit giving the number of length digits, then the length. A reply
  // starting "#3300" gives 3 digits and length 300, so the data starts at index 5 and the whole
  // reply is 306 bytes with its LF.
  std::size_t digits = static_cast<std::size_t>(reply[1] - '0');
  std::size_t length = std::stoul(
      std::string(reply.begin() + 2, reply.begin() + 2 + static_cast<std::ptrdiff_t>(digits)));
  std::size_t at = 2 + digits;
  // Equality, not a lower bound: a second block or stray text after the first one fails here.
  EXPECT_EQ(reply.size(), at + length + 1);
  return bytes(reply.begin() + static_cast<std::ptrdiff_t>(at),
               reply.begin() + static_cast<std::ptrdiff_t>(at + length));
}

// A frame split into its text lines and the bytes after them.
struct parsedFrame {
  std::vector<std::string> lines;  // head line, then one line per channel
  bytes points;
};

// Takes the channel count from the head line to know how many text lines follow. Whatever comes
// after them is points, which may themselves contain LF bytes, so the split cannot simply search
// for the last LF.
parsedFrame parseFrame(const bytes& reply) {
  bytes data = unblock(reply);
  parsedFrame f;
  std::size_t at = 0;
  auto nextLine = [&] {
    std::size_t lf = at;
    while (lf < data.size() && data[lf] != '\n') ++lf;
    std::string line(data.begin() + static_cast<std::ptrdiff_t>(at),
                     data.begin() + static_cast<std::ptrdiff_t>(lf));
    // Steps over the LF. If the line ran to the end of the data without one, this leaves at one
    // past the end, which is why the points below start at the smaller of at and the data size.
    at = lf + 1;
    return line;
  };
  f.lines.push_back(nextLine());
  // The head line is "sequence,channels": "1,2" means two channel lines follow.
  std::size_t channels = std::stoul(f.lines[0].substr(f.lines[0].find(',') + 1));
  for (std::size_t i = 0; i < channels; ++i) f.lines.push_back(nextLine());
  f.points.assign(data.begin() + static_cast<std::ptrdiff_t>(std::min(at, data.size())),
                  data.end());
  return f;
}

// Maps success to 0, so one comparison covers both good and failing table rows. An error that
// carries no SCPI code, such as the plain "link down", counts as -310.
std::int64_t codeOf(const result<bytes>& r) {
  if (r) return 0;
  auto e = r.error().findScpi();
  return e ? e->code : -310;
}

// Builds a capture whose samples are all zero; the window tests depend on the trace lengths alone.
// A length of 0 stands for a channel that is not there.
std::shared_ptr<capture> captureOf(std::size_t samples0, std::size_t samples1 = 0) {
  auto c = std::make_shared<capture>();
  c->sampleInterval = 1e-6;
  c->channels[0].samples.resize(samples0);
  c->channels[1].samples.resize(samples1);
  return c;
}

bytes codes(std::initializer_list<int> v) {
  bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// A meter in oscilloscope mode that answers views with `viewBytes` and serves `record` as its
// full capture. `viewDown` makes view requests fail as a broken link would.
struct waveFixture : ::testing::Test {
  fakeDevice meter;
  fakeClock clock;
  // Declared after meter and clock, which it is built from: members are constructed in order of
  // declaration and destroyed in reverse, so both outlive the session.
  session s{meter, "M", "1.0", clock};
  bytes viewBytes = viewRecord{.state = stateAuto, .preview = bytes(300, 0)}.build();
  // Sequence 77 is far from the small numbers given to previews, so a reply shows by its number
  // whether the full capture was used. With samples left empty, the tests below expect sample k to
  // arrive as the low byte of k ^ 0x80.
  bytes record = oscrawRecord{.samplesPerChannel = 1000, .sequence = 77, .samples = {}}.build();
  bool viewDown = false;

  void SetUp() override {
    // Captures this, not copies, so changes to viewBytes, record or viewDown take effect on the
    // next request without installing a new responder.
    meter.respond = [this](std::uint8_t op, byteView payload) -> result<bytes> {
      if (op == opView) {
        if (viewDown) return fail("link down");
        return viewBytes;
      }
      if (op == opCaptureInfo) {
        // Reply layout: one zero byte, then the record size as a little-endian 32-bit number.
        bytes r(5, 0);
        putLe32(&r[1], static_cast<std::uint32_t>(record.size()));
        return r;
      }
      // A read request is a 32-bit offset followed by a 16-bit count, both little-endian. The
      // reply repeats the offset after one zero byte and then carries the data. The range must lie
      // inside record, whose size the info reply has given.
      if (op == opCaptureRead && payload.size() == 6) {
        std::uint32_t offset = le32(payload.data());
        std::uint16_t count = le16(payload.data() + 4);
        bytes r(5, 0);
        putLe32(&r[1], offset);
        r.insert(r.end(), record.begin() + offset, record.begin() + offset + count);
        return r;
      }
      return fail("unexpected request");
    };
  }

  result<bytes> run(std::string_view header, std::string_view parameter = "") {
    return wav(s, header, parameter);
  }
  // Counts over the whole log, so a test that wants the requests of one step has to clear
  // meter.log first.
  std::size_t requests(std::uint8_t op) const {
    std::size_t n = 0;
    for (const auto& r : meter.log) n += r.opcode == op ? 1 : 0;
    return n;
  }
};

TEST(waveWindow, arithmetic) {
  struct {
    const char* name;
    std::size_t samples0, samples1;
    // start and stop are 1-based and inclusive, while the resulting first is a 0-based index: 101
    // to 200 gives first 100 and count 100. A stop of 0 means the end of the capture, and points 0
    // means one point per sample.
    std::int64_t start, stop, points;
    bool envelope;
    // Both divisions round up. 1000 samples in 400 points give stride 3, then 334 points; 10
    // samples in 4 points give stride 3, then 4 points. The result can therefore have fewer points
    // than were asked for, but not more. An empty window has all three fields 0.
    windowSpan want;
  } cases[] = {
      {"decimated", 1000, 0, 1, 0, 400, false, {0, 3, 334}},
      {"middle at full resolution", 1000, 0, 101, 200, 0, false, {100, 1, 100}},
      {"stop cut to the capture", 1000, 0, 1, 5000, 0, false, {0, 1, 1000}},
      {"stop before start", 1000, 0, 200, 100, 0, false, {0, 0, 0}},
      {"start beyond the capture", 1000, 0, 1001, 0, 0, false, {0, 0, 0}},
      {"stop equal to start", 1000, 0, 50, 50, 0, false, {49, 1, 1}},
      {"short window in few points", 1000, 0, 1, 10, 4, false, {0, 3, 4}},
      {"more points than samples", 1000, 0, 1, 10, 400, false, {0, 1, 10}},
      {"envelope ignores start and stop", 1000, 0, 200, 100, 400, true, {0, 3, 334}},
      {"only the second channel", 0, 1000, 1, 0, 0, false, {0, 1, 1000}},
      {"no samples at all", 0, 0, 1, 0, 0, true, {0, 0, 0}},
  };
  fakeDevice meter;
  fakeClock clock;
  for (const auto& c : cases) {
    session s(meter, "M", "1.0", clock);
    s.waveform.start = c.start;
    s.waveform.stop = c.stop;
    auto w = window(s, *captureOf(c.samples0, c.samples1), c.points, c.envelope);
    EXPECT_EQ(w.first, c.want.first) << c.name;
    EXPECT_EQ(w.stride, c.want.stride) << c.name;
    EXPECT_EQ(w.count, c.want.count) << c.name;
  }
}

TEST(waveBytes, strideAndPeak) {
  bytes ramp;
  // Sample k has the value 10 * k, at most 190, so no value wraps and each expected byte names the
  // sample it came from.
  for (int k = 0; k < 20; ++k) ramp.push_back(static_cast<std::uint8_t>(10 * k));
  struct {
    const char* name;
    bytes samples;
    std::int64_t first, stride, count;
    // With peak each point becomes a minimum and a maximum, so the output has 2 * count bytes. The
    // last range may pass the end of the window but stops at the end of the trace: in the ramp,
    // point 3 covers samples 9 to 11 and gives 90 and 110, while in the five-sample trace the last
    // range holds only 250 and gives it twice.
    bool peak;
    bytes want;
  } cases[] = {
      {"stride", codes({10, 200, 30, 40, 250}), 0, 2, 3, false, codes({10, 30, 250})},
      {"peak, last point cut by the trace", codes({10, 200, 30, 40, 250}), 0, 2, 3, true,
       codes({10, 200, 30, 40, 250, 250})},
      // Window of 10 samples in 4 points: the last range runs past the window to 11.
      {"peak, last range cut only at the limit", ramp, 0, 3, 4, true,
       codes({0, 20, 30, 50, 60, 80, 90, 110})},
      {"peak compares unsigned codes", codes({0x7f, 0x80, 0x00, 0xff}), 0, 4, 1, true,
       codes({0x00, 0xff})},
      {"offset window", ramp, 5, 5, 2, false, codes({50, 100})},
      {"single-sample points at stride 1", codes({3, 4}), 0, 1, 2, true, codes({3, 3, 4, 4})},
      {"nothing to send", ramp, 0, 0, 0, false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(waveBytes(c.samples, c.first, c.stride, c.count, c.peak), c.want) << c.name;
  }
}

TEST(wavePreamble, fields) {
  capture c;
  c.sampleInterval = 1e-6;
  c.origin = -0.0005;
  // The expected y origin is this offset less the reference 128: 124.5 - 128 = -3.5.
  trace t{bytes(1000), 0.01, 124.5};
  struct {
    // The x fields follow the window: the increment is stride times the sample interval (3 *
    // 1e-6), and the origin moves by first intervals (-0.0005 + 100 * 1e-6 = -0.0004). The points
    // field holds count even in peak mode, where twice as many bytes are sent.
    std::int64_t first, stride, count;
    bool peak;
    const char* want;
  } cases[] = {
      {0, 1, 1000, false, "0,0,1000,1,1e-06,-0.0005,0,0.01,-3.5,128"},
      {100, 1, 100, false, "0,0,100,1,1e-06,-0.0004,0,0.01,-3.5,128"},
      {0, 3, 334, true, "0,1,334,1,3e-06,-0.0005,0,0.01,-3.5,128"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(preamble(c, t, k.first, k.stride, k.count, k.peak), k.want);
  }
}

TEST_F(waveFixture, previewPreambleOfTwoChannels) {
  viewBytes = viewRecord{.flags = flagTwoChannels,
                         .state = stateTriggered,
                         .position = 50,
                         .preview = bytes(600, 0)}
                  .build();
  EXPECT_EQ(str(run("PRE?").value()),
            "0,0,300,1,3.34448160535e-05,-0.005,0,0.0314960629921,0,128\n");
  // Another window of the same snapshot moves the x origin by whole samples.
  ASSERT_TRUE(run("STAR", "101"));
  // From sample 101 there are 200 samples left. In 67 points that is stride 3 and again 67 points,
  // so the increment triples and the origin moves by 100 preview intervals, from -0.005 to about
  // -0.001656.
  ASSERT_TRUE(run("POIN", "67"));
  EXPECT_EQ(str(run("PRE?").value()),
            "0,0,67,1,0.000100334448161,-0.00165551839465,0,0.0314960629921,0,128\n");
  // The first PRE? took the snapshot and the second read the same one, although the settings
  // changed in between.
  EXPECT_EQ(requests(opView), 1u);
}

TEST_F(waveFixture, settingsAndTheirErrors) {
  struct {
    const char* header;
    const char* parameter;
    std::int64_t code;
    const char* query;
    const char* reply;  // of the query afterwards; a failed setting leaves the default
  } cases[] = {
      {"STAR", "0", -222, "STAR?", "1\n"},
      {"STAR", "65537", -222, "STAR?", "1\n"},
      {"STAR", "65536", 0, "STAR?", "65536\n"},
      {"STAR", "+5", 0, "STAR?", "5\n"},
      {"POIN", "-1", -222, "POIN?", "0\n"},
      {"POIN", "", -222, "POIN?", "0\n"},
      {"POIN", "0", 0, "POIN?", "0\n"},
      {"POIN", "400", 0, "POIN?", "400\n"},
      {"STOP", "1.5", -222, "STOP?", "0\n"},
      {"STOP", "1E3", -222, "STOP?", "0\n"},
      {"STOP", "0", 0, "STOP?", "0\n"},
      {"STOP", "200", 0, "STOP?", "200\n"},
      {"SOUR", "CHANNEL2", 0, "SOUR?", "CHAN2\n"},
      {"SOUR", "2", 0, "SOUR?", "CHAN2\n"},
      {"SOUR", "3", -222, "SOUR?", "CHAN1\n"},
      {"SOUR", "CH1", -222, "SOUR?", "CHAN1\n"},
      {"MODE", "NORMAL", 0, "MODE?", "NORM\n"},
      {"MODE", "NORM", 0, "MODE?", "NORM\n"},
      {"MODE", "RAW", 0, "MODE?", "RAW\n"},
      {"MODE", "FAST", -222, "MODE?", "RAW\n"},
      {"POIN:MODE", "PEAK", 0, "POIN:MODE?", "PEAK\n"},
      {"POIN:MODE", "STRIDE", 0, "POIN:MODE?", "STR\n"},
      {"POIN:MODE", "AVER", -222, "POIN:MODE?", "STR\n"},
      {"FORM", "BYTE", 0, "FORM?", "BYTE\n"},
      {"FORM", "ASCII", -222, "FORM?", "BYTE\n"},
      {"DATA", "", -113, "SOUR?", "CHAN1\n"},
      {"WIDTH?", "", -113, "SOUR?", "CHAN1\n"},
      {"", "", -113, "SOUR?", "CHAN1\n"},
  };
  for (const auto& c : cases) {
    // A new session per row puts every setting back to its default, which is what the query after
    // a failed setting must show.
    session fresh(meter, "M", "1.0", clock);
    auto r = wav(fresh, c.header, c.parameter);
    EXPECT_EQ(codeOf(r), c.code) << c.header << " " << c.parameter;
    if (r) {
      EXPECT_TRUE(r->empty()) << c.header;
    }
    EXPECT_EQ(str(wav(fresh, c.query, "").value()), c.reply) << c.header << " " << c.parameter;
  }
  // Settings and their queries work on the session alone; neither good nor rejected ones reach the
  // meter.
  EXPECT_TRUE(meter.log.empty());
}

TEST_F(waveFixture, framePointsRejectedBeforeAnyRequest) {
  for (const char* header : {"ENV?", "VIEW?"}) {
    // The accepted range is 1 to 65536. Unlike WAV:POIN, 0 does not mean all samples here but is
    // an error.
    for (const char* parameter : {"0", "65537", "-1", "4.5", "ALL"}) {
      EXPECT_EQ(codeOf(run(header, parameter)), -222) << header << " " << parameter;
    }
  }
  EXPECT_TRUE(meter.log.empty());
}

// Preview captures are numbered 1, 2, ... so WAV:SEQ? shows which capture a command used.
TEST_F(waveFixture, snapshotRules) {
  struct step {
    const char* header;
    const char* parameter;
    // Two more forms: "B" is a data block, checked by its length, and an empty string is an empty
    // reply. A step whose header is "down" is no command but cuts the link for the rest of its
    // script.
    const char* want;  // reply text; "E<code>" an error; "F<head line>" a frame
  };
  struct {
    const char* name;
    // The numbers show who took a capture. In the DATA? script SNAP takes 1, the first DATA? sends
    // and drops it, the second takes 2 and drops that, so PRE? gets 3. In the ENV? script the
    // snapshots are 1 and 3, and the frames are 2 and 4.
    std::vector<step> steps;
  } scripts[] = {
      {"SNAP keeps a capture until the next SNAP",
       {{"SEQ?", "", "E-230"},
        {"SNAP", "", ""},
        {"SEQ?", "", "1\n"},
        {"SEQ?", "", "1\n"},
        {"SNAP", "", ""},
        {"SEQ?", "", "2\n"}}},
      {"a failed SNAP leaves none",
       {{"SNAP", "", ""}, {"down", "", ""}, {"SNAP", "", "E-310"}, {"SEQ?", "", "E-230"}}},
      {"PRE? takes one and keeps it",
       {{"PRE?", "", "0,0,300,1,3.34448160535e-05,0,0,0.0314960629921,0,128\n"},
        {"SEQ?", "", "1\n"},
        {"PRE?", "", "0,0,300,1,3.34448160535e-05,0,0,0.0314960629921,0,128\n"},
        {"SEQ?", "", "1\n"}}},
      {"DATA? discards it and the next takes a new one",
       {{"SNAP", "", ""},
        {"DATA?", "", "B"},
        {"SEQ?", "", "E-230"},
        {"DATA?", "", "B"},
        {"SEQ?", "", "E-230"},
        {"PRE?", "", "0,0,300,1,3.34448160535e-05,0,0,0.0314960629921,0,128\n"},
        {"SEQ?", "", "3\n"}}},
      {"DATA? of an empty source trace keeps it",
       {{"SOUR", "CHAN2", ""},
        {"DATA?", "", "E-230"},
        {"SEQ?", "", "1\n"},
        {"PRE?", "", "E-230"},
        {"SEQ?", "", "1\n"}}},
      {"DATA? of an empty window keeps it",
       {{"STAR", "301", ""},
        {"DATA?", "", "E-230"},
        {"SEQ?", "", "1\n"},
        {"STAR", "300", ""},
        {"DATA?", "", "B"},
        {"SEQ?", "", "E-230"}}},
      {"FRAM? uses the snapshot and discards it",
       {{"SNAP", "", ""},
        {"FRAM?", "", "F1,1"},
        {"SEQ?", "", "E-230"},
        {"FRAM?", "", "F2,1"},
        {"SEQ?", "", "E-230"}}},
      {"FRAM? of an empty window still discards",
       {{"SNAP", "", ""}, {"STAR", "400", ""}, {"FRAM?", "", "E-230"}, {"SEQ?", "", "E-230"}}},
      {"ENV? and VIEW? always take a new one",
       {{"SNAP", "", ""},
        {"ENV?", "", "F2,1"},
        {"SEQ?", "", "E-230"},
        {"SNAP", "", ""},
        {"VIEW?", "", "F4,1"},
        {"SEQ?", "", "E-230"}}},
      {"a failed ENV? keeps the snapshot",
       {{"SNAP", "", ""},
        {"ENV?", "0", "E-222"},
        {"SEQ?", "", "1\n"},
        {"down", "", ""},
        {"ENV?", "", "E-310"},
        {"VIEW?", "", "E-310"},
        {"SEQ?", "", "1\n"}}},
      {"settings keep it, MODE discards it",
       {{"SNAP", "", ""},
        {"SOUR", "2", ""},
        {"STAR", "5", ""},
        {"STOP", "9", ""},
        {"POIN", "3", ""},
        {"POIN:MODE", "PEAK", ""},
        {"FORM", "BYTE", ""},
        {"SEQ?", "", "1\n"},
        {"MODE", "BAD", "E-222"},
        {"SEQ?", "", "1\n"},
        {"MODE", "RAW", ""},
        {"SEQ?", "", "E-230"}}},
  };
  for (const auto& script : scripts) {
    session fresh(meter, "M", "1.0", clock);
    // An earlier script may have ended with the link down.
    viewDown = false;
    int n = 0;
    for (const auto& st : script.steps) {
      ++n;
      if (std::string_view(st.header) == "down") {
        viewDown = true;
        continue;
      }
      auto r = wav(fresh, st.header, st.parameter);
      std::string want = st.want;
      std::string where = std::string(script.name) + ", step " + std::to_string(n);
      if (!want.empty() && want[0] == 'E') {
        EXPECT_EQ(codeOf(r), std::stoll(want.substr(1))) << where;
        continue;
      }
      // Later steps build on this one: the script ends here, the next one still runs.
      EXPECT_TRUE(r) << where << ": " << r.error().text();
      if (!r) break;
      if (want == "B") {
        // Holds for scripts that leave stop and points at their defaults: the block runs from
        // start to the end of the 300-sample preview, so start 300 leaves one byte.
        EXPECT_EQ(unblock(*r).size(), 300u - static_cast<std::size_t>(fresh.waveform.start - 1))
            << where;
      } else if (!want.empty() && want[0] == 'F') {
        EXPECT_EQ(parseFrame(*r).lines[0], want.substr(1)) << where;
      } else {
        EXPECT_EQ(str(*r), want) << where;
      }
    }
  }
}

TEST_F(waveFixture, sourceChoice) {
  struct {
    const char* name;
    std::uint8_t flags, state;
    // The full capture needs both RAW mode and a meter that is held or has completed a single; a
    // running meter gives the preview even in RAW mode.
    bool normalMode, full;
  } cases[] = {
      {"held, NORM: preview", flagHeld, stateAuto, true, false},
      {"held, RAW: full even when state is not 5", flagHeld, stateAuto, false, true},
      {"state 5, RAW: full", 0, stateSingleComplete, false, true},
      {"state 5, NORM: preview", 0, stateSingleComplete, true, false},
      {"running, RAW: preview", 0, stateTriggered, false, false},
  };
  for (const auto& c : cases) {
    meter.log.clear();
    viewBytes = viewRecord{.flags = c.flags, .state = c.state, .preview = bytes(300, 0)}.build();
    session fresh(meter, "M", "1.0", clock);
    fresh.waveform.normalMode = c.normalMode;
    auto got = nextCapture(fresh);
    // The message is evaluated only when the expectation fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    if (!got) continue;
    // The view has to come first, since its flags and state decide whether the full capture is
    // read. When the preview is chosen it is decoded from that same view, which is why one view
    // request is enough either way.
    EXPECT_EQ(meter.log.front().opcode, opView) << c.name;
    EXPECT_EQ(requests(opView), 1u) << c.name;
    EXPECT_EQ(requests(opCaptureInfo), c.full ? 1u : 0u) << c.name;
    EXPECT_EQ((*got)->sequence, c.full ? 77u : 1u) << c.name;
    EXPECT_EQ((*got)->channels[0].samples.size(), c.full ? 1000u : 300u) << c.name;
    // A full capture brings its own sequence number and does not use up a preview number.
    EXPECT_EQ(fresh.waveform.previewSequence, c.full ? 0u : 1u) << c.name;
  }
}

TEST_F(waveFixture, sourceErrorsPassThrough) {
  viewBytes = viewRecord{.mode = modeMultimeter, .preview = {}}.build();
  EXPECT_EQ(codeOf(run("SNAP")), -221);
  viewBytes = bytes{1};
  EXPECT_EQ(run("SNAP").error().text(), "invalid instrument view");
  viewDown = true;
  EXPECT_EQ(run("DATA?").error().text(), "link down");
  EXPECT_FALSE(s.kept());
  // These failures come before a preview is numbered, unlike the one-sample preview in the next
  // test, which uses up a number.
  EXPECT_EQ(s.waveform.previewSequence, 0u);
}

TEST_F(waveFixture, previewSequenceWrapsAndCountsRejectedPreviews) {
  // One below the largest signed 32-bit value: the next preview gets 2147483647 and the one after
  // it wraps to 0 instead of turning negative.
  s.waveform.previewSequence = 2147483646;
  ASSERT_TRUE(run("SNAP"));
  EXPECT_EQ(str(run("SEQ?").value()), "2147483647\n");
  ASSERT_TRUE(run("SNAP"));
  EXPECT_EQ(str(run("SEQ?").value()), "0\n");

  viewBytes = viewRecord{.preview = bytes(1, 0)}.build();  // one sample: rejected
  EXPECT_EQ(codeOf(run("SNAP")), -230);
  // The rejected preview took number 1, so the next good one is 2. A client sees a gap, not a
  // repeated number.
  EXPECT_EQ(s.waveform.previewSequence, 1u);
  viewBytes = viewRecord{.preview = bytes(300, 0)}.build();
  ASSERT_TRUE(run("SNAP"));
  EXPECT_EQ(str(run("SEQ?").value()), "2\n");
}

TEST_F(waveFixture, frameOfTwoChannels) {
  bytes preview(600);
  // The first 300 bytes are channel 1, rising, and the next 300 are channel 2, falling. Both wrap
  // at 8 bits, so the two channels cannot be swapped unnoticed.
  for (std::size_t k = 0; k < 600; ++k)
    preview[k] = static_cast<std::uint8_t>(k < 300 ? k : 255 - k);
  viewBytes =
      viewRecord{.flags = flagTwoChannels, .state = stateTriggered, .preview = preview}.build();
  ASSERT_TRUE(run("POIN", "100"));
  ASSERT_TRUE(run("POIN:MODE", "PEAK"));
  auto f = parseFrame(run("FRAM?", "10").value());  // its parameter is not read
  const std::string pre = "0,1,100,1,0.000100334448161,-0.005,0,0.0314960629921,0,128";
  ASSERT_EQ(f.lines.size(), 3u);
  EXPECT_EQ(f.lines[0], "1,2");
  EXPECT_EQ(f.lines[1], "CHAN1," + pre);
  EXPECT_EQ(f.lines[2], "CHAN2," + pre);
  // 300 samples in 100 points give stride 3. Each channel sends 100 pairs, 200 bytes, and all of
  // channel 1 comes before channel 2, whose pairs start at index 200.
  ASSERT_EQ(f.points.size(), 400u);
  for (std::size_t p = 0; p < 100; ++p) {
    bytes c1(preview.begin() + static_cast<std::ptrdiff_t>(3 * p),
             preview.begin() + static_cast<std::ptrdiff_t>(3 * p + 3));
    bytes c2(
        preview.begin() + static_cast<std::ptrdiff_t>(300 + 3 * p),
        preview.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(300 + 3 * p + 3, 600)));
    // The bytes must be converted before the extremes are taken, because flipping the top bit
    // changes their order. Point 42 of channel 1 covers raw 126, 127 and 128, which become 0xfe,
    // 0xff and 0x00: the minimum is 0x00 and the maximum 0xff, while the raw extremes would give
    // the pair 0xfe, 0x00.
    for (auto* c : {&c1, &c2}) {
      for (auto& b : *c) b ^= 0x80;
    }
    EXPECT_EQ(f.points[2 * p], *std::min_element(c1.begin(), c1.end())) << p;
    EXPECT_EQ(f.points[2 * p + 1], *std::max_element(c1.begin(), c1.end())) << p;
    EXPECT_EQ(f.points[200 + 2 * p], *std::min_element(c2.begin(), c2.end())) << p;
    EXPECT_EQ(f.points[200 + 2 * p + 1], *std::max_element(c2.begin(), c2.end())) << p;
  }
}

TEST_F(waveFixture, frameOfOneChannel) {
  viewBytes =
      viewRecord{.flags = flagChan2Shown, .state = stateAuto, .preview = bytes(300, 0x10)}.build();
  auto f = parseFrame(run("FRAM?").value());
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[0], "1,1");
  // The source is still CHAN1 here: a frame carries the channels that have samples, whatever
  // WAV:SOUR says. The points are 0x10 with the top bit flipped, 0x90.
  EXPECT_EQ(f.lines[1], "CHAN2,0,0,300,1,3.34448160535e-05,0,0,0.0314960629921,0,128");
  EXPECT_EQ(f.points, bytes(300, 0x90));
}

// A held display in RAW mode: the 1000-sample full capture, ramp codes k ^ 0x80.
TEST_F(waveFixture, fullCaptureFramesAndPeakMode) {
  viewBytes = viewRecord{.flags = flagHeld, .preview = bytes(300, 0)}.build();
  bytes all(1000);
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = static_cast<std::uint8_t>(k ^ 0x80);

  // PEAK at full resolution sends single bytes, type 0.
  ASSERT_TRUE(run("POIN:MODE", "PEAK"));
  EXPECT_EQ(str(run("PRE?").value()).substr(0, 9), "0,0,1000,");
  // PRE? kept the capture and DATA? sends and drops that one, so the FRAM? below has to read the
  // full capture again.
  EXPECT_EQ(unblock(run("DATA?").value()), all);
  auto full = parseFrame(run("FRAM?").value());
  EXPECT_EQ(full.lines[1].substr(0, 14), "CHAN1,0,0,1000");
  EXPECT_EQ(full.points, all);

  // ENV? at one point per sample: type 1 with equal bytes in each pair.
  auto env = parseFrame(run("ENV?", "1000").value());
  EXPECT_EQ(env.lines[0], "77,1");
  EXPECT_EQ(env.lines[1], "CHAN1,0,1,1000,1,1e-06,0,0,0.01,0,128");
  ASSERT_EQ(env.points.size(), 2000u);
  for (std::size_t k = 0; k < 1000; ++k) {
    EXPECT_EQ(env.points[2 * k], all[k]);
    EXPECT_EQ(env.points[2 * k + 1], all[k]);
  }

  // VIEW? honours start and stop, ENV? does not; both default to 400 points.
  ASSERT_TRUE(run("STAR", "101"));
  ASSERT_TRUE(run("STOP", "200"));
  // 100 samples fit into 400 points at stride 1, and the origin is 100 * 1e-6 = 0.0001. The
  // envelope below spreads all 1000 samples over at most 400 points: stride 3, 334 points, origin
  // 0.
  EXPECT_EQ(parseFrame(run("VIEW?").value()).lines[1], "CHAN1,0,1,100,1,1e-06,0.0001,0,0.01,0,128");
  EXPECT_EQ(parseFrame(run("ENV?").value()).lines[1], "CHAN1,0,1,334,1,3e-06,0,0,0.01,0,128");
  // stop before start empties every window but the envelope.
  ASSERT_TRUE(run("STOP", "50"));
  // A stop before start is accepted as a setting; only the commands that need the window fail,
  // with -230.
  EXPECT_EQ(codeOf(run("VIEW?")), -230);
  EXPECT_EQ(codeOf(run("FRAM?")), -230);
  EXPECT_EQ(codeOf(run("DATA?")), -230);
  EXPECT_TRUE(run("ENV?"));
}

TEST_F(waveFixture, singleSampleWindow) {
  // The view carries no preview at all. That does no harm, because a held meter in RAW mode, the
  // default, is served from the full capture.
  viewBytes = viewRecord{.flags = flagHeld, .preview = {}}.build();
  ASSERT_TRUE(run("STAR", "300"));
  ASSERT_TRUE(run("STOP", "300"));
  bytes one = unblock(run("DATA?").value());
  // Sample 300 has index 299, whose low byte is 43; with the top bit flipped that is 171. An
  // off-by-one at either end of the window would change the value or the length.
  EXPECT_EQ(one, bytes{static_cast<std::uint8_t>(299 ^ 0x80)});
}

}  // namespace
}  // namespace halvren
