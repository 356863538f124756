#include "platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "platform/fd.h"

namespace halvren {
namespace {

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
  EXPECT_EQ(unstamped(after), "after [" + std::to_string(201 - kept) +
                                  " log lines dropped before this one]\nagain\n");
  EXPECT_TRUE(unstamped(before).starts_with("first\n" + line + "\n"));
}

}  // namespace
}  // namespace halvren
