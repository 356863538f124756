/*
 * Runs writeUnlessStopped against real pipes: a full one being drained, a full one nobody reads,
 * and one whose read end is closed.
 */
#include "platform/streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/fd.h"
#include "platform/stop_signals.h"

namespace halvren {
namespace {

struct pipePair {
  uniqueFd read, write;
};

pipePair makePipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {uniqueFd(fds[0]), uniqueFd(fds[1])};
}

// Fills the pipe to the last byte, leaving the write end blocking as a parent hands it over.
std::size_t fill(int fd) {
  // Non-blocking only while filling, so the write on a full pipe returns -1 and ends the loop
  // instead of hanging.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string chunk(4096, 'x');
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(fd, chunk.data(), chunk.size())) > 0;) {
    filled += static_cast<std::size_t>(n);
  }
  ::fcntl(fd, F_SETFL, flags);
  return filled;
}

TEST(writeUnlessStopped, writesEverythingOnceThereIsRoom) {
  auto p = makePipe();
  std::size_t filled = fill(p.write.get());
  // More than a pipe page: written in pieces as the reader makes room.
  const std::string text(10000, 'a');
  std::thread reader([&] {
    std::string got;
    char buffer[4096];
    // Counts bytes, since the write end stays open and no end of file would come.
    while (got.size() < filled + text.size()) {
      ssize_t n = ::read(p.read.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got.substr(filled), text);
  });
  std::stop_source never;
  // Each write takes at most 4096 bytes, so 10000 need at least three, such as 4096, 4096 and
  // 1808.
  auto r = writeUnlessStopped(p.write.get(), text, never.get_token());
  // Joined before the ASSERT, whose early return would destroy a joinable thread and terminate the
  // process.
  reader.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
}

TEST(writeUnlessStopped, aStopEndsTheWaitForAFullPipe) {
  auto p = makePipe();
  fill(p.write.get());
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  // The pipe never gains room, so the result is false whether the stop lands before the first
  // check or during a poll.
  auto r = writeUnlessStopped(p.write.get(), "ready\n", stop.get_token());
  stopper.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);
}

TEST(writeUnlessStopped, aPipeNobodyReadsFailsAtOnce) {
  ignoreBrokenPipe();  // as the bridge does
  auto p = makePipe();
  p.read.reset();
  std::stop_source never;
  auto r = writeUnlessStopped(p.write.get(), "ready\n", never.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write: Broken pipe");
}

}  // namespace
}  // namespace halvren
