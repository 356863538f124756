// Everything the bridge remembers about one SCPI client. Owned and used by one connection thread
// only; nothing here outlives the connection. The `device` and the clock are shared with start-up
// but used by one session at a time.
//
// The commands act on it from their own rooms, each a free function taking the session:
// device.h (set, getView, scopeView, selectMode), errors.h (the queue), dispatch.h (command),
// meter.h, acquisition.h, trigger.h and waveform.h (the command families). Its line loop, serve,
// is its own and lives in line_loop.cc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "debug/capture.h"
#include "debug/link.h"

namespace halvren {

class session {
 public:
  session(requester& device, std::string model, std::string firmware, timeSource& clock);

  // The record (public: handlers of several files read and write it).
  requester* device;
  std::string model;
  std::string firmware;
  std::int64_t source = 0;
  std::int64_t start = 1;
  std::int64_t stop = 0;
  std::int64_t points = 0;
  bool peak = false;
  bool normalMode = false;
  captureRef snapshot;
  std::uint32_t previewSequence = 0;
  std::vector<scpiError> errors;
  std::int64_t pendingFunction = -1;
  std::uint32_t readingCount = 0;
  bool singleArmed = false;
  timeSource* clock;

  // Line loop: until end of input (no error), a read error, a line too long, a failed write or
  // a client that reset or hung up.
  result<> serve(connection& conn, bool verbose);
};

session newSession(requester& device, std::string model, std::string firmware, timeSource& clock);

}  // namespace halvren
