// The meter's side of Serial Debug: one reply (or none) per request, from the meter state and
// the active faults. Opcodes it does not know get no reply, as a device that ignores noise would.
//
//   1  identify        -> the identify text
//   2  meter           -> the 7-byte meter record
//   3  view            -> the view record
//   5  set mode        [mode 0..2]           -> [0], or [1] when refused or malformed
//   8  set function    [0..8]                -> [0] / [1]
//   9  hold            [1 hold, 0 run]       -> [0] / [1]
//   10 set timebase    [ns u32, 0 u32]       -> [0] / [1]
//   11 set trigger     [8-byte block]        -> [0] / [1]
//   12 trigger action  [0 arm, 1 force]      -> [0] / [1]
//   17 capture info                          -> [0][size u32], or [1] when no capture is offered
//   18 capture read    [offset u32][n u16]   -> [0][offset u32][n bytes]; [3] while not ready
//                                               (offset 0 only); [1] for a bad range
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "frames.h"
#include "platform/fd.h"
#include "state.h"

namespace halvren::sim {

class responder {
 public:
  explicit responder(simulatedMeter s) : state_(std::move(s)) {}

  struct output {
    bytes data;           // the reply frame, junk included; empty for no reply
    bool hangup = false;  // the device hangs up instead of (or after) replying
  };
  output handle(const request& r, clock::time_point now);

  simulatedMeter& state() { return state_; }
  faultSet& faults() { return faults_; }
  // A `fault hangup` from the control channel: the loop closes the line at its next turn.
  result<> applyFault(std::string_view text);
  bool takeHangup() { return std::exchange(hangupRequested_, false); }

  const std::vector<std::string>& log() const { return log_; }
  void clearLog() { log_.clear(); }
  void logTo(uniqueFd file) { logFile_ = std::move(file); }

 private:
  std::optional<bytes> payloadFor(const request& r, clock::time_point now, bool& hangup);
  bytes setting(const request& r, clock::time_point now);
  bytes captureInfo(clock::time_point now);
  std::optional<bytes> captureRead(byteView payload, clock::time_point now, bool& hangup);
  bytes frameWithFaults(std::uint8_t opcode, bytes payload);
  void record(const request& r);

  simulatedMeter state_;
  faultSet faults_;
  std::vector<std::string> log_;
  uniqueFd logFile_;
  bool hangupRequested_ = false;

  // The record being transferred: fixed by opCaptureInfo so that blocks belong together.
  std::optional<bytes> served_;
  std::uint32_t notReadyLeft_ = 0;
  bool dataSent_ = false;
};

}  // namespace halvren::sim
