// The process's standard streams and whole-buffer writes to a plain fd (a pipe, a terminal, a
// file): the start-up lines, the simulator's control replies and log. The -verbose log writes
// through platform/log.h, which never blocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string_view>

#include "base/error.h"

namespace halvren {

// On a Linux pipe POLLOUT promises one free page: a write of at most this much then does not
// block.
inline constexpr std::size_t pipePage = 4096;

// Opens /dev/null on each of 0, 1 and 2 that is closed. Call first in main(), before anything
// opens a file: a port that became fd 2 would receive everything meant for standard error.
void openStandardStreams();

// Writes all of `text`, retrying EINTR and short writes. Blocks as long as the fd does.
result<> writeFully(int fd, std::string_view text);

// writeFully for text that has nowhere to report a failure to: the failure is dropped and the
// caller goes on.
void writeBestEffort(int fd, std::string_view text);

// Writes all of `text`, polling before every write of at most one pipe page so that no write
// blocks and the fd's flags stay as the parent set them, until `stop` is requested, which ends
// the wait within 100 ms. True once all is written, false when the stop came first;
// fails as the fd fails.
result<bool> writeUnlessStopped(int fd, std::string_view text, std::stop_token stop);

}  // namespace halvren
