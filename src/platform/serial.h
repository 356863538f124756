// The serial port: raw 8-bit 115200 8N1, no flow control, reads that return empty after the read
// timeout. Reading and writing may happen from one thread; cancellation from any thread.
//
// A read is one blocking read() that the terminal itself bounds (VMIN 0, VTIME one readTick):
// it returns with the first bytes to come, or empty after the tick, and the next tick starts
// only while no stop is requested. What is left of the read timeout below a tick, a write's
// wait for room and a read after a suspect empty one wait in poll() beside the stop wake-up.
#pragma once

#include <signal.h>
#include <termios.h>

#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "platform/fd.h"

namespace halvren {

class serialPort final : public byteSource, public byteSink {
 public:
  // Opens with O_NOCTTY, takes an exclusive flock() on the port and one on a lock file in
  // `lockDir` named for the device number (either refused while another process holds it), and
  // sets raw 115200 8N1 without flow control. The line settings found are put back when the
  // port is destroyed.
  static result<serialPort> open(const std::string& name, const std::string& lockDir = "/run/lock");

  // How long one read waits for a byte (portReadTimeout unless set): whole ticks in the
  // terminal's VTIME, the rest in poll(), so it may change between any two reads.
  result<> setReadTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds readTimeout() const { return timeout_; }
  // Succeeds and does nothing on a device without modem-control lines (a pseudo-terminal).
  result<> raiseDtr();
  // Discards received input nobody has read; pending output is kept.
  result<> flushInput();
  // Once `stop` is requested, reads and writes fail at once; those already waiting fail within
  // one readTick. Call it before the port is used; not while a read or write runs.
  void cancelOn(std::stop_token stop);

  // Zero bytes and no error after the read timeout; an error at once when the line hung up.
  result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // Waits for room in the output queue at most one read timeout, then fails.
  result<std::size_t> write(byteView data) override;

  const std::string& name() const { return name_; }

  // The terminal's own read timer (VTIME), which also bounds how long a read that is waiting
  // takes to see a stop.
  static constexpr auto readTick = std::chrono::milliseconds(100);

 private:
  friend class restoreOnSignal;
  struct wakeUp {
    int fd;
    void operator()() const;
  };
  // Puts the settings back on the fd (which it does not own) when destroyed.
  class savedSettings {
   public:
    savedSettings(int fd, const termios& settings) : fd_(fd), settings_(settings) {}
    savedSettings(savedSettings&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)), settings_(o.settings_) {}
    savedSettings& operator=(savedSettings&& o) noexcept;
    ~savedSettings() { restore(); }
    int fd() const { return fd_; }
    const termios& settings() const { return settings_; }

   private:
    void restore() const;
    int fd_;
    termios settings_;
  };
  serialPort(uniqueFd lock, uniqueFd fd, savedSettings saved, uniqueFd reader, std::string name)
      : lock_(std::move(lock)),
        fd_(std::move(fd)),
        saved_(std::move(saved)),
        reader_(std::move(reader)),
        name_(std::move(name)) {}
  result<short> waitFor(int fd, short events, timePoint deadline);

  // Members go in reverse: the settings are put back while both locks are still held, so that
  // the next bridge finds the line as it was.
  uniqueFd lock_;
  // Written (O_NONBLOCK) and configured through; reads go through reader_, which blocks.
  uniqueFd fd_;
  savedSettings saved_;
  uniqueFd reader_;
  std::string name_;
  std::chrono::milliseconds timeout_{portReadTimeout};
  std::stop_token stop_;
  // Made readable by the stop hook, so that a waiting poll() returns. Declared before the hook:
  // the hook is removed first, then the fd it writes to is closed.
  uniqueFd wake_;
  std::unique_ptr<std::stop_callback<wakeUp>> hook_;
};

// While it lives, a signal that ends the process puts the port's settings back first, then takes
// the action it had before: the stop signals (which end the process at once until an interrupt
// hook blocks them), SIGQUIT and SIGABRT (a core dump), SIGSEGV and SIGBUS (a fault: the faulting
// instruction runs again under the earlier action, a sanitizer's report or the default). A signal
// the process was started with ignored stays ignored. One at a time, on the main thread before
// any other thread exists; destroy it before the port.
class restoreOnSignal {
 public:
  explicit restoreOnSignal(const serialPort& port);
  restoreOnSignal(const restoreOnSignal&) = delete;
  restoreOnSignal& operator=(const restoreOnSignal&) = delete;
  ~restoreOnSignal();
};

// tty devices with real hardware behind them (USB ACM and serial adapters, real UARTs), as
// /dev/NAME, sorted.
result<std::vector<std::string>> listSerialPorts();
// The same over a directory laid out like /sys/class/tty.
result<std::vector<std::string>> listSerialPortsIn(const std::string& classDir);

}  // namespace halvren
