// SIGINT bound to a cancellation context. install() blocks SIGINT in the calling thread (call it
// before any other thread starts, so all inherit the mask) and takes it on a thread of its own,
// which only requests the stop. Destruction stops the delivery and requests the stop; SIGINT stays
// blocked, so a late interrupt cannot end a process that is releasing its resources.
#pragma once

#include <memory>
#include <stop_token>

#include "base/error.h"

namespace halvren {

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

// Unblocks SIGINT in the calling thread, which a released hook leaves blocked: its default
// action then ends the process, also in the middle of a blocking write.
void allowInterrupt();

// SIGPIPE ignored for the whole process: a write to a connection whose peer has gone then fails
// with EPIPE instead of ending the process.
void ignoreBrokenPipe();

}  // namespace halvren
