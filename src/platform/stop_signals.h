// The stop signals bound to a cancellation context. install() blocks them in the calling thread
// (call it before any other thread starts, so all inherit the mask) and takes them on a thread of
// its own, which only requests the stop. Destruction stops the delivery and requests the stop; the
// signals stay blocked, so a late one cannot end a process that is releasing its resources.
#pragma once

#include <signal.h>

#include <memory>
#include <stop_token>

#include "base/error.h"

namespace halvren {

// What asks the bridge to stop: an interrupt at the terminal, a service manager's stop (SIGTERM),
// the terminal or the session going away (SIGHUP). Each ends it the same orderly way.
inline constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

class interruptHook {
 public:
  static result<interruptHook> install();
  interruptHook(interruptHook&&) noexcept;
  interruptHook& operator=(interruptHook&&) noexcept;
  ~interruptHook();

  std::stop_token token() const;
  std::stop_source& source();

 private:
  struct state;
  explicit interruptHook(std::unique_ptr<state> s);
  std::unique_ptr<state> state_;
};

// Unblocks the stop signals in the calling thread, which a released hook leaves blocked: their
// default action then ends the process, also in the middle of a blocking write.
void allowInterrupt();

// SIGPIPE ignored for the whole process: a write to a connection whose peer has gone then fails
// with EPIPE instead of ending the process.
void ignoreBrokenPipe();

}  // namespace halvren
