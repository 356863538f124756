// The simulator's end of the serial line: a pseudo-terminal. The bridge opens the slave by its
// path; the simulator reads requests from and writes replies to the master.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/fd.h"

namespace halvren::sim {

struct ptyPair {
  uniqueFd master;  // non-blocking, close-on-exec
  // Held open for the simulator's whole life: once every slave handle is closed, reads on the
  // master fail with EIO, and the bridge is closed and reopened many times in a test run.
  uniqueFd slave;
  std::string path;  // e.g. "/dev/pts/7"
};

// posix_openpt, grantpt, unlockpt; the slave set raw (cfmakeraw) so no byte is translated.
result<ptyPair> openPty();

}  // namespace halvren::sim
