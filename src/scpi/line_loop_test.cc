#include "scpi/line_loop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/fake_connection_testing.h"
#include "base/log.h"
#include "link/fake_device_testing.h"
#include "scpi/meter.h"
#include "scpi/scripted_meter_testing.h"
#include "scpi/session.h"
#include "scpi/shared_meter.h"

namespace halvren {
namespace {

struct lineLoop : ::testing::Test {
  fakeDevice meter;
  fakeClock clock;
  session client{meter, "M1", "V1.0", clock};
  fakeConnection conn;

  // Runs the loop over `input`, cut into chunks of `chunk` bytes.
  result<> run(const std::string& input, std::size_t chunk = 4096, bool verbose = false) {
    for (std::size_t i = 0; i < input.size(); i += chunk)
      conn.chunks.push_back(input.substr(i, chunk));
    return client.serve(conn, verbose);
  }
};

TEST(splitCommand, trimsUpperCasesHeaderKeepsParameter) {
  struct {
    const char* in;
    const char* header;
    const char* parameter;
  } cases[] = {
      {"syst:err?", "SYST:ERR?", ""},
      {"  trig:edge:slop  neg \t", "TRIG:EDGE:SLOP", "neg"},
      {"WAV:DATA?\tChan1, Chan2 ", "WAV:DATA?", "Chan1, Chan2"},
      {"\r\n\v ", "", ""},
      {"", "", ""},
      {"\u3000*idn?\u00a0", "*IDN?", ""},  // Unicode white space around the piece
      {"a\u00a0b c", "A\u00a0B", "c"},     // only blank and tab end the header
      // White space at one end only: a plain first or last byte alone proves nothing.
      {"*idn?\u00a0", "*IDN?", ""},
      {"\u2003trig:pos 10", "TRIG:POS", "10"},
      {"trig:pos 10\t", "TRIG:POS", "10"},
      {"x", "X", ""},
  };
  splitPiece got;  // one for all the cases, as for the pieces of a line: nothing left over
  for (const auto& c : cases) {
    splitCommand(c.in, got);
    EXPECT_EQ(got.header, c.header) << c.in;
    EXPECT_EQ(got.parameter, c.parameter) << c.in;
  }
}

TEST(completePath, followsTheHeaderPathOfOneLine) {
  struct {
    const char* name;
    std::vector<std::string> headers;
    std::vector<std::string> full;
    std::string lastPath;
  } cases[] = {
      {"relative to the path",
       {"TRIG:EDGE:SLOP", "SOUR"},
       {"TRIG:EDGE:SLOP", "TRIG:EDGE:SOUR"},
       "TRIG:EDGE:"},
      {"common keeps the path",
       {"SYST:ERR?", "*CLS", "ERR?"},
       {"SYST:ERR?", "*CLS", "SYST:ERR?"},
       "SYST:"},
      {"relative again", {"TRIG:SWE", "TRIG:POS"}, {"TRIG:SWE", "TRIG:TRIG:POS"}, "TRIG:TRIG:"},
      {"absolute", {"TRIG:SWE", ":TRIG:POS"}, {"TRIG:SWE", "TRIG:POS"}, "TRIG:"},
      {"measure", {"MEAS:VOLT:DC?", "AC?"}, {"MEAS:VOLT:DC?", "MEAS:VOLT:AC?"}, "MEAS:VOLT:"},
      {"lone colon", {"TRIG:SWE", ":"}, {"TRIG:SWE", ""}, ""},
      {"one colon removed", {"::X"}, {":X"}, ":"},
      // Only a piece that starts with * is common; with a colon before it, it ends the path.
      {"colon before a star", {"TRIG:SWE", ":*CLS", "POS"}, {"TRIG:SWE", "*CLS", "POS"}, ""},
      {"no colon empties the path", {"TRIG:SWE", ":RUN", "STOP"}, {"TRIG:SWE", "RUN", "STOP"}, ""},
  };
  for (const auto& c : cases) {
    std::string path;
    std::vector<std::string> full;
    for (std::string h : c.headers) {
      completePath(h, path);
      full.push_back(h);
    }
    EXPECT_EQ(full, c.full) << c.name;
    EXPECT_EQ(path, c.lastPath) << c.name;
  }
}

TEST_F(lineLoop, emptyPiecesDoNothing) {
  ASSERT_TRUE(run("\n   \n;;;\n \t; ;\r\n"));
  EXPECT_EQ(conn.written, "");
  EXPECT_TRUE(client.errors.empty());
  EXPECT_TRUE(meter.log.empty());
}

TEST_F(lineLoop, failedQueryAnswersNanFailedSettingNothing) {
  ASSERT_TRUE(run("NOSUCH?\nNOSUCH\n:\n"));
  EXPECT_EQ(conn.written, "NAN\n");
  EXPECT_EQ(client.errors,
            (std::vector<scpiError>{undefinedHeader, undefinedHeader, undefinedHeader}));
}

TEST_F(lineLoop, repliesInCommandOrderWithPathAndCase) {
  ASSERT_TRUE(run("NOSUCH?;syst:err?;*CLS;ERR?;*idn?\n"));
  EXPECT_EQ(conn.written, "NAN\n-113,\"Undefined header\"\n0,\"No error\"\nHalvren,M1,,V1.0\n");
  EXPECT_EQ(conn.writes, 4);
  EXPECT_TRUE(meter.log.empty());
}

TEST_F(lineLoop, pathRestartsOnEveryLine) {
  // ERR? on the second line is not completed with SYST: from the first.
  ASSERT_TRUE(run("SYST:ERR?\nERR?\n"));
  EXPECT_EQ(conn.written, "0,\"No error\"\nNAN\n");
}

TEST_F(lineLoop, lineEndsAndLastLine) {
  struct {
    const char* name;
    std::string input;
    std::size_t chunk;
  } cases[] = {
      {"LF", "NOSUCH?\nNOSUCH?\n", 4096},
      {"CR LF", "NOSUCH?\r\nNOSUCH?\r\n", 4096},
      {"last line without LF", "NOSUCH?\nNOSUCH?", 4096},
      {"byte by byte", "NOSUCH?\r\nNOSUCH?", 1},
  };
  for (const auto& c : cases) {
    fakeConnection fresh;
    conn = std::move(fresh);
    client.errors.clear();
    EXPECT_TRUE(run(c.input, c.chunk)) << c.name;
    EXPECT_EQ(conn.written, "NAN\nNAN\n") << c.name;
  }
}

TEST_F(lineLoop, readErrorHandlesTheRestThenEnds) {
  conn.readError = "connection reset by peer";
  auto r = run("NOSUCH?\nNOSUCH?");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection reset by peer");
  EXPECT_EQ(conn.written, "NAN\nNAN\n");
}

TEST_F(lineLoop, lineLimitIs8192BytesWithItsLf) {
  auto padded = [](std::size_t total, const char* end) {
    std::string head = "SYST:ERR?";
    return head + std::string(total - head.size() - std::strlen(end), ' ') + end;
  };
  const std::string noError = "0,\"No error\"\n";
  // A second line after the long one shows whether reading went on.
  const std::string next = "SYST:ERR?\n";
  struct {
    const char* name;
    std::string input;
    bool ok;
    std::string want;
  } cases[] = {
      {"8192 with LF", padded(8192, "\n") + next, true, noError + noError},
      {"8192 with CR LF", padded(8192, "\r\n") + next, true, noError + noError},
      {"8191 at end of input", padded(8191, ""), true, noError},
      {"8193 with LF", padded(8193, "\n") + next, false, ""},
      {"8192 at end of input", padded(8192, ""), false, ""},
  };
  for (std::size_t chunk : {std::size_t{100}, std::size_t{9000}}) {
    for (const auto& c : cases) {
      fakeConnection fresh;
      conn = std::move(fresh);
      auto r = run(c.input, chunk);
      EXPECT_EQ(bool(r), c.ok) << c.name << ", chunks of " << chunk;
      EXPECT_EQ(conn.written, c.want) << c.name << ", chunks of " << chunk;
    }
  }
}

TEST_F(lineLoop, failedWriteEndsTheSessionAtOnce) {
  conn.failWrite = 1;
  auto r = run("NOSUCH?;NOSUCH?\nNOSUCH?\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection reset by peer");
  EXPECT_EQ(conn.writes, 1);
  EXPECT_EQ(client.errors.size(), 1u);  // the later commands never ran
}

TEST_F(lineLoop, aResetClientsQueuedCommandsNeverReachTheMeter) {
  // Every input line arrives in one read, before the reset: only the peer check can stop them.
  struct {
    const char* name;
    std::string input;
    std::size_t resetAfter;  // meter requests before the client resets
    std::size_t requests;
    std::string written;
  } cases[] = {
      {"reset before the first command", "TRIG:POS?\nTRIG:POS 10\n", 0, 0, ""},
      {"settings after the reset", "TRIG:POS 10\nTRIG:POS 20;TRIG:POS 30\n", 1, 1, ""},
      {"a query answered before", "*IDN?\nTRIG:POS 10\nTRIG:POS 20\n*IDN?\n", 1, 1,
       "Halvren,M1,,V1.0\n"},
  };
  for (const auto& c : cases) {
    fakeConnection fresh;
    conn = std::move(fresh);
    meter.log.clear();
    conn.reset = [&] { return meter.log.size() >= c.resetAfter; };
    auto r = run(c.input);
    EXPECT_FALSE(r) << c.name;
    if (r) continue;
    EXPECT_EQ(r.error().text(), "read tcp: Connection reset by peer") << c.name;
    EXPECT_EQ(meter.log.size(), c.requests) << c.name;
    EXPECT_EQ(conn.written, c.written) << c.name;
  }
}

// A read since the last reply makes the peer check ask again: the reply proved the client was
// there, the new input does not prove it still is.
TEST_F(lineLoop, newInputAfterAReplyMakesThePeerCheckAskAgain) {
  conn.chunks = {"*IDN?\n", "TRIG:POS 10\n"};  // two reads
  conn.reset = [&] { return conn.writes >= 1; };
  auto r = client.serve(conn, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read tcp: Connection reset by peer");
  EXPECT_EQ(conn.written, "Halvren,M1,,V1.0\n");
  EXPECT_TRUE(meter.log.empty()) << "the setting read after the reply reached the meter";
}

// A read that fails is no news of the peer: the bytes after the last LF still run as the last
// line, meter and all, while the peer check finds the client there; then the session ends with
// the read's error.
TEST_F(lineLoop, anUnterminatedLastLineBeforeAReadErrorReachesTheMeter) {
  conn.readError = "read tcp: Connection reset by peer";
  auto r = run("*IDN?\nTRIG:POS 10");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read tcp: Connection reset by peer");
  EXPECT_EQ(conn.written, "Halvren,M1,,V1.0\n");
  ASSERT_FALSE(meter.log.empty()) << "the last line never reached the meter";
  EXPECT_EQ(meter.log[0].opcode, opView);
}

// Within one command (here a wait that looks at the meter every 50 ms) the peer is asked again
// after 10 ms at most: a client that resets in the middle gets no further request sent for it.
TEST(lineLoopWait, aResetWithinOneCommandStopsItsNextRequest) {
  scriptedMeter m;
  m.s.acquisition.singleArmed = true;  // the scope's view never shows it complete
  const timePoint resetAt = m.clock.now() + std::chrono::milliseconds(120);
  fakeConnection conn;
  conn.reset = [&] { return m.clock.now() >= resetAt; };
  conn.chunks = {"*WAI\n"};
  auto r = m.s.serve(conn, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read tcp: Connection reset by peer");
  ASSERT_FALSE(m.times.empty());
  EXPECT_LT(m.times.back(), resetAt) << m.times.size() << " requests";
  EXPECT_LT(m.clock.now(), resetAt + std::chrono::milliseconds(100)) << "noticed late";
}

TEST_F(lineLoop, eachReplyGetsAFiveSecondWriteTimeout) {
  ASSERT_TRUE(run("NOSUCH?\nNOSUCH\nNOSUCH?\n"));
  EXPECT_EQ(conn.writeTimeouts,
            (std::vector<std::chrono::nanoseconds>(2, std::chrono::seconds(5))));
}

// Log lines as logged, each taking its text and `overhead` bytes (a stamp, a line end) of the
// room it is given.
struct chargingSink final : logSink {
  explicit chargingSink(std::size_t o) : overhead(o) {}
  bool line(std::string_view text, std::size_t& room) override {
    if (text.size() + overhead > room) return false;
    room -= text.size() + overhead;
    lines.emplace_back(text);
    return true;
  }
  std::size_t overhead;
  std::vector<std::string> lines;
};

TEST_F(lineLoop, aLineLogsAtMostEightTimesItsBytesWithItsLineEnd) {
  const std::string countedOne = "(1 more commands of this line not logged)";
  struct {
    const char* name;
    std::string input;
    std::size_t overhead;
    std::vector<std::string> want;
  } cases[] = {
      // "X;X\n" leaves 32 bytes of log: twice "X " and 14 more fill them.
      {"exact fit", "X;X\n", 14, {"X ", "X "}},
      {"one byte over", "X;X\n", 15, {"X ", countedOne}},
      {"escaped bytes count", "\x01;\x01\n", 11, {"\\x01 ", "\\x01 "}},
      {"escaped bytes count, one over", "\x01;\x01\n", 12, {"\\x01 ", countedOne}},
      {"each line its own share", "X;X\r\nX;X\n", 14, {"X ", "X ", "X ", "X "}},
      {"the first command whatever it takes", "X\n", 40, {"X "}},
      {"and what it took counts", "X;X\n", 30, {"X ", countedOne}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chargingSink sink(c.overhead);
    logHook hook(sink);
    conn = fakeConnection();
    EXPECT_TRUE(run(c.input, 4096, true));
    EXPECT_EQ(sink.lines, c.want);
  }
}

TEST_F(lineLoop, theCommandsPastTheShareAreCountedOnOneLine) {
  chargingSink sink(21);
  logHook hook(sink);
  std::string line;
  for (int i = 0; i < 20; ++i) line += "A:;";
  ASSERT_TRUE(run(line + "*IDN?\n", 4096, true));
  // 528 bytes of log: "A: " to 14 repeats of the path fill 518 of them, the next would take 52.
  std::vector<std::string> want;
  for (std::string path = "A:"; want.size() < 14; path += "A:") want.push_back(path + " ");
  want.push_back("(7 more commands of this line not logged)");
  EXPECT_EQ(sink.lines, want);
  EXPECT_EQ(conn.written, "Halvren,M1,,V1.0\n") << "the line's last command ran";
}

// A clock that notes, at every sleep, how many turns on the shared link are out.
class turnWatchClock final : public timeSource {
 public:
  explicit turnWatchClock(sharedMeter& shared) : shared_(shared) {}
  timePoint now() override { return inner_.now(); }
  void sleep(std::chrono::nanoseconds d) override {
    outAtSleep.push_back(shared_.pending());
    inner_.sleep(d);
  }
  std::int64_t wallMillis() override { return inner_.wallMillis(); }
  std::vector<std::uint64_t> outAtSleep;

 private:
  sharedMeter& shared_;
  fakeClock inner_;
};

// With a link shared by several clients, the session gives its turn back while a wait sleeps
// between its polls and before it writes a reply, so neither keeps another client waiting.
TEST(lineLoopShared, theLinkIsFreeWhileAWaitSleepsAndAReplyIsWritten) {
  fakeDevice meter;
  int polls = 0;
  meter.respond = [&](std::uint8_t opcode, byteView) -> result<bytes> {
    if (opcode != opMeter) return fail("unexpected request");
    ++polls;
    return meterBytes(1.5f, 0, polls < 3 ? meterStatusNoneYet : meterStatusReading, 0);
  };
  sharedMeter shared(meter);
  std::stop_source stop;
  meterTurn turn(shared, stop.get_token());
  turnWatchClock clock(shared);
  session client(turn, "M1", "V1.0", clock);
  client.turn = &turn;
  fakeConnection conn;
  std::vector<std::uint64_t> outAtWrite;
  conn.onWrite = [&](byteView) { outAtWrite.push_back(shared.pending()); };
  conn.chunks.push_back("READ?;*IDN?\n");
  ASSERT_TRUE(client.serve(conn, false));
  EXPECT_EQ(conn.written, "1.5\nHalvren,M1,,V1.0\n");
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(clock.outAtSleep, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(outAtWrite, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(shared.pending(), 0u);
}

}  // namespace
}  // namespace halvren
