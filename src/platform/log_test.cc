#include "platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <sstream>
#include <vector>

#include "platform/fd.h"

namespace halvren {
namespace {

constexpr std::size_t stampLength = 20;  // "YYYY/MM/DD HH:MM:SS "

// The lines without their stamps, which are checked for their shape.
std::string unstamped(const std::string& text) {
  std::istringstream lines(text);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.size() >= stampLength && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
                line[13] == ':' && line[16] == ':' && line[19] == ' ')
        << line;
    out += line.substr(std::min(stampLength, line.size())) + "\n";
  }
  return out;
}

bool put(logStream& log, std::string_view text) {
  std::size_t room = std::numeric_limits<std::size_t>::max();
  return log.line(text, room);
}

std::string drain(int fd) {
  std::string got;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Runs `f` on a thread of its own: true if it returned within seconds. If not, `release` (which
// makes room for a blocked write) is called until it has, so that the thread can be joined.
bool returnsInTime(const std::function<void()>& f, const std::function<void()>& release) {
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) release();
  return false;
}

// A log on a pipe that the test reads, with the real clock.
struct pipeLog : ::testing::Test {
  uniqueFd reader, writer;
  systemClock clock;
  std::optional<fdLogOutput> out;
  std::optional<logStream> log;

  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    reader.reset(ends[0]);
    writer.reset(ends[1]);
    ASSERT_EQ(::fcntl(reader.get(), F_SETFL, O_NONBLOCK), 0);
    out.emplace(writer.get());
    log.emplace(*out, clock);
  }

  // Fills the pipe through a description of its own (the log's flags stay blocking); true once
  // a write found it full.
  bool fill() {
    uniqueFd own(::open(("/proc/self/fd/" + std::to_string(writer.get())).c_str(),
                        O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    const std::string page(logPiece, '#');
    for (int i = 0; i < 1024; ++i) {
      if (::write(own.get(), page.data(), page.size()) < 0) return errno == EAGAIN;
    }
    return false;
  }
};

TEST_F(pipeLog, aStuckStreamDropsLinesAndTheNextLineCountsThem) {
  put(*log, "first");
  const std::string line(1000, 'x');
  // A pipe holds 64 KiB: well past that every line is dropped, and only the first drop waits.
  for (int i = 0; i < 200; ++i) put(*log, line);
  const std::string before = drain(reader.get());
  ASSERT_EQ(::fcntl(writer.get(), F_GETFL) & O_NONBLOCK, 0) << "the stream's flags are kept";
  const auto kept = static_cast<int>(std::count(before.begin(), before.end(), '\n'));
  EXPECT_GT(kept, 10);
  EXPECT_LT(kept, 200);
  put(*log, "after");
  put(*log, "again");
  EXPECT_EQ(unstamped(drain(reader.get())), "after [" + std::to_string(201 - kept) +
                                                " log lines dropped before this one]\nagain\n");
  EXPECT_TRUE(unstamped(before).starts_with("first\n" + line + "\n"));
}

TEST_F(pipeLog, aLineLongerThanTheRoomLeftIsCutOnACharacterAndHoldsNobody) {
  ASSERT_TRUE(fill()) << "the pipe was never full";
  char page[logPiece];
  ASSERT_EQ(::read(reader.get(), page, sizeof page), static_cast<ssize_t>(sizeof page));
  // 10,021 bytes with the stamp; a page from the start ends inside an "é".
  std::string line = "x";
  for (int i = 0; i < 5000; ++i) line += "\xc3\xa9";
  ASSERT_TRUE(returnsInTime([&] { put(*log, line); }, [&] { drain(reader.get()); }))
      << "the log line waited for a reader";

  std::string got = drain(reader.get());
  ASSERT_GE(got.size(), logPiece * 15);
  got.erase(0, logPiece * 15);  // the rest of the filling
  const std::string piece = got;
  ASSERT_EQ(piece.size(), logPiece - 1) << "one page, up to the last whole character";
  EXPECT_EQ(piece.substr(stampLength), line.substr(0, logPiece - 1 - stampLength));
  put(*log, "next");
  const std::string after = drain(reader.get());
  ASSERT_TRUE(after.starts_with('\n')) << "the next line starts a line of its own";
  EXPECT_EQ(unstamped(after.substr(1)), "next [1 log lines dropped before this one]\n");
}

// With /proc and without it (a reopen that fails): the terminal is then opened by its name.
TEST(fdLogOutput, aTerminalThatStoppedReadingHoldsNobody) {
  for (const char* reopenDir : {"/proc/self/fd/", "/nonexistent/"}) {
    SCOPED_TRACE(reopenDir);
    uniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
      GTEST_SKIP() << "no pseudo-terminal";
    }
    char name[128];
    ASSERT_EQ(::ptsname_r(master.get(), name, sizeof name), 0);
    uniqueFd terminal(::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(terminal);
    ASSERT_EQ(::fcntl(master.get(), F_SETFL, O_NONBLOCK), 0);
    {
      uniqueFd filler(::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
      const std::string page(logPiece, '#');
      ssize_t n = 0;
      for (int i = 0; i < 1024 && (n = ::write(filler.get(), page.data(), page.size())) > 0; ++i) {
      }
      ASSERT_TRUE(n < 0 && errno == EAGAIN) << "the terminal was never full";
    }
    // A terminal reports room for the 100 bytes freed: a blocking write of a page would wait.
    char some[100];
    ASSERT_EQ(::read(master.get(), some, sizeof some), static_cast<ssize_t>(sizeof some));
    fdLogOutput out(terminal.get(), reopenDir);
    systemClock clock;
    logStream log(out, clock);
    EXPECT_TRUE(
        returnsInTime([&] { put(log, std::string(10000, 'x')); }, [&] { drain(master.get()); }))
        << "the log line waited for the terminal";
    EXPECT_EQ(::fcntl(terminal.get(), F_GETFL) & O_NONBLOCK, 0) << "the stream's flags are kept";
    // Read again, the terminal gets the lines: they were not merely dropped.
    drain(master.get());
    put(log, "after");
    EXPECT_NE(drain(master.get()).find("after [1 log lines dropped before this one]"),
              std::string::npos);
  }
}

// A device that is no terminal, with no description of its own, gets nothing: a write there could
// wait. With one it gets the piece.
TEST(fdLogOutput, aDeviceWithoutADescriptionOfItsOwnIsMuted) {
  uniqueFd device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(device);
  const timePoint deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  fdLogOutput withProc(device.get());
  EXPECT_EQ(withProc.write("line\n", deadline), 5u);
  fdLogOutput withoutProc(device.get(), "/nonexistent/");
  EXPECT_EQ(withoutProc.write("line\n", deadline), 0u);
}

// Without /proc a pipe has no description of its own: a line that finds no room is dropped all
// the same, and the pipe's flags are kept.
TEST_F(pipeLog, withoutProcAFullPipeHoldsNobody) {
  out.emplace(writer.get(), "/nonexistent/");
  log.emplace(*out, clock);
  ASSERT_TRUE(fill()) << "the pipe was never full";
  EXPECT_TRUE(
      returnsInTime([&] { put(*log, std::string(10000, 'x')); }, [&] { drain(reader.get()); }))
      << "the log line waited for a reader";
  EXPECT_EQ(::fcntl(writer.get(), F_GETFL) & O_NONBLOCK, 0) << "the stream's flags are kept";
  drain(reader.get());
  put(*log, "after");
  EXPECT_EQ(unstamped(drain(reader.get())), "after [1 log lines dropped before this one]\n");
}

// An output with `room` bytes left that takes a piece whole or not at all, and records how long
// each write may wait.
struct fakeOutput final : logOutput {
  explicit fakeOutput(fakeClock& c) : clock(c) {}
  std::size_t write(std::string_view piece, timePoint deadline) override {
    waits.push_back(deadline - clock.now());
    if (piece.size() > room) return 0;
    room -= piece.size();
    taken += piece;
    return piece.size();
  }
  fakeClock& clock;
  std::size_t room = std::numeric_limits<std::size_t>::max();
  std::string taken;
  std::vector<std::chrono::nanoseconds> waits;
};

TEST(logStream, waitsForRoomOnlyWhileLinesGetThrough) {
  fakeClock clock;
  fakeOutput out(clock);
  logStream log(out, clock);
  using std::chrono::nanoseconds;
  out.room = 0;
  put(log, "dropped");
  put(log, "dropped without waiting");
  out.room = 1000;
  put(log, "through without waiting");
  put(log, "through");
  EXPECT_EQ(logWait, std::chrono::milliseconds(100));
  EXPECT_EQ(out.waits,
            (std::vector<nanoseconds>{logWait, nanoseconds(0), nanoseconds(0), logWait}));
}

TEST(logStream, roomCountsTheStampTextAndLineEndButNotTheNotesOfADrop) {
  const std::string note = " [1 log lines dropped before this one]";
  struct {
    const char* name;
    std::size_t before;  // bytes of a line dropped before, 0 for none
    std::size_t taken;   // of those, what the output took
    std::size_t notes;   // what the line carries beyond its stamp, text and line end
  } cases[] = {
      {"a line", 0, 0, 0},
      {"after a dropped line", 10, 0, note.size()},
      {"after a piece of one", 2 * logPiece, logPiece, 1 + note.size()},
  };
  const std::string text = "TRIG:LEV 1.5";
  const std::size_t need = stampLength + text.size() + 1;
  for (const auto& c : cases) {
    for (std::size_t given : {need, need - 1}) {
      SCOPED_TRACE(std::string(c.name) + ", room " + std::to_string(given));
      fakeClock clock;
      fakeOutput out(clock);
      logStream log(out, clock);
      if (c.before > 0) {
        out.room = c.taken;
        put(log, std::string(c.before, 'x'));
        out.room = std::numeric_limits<std::size_t>::max();
        out.taken.clear();
      }
      std::size_t room = given;
      const bool fits = given == need;
      EXPECT_EQ(log.line(text, room), fits);
      EXPECT_EQ(room, fits ? 0 : given);
      EXPECT_EQ(out.taken.size(), fits ? need + c.notes : 0);
    }
  }
}

}  // namespace
}  // namespace halvren
