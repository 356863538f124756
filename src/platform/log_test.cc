#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fd.h"

namespace halvren {
namespace {

TEST(logEscape, controlBytesAndBrokenUtf8AreWrittenAsHex) {
  struct {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"*IDN? ", "*IDN? "},
      {"TRIG:LEV 1.5e-3, \"x\" \\n", "TRIG:LEV 1.5e-3, \"x\" \\n"},  // printable ASCII as is
      {"a\rb\nc\x1b[2J", "a\\x0Db\\x0Ac\\x1B[2J"},
      {std::string_view("\x00\x1f\x7f", 3), "\\x00\\x1F\\x7F"},
      {"\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80"},
      {"\xc2\x9b\xc2\x85", "\\xC2\\x9B\\xC2\\x85"},  // C1 controls
      {"\xc2\xa0", "\xc2\xa0"},                      // first character past C1
      {"\xff\xfe\x80", "\\xFF\\xFE\\x80"},
      {"\xc0\xaf", "\\xC0\\xAF"},                      // overlong "/"
      {"\xe0\x80\xaf", "\\xE0\\x80\\xAF"},             // overlong
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},             // surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},    // above U+10FFFF
      {"\xe2\x80", "\\xE2\\x80"},                      // cut short
      {"\xe2\x80x", "\\xE2\\x80x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(escapeForLog(c.in), c.want);
    EXPECT_EQ(escapeForLog(escapeForLog(c.in)), c.want) << "escaping twice changes nothing";
  }
}

// The lines without their "YYYY/MM/DD HH:MM:SS " stamps, which are checked for their shape.
std::string unstamped(const std::string& text) {
  std::istringstream lines(text);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
                line[13] == ':' && line[16] == ':' && line[19] == ' ')
        << line;
    out += line.substr(std::min<std::size_t>(20, line.size())) + "\n";
  }
  return out;
}

std::string drain(int fd) {
  std::string got;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(logStream, aStuckStreamDropsLinesAndTheNextLineCountsThem) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  uniqueFd reader(ends[0]), writer(ends[1]);
  logStream log(writer.get(), std::chrono::milliseconds(50));
  log.line("first");
  const std::string line(1000, 'x');
  // A pipe holds 64 KiB: well past that every line is dropped, and only the first drop waits.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) log.line(line);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  ASSERT_EQ(::fcntl(reader.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string before = drain(reader.get());
  ASSERT_EQ(::fcntl(writer.get(), F_GETFL) & O_NONBLOCK, 0) << "the stream's flags are kept";
  const auto kept = static_cast<int>(std::count(before.begin(), before.end(), '\n'));
  EXPECT_GT(kept, 10);
  EXPECT_LT(kept, 200);
  log.line("after");
  log.line("again");
  const std::string after = drain(reader.get());
  EXPECT_EQ(unstamped(after),
            "after [" + std::to_string(201 - kept) + " log lines dropped before this one]\nagain\n");
  EXPECT_TRUE(unstamped(before).starts_with("first\n" + line + "\n"));
}

}  // namespace
}  // namespace halvren
