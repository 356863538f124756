// Everything the bridge remembers about one SCPI client. Owned and used by one connection thread
// only; nothing here outlives the connection. The meter behind `device` is shared with start-up
// and with the other sessions; with several clients at once, `device` is the session's turn on
// the shared link (shared_meter.h).
//
// The commands act on it from their own rooms, each a free function taking the session:
// meter_access.h (set, getView, scopeView, selectMode), errors.h (the queue), dispatch.h (command),
// system.h, meter.h, acquisition.h, trigger.h and waveform.h (the command families), each family
// with its own part of the state. Its line loop, serve, is its own and lives in line_loop.cc.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "link/capture.h"
#include "link/requester.h"

namespace halvren {

class meterTurn;

// What the WAV: commands remember between commands.
struct waveformState {
  std::int64_t source = 0;            // 0 CHAN1, 1 CHAN2
  std::int64_t start = 1;             // first point of the window, from 1
  std::int64_t stop = 0;              // last point of the window; 0: the end
  std::int64_t points = 0;            // points wanted; 0: all
  bool peak = false;                  // min/max pairs when strided
  bool normalMode = false;            // always the preview, never the full capture
  std::uint32_t previewSequence = 0;  // number of the last preview taken
};

// What the meter commands remember: the function change the next reading waits for, and how many
// detailed lines were given.
struct meterState {
  std::int64_t pendingFunction = -1;
  std::uint32_t readingCount = 0;
};

struct acquisitionState {
  bool singleArmed = false;  // a single acquisition the next wait waits for
};

class session {
 public:
  session(requester& device, std::string model, std::string firmware, timeSource& clock);

  requester* device;
  std::string model;
  std::string firmware;
  // The *IDN? reply, built once: the meter's identity is read at start and never changes.
  bytes identity;
  timeSource* clock;
  // The session's turn on a link shared with other clients; none when the bridge serves one
  // client at a time. The line loop gives the link back after each command.
  meterTurn* turn = nullptr;

  // Each family's own state, read and written by its handlers.
  waveformState waveform;
  meterState meter;
  acquisitionState acquisition;
  std::vector<scpiError> errors;  // the queue of errors.h

  // The capture kept for the WAV: commands; empty when none is kept.
  const captureRef& kept() const { return kept_; }
  void keep(captureRef c) { kept_ = std::move(c); }
  // Whatever changes what the meter acquires makes the kept capture stale.
  void dropCapture() { kept_.reset(); }
  // A mode change the meter accepted: drops the kept capture, an armed single and a pending
  // function.
  void modeChanged();

  // Line loop: until end of input (no error), a read error, a line too long, a failed write or
  // a client that reset or hung up.
  result<> serve(connection& conn, bool verbose);

 private:
  captureRef kept_;
};

}  // namespace halvren
