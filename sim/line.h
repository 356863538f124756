// The meter's end of the serial line: reads request bytes from the pty master, hands complete
// requests to the device, and sends the replies. At a configured baud rate both directions are
// paced: a request counts as received only once its last byte would have arrived. After a
// hang-up the line is gone for good; the rest of the simulator keeps running.
#pragma once

#include <optional>

#include "frames.h"
#include "pty.h"
#include "responder.h"

namespace halvren::sim {

class serialLine {
 public:
  serialLine(ptyPair pty, std::uint32_t baud);

  bool open() const { return static_cast<bool>(pty_.master); }
  int fd() const { return pty_.master.get(); }
  // Poll events wanted now: input always, output while bytes are due.
  short events(clock::time_point now) const;
  // The next moment something is scheduled (a byte due, a partial request given up).
  std::optional<clock::time_point> deadline() const;

  void readInput(responder& d, clock::time_point now);
  void writeOutput(clock::time_point now);
  // Requests that became complete (or stale partial frames dropped) without new input.
  void serviceTimers(responder& d, clock::time_point now);
  void hangup();

 private:
  void dispatch(responder& d, clock::time_point now);
  // Hands the parser the received bytes whose paced arrival time has come.
  void receive(clock::time_point now);
  bool due(clock::time_point now) const { return baud_ == 0 || now >= nextByteAt_; }

  ptyPair pty_;
  std::uint32_t baud_;
  std::chrono::nanoseconds byteTime_{0};
  requestParser parser_;
  bytes out_;
  std::size_t outHead_ = 0;
  clock::time_point nextByteAt_{};
  // Read from the pty but not yet "arrived" at the baud rate; the next one arrives at inNextAt_.
  bytes in_;
  std::size_t inHead_ = 0;
  clock::time_point inNextAt_{};
};

}  // namespace halvren::sim
