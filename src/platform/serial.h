// The serial port: raw 8-bit 115200 8N1, no flow control, reads that return empty after the read
// timeout. Reading and writing may happen from one thread; cancellation from any thread.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "platform/fd.h"

namespace halvren {

class serialPort final : public byteSource, public byteSink {
 public:
  // Opens with O_NOCTTY, takes an exclusive flock() (refused while another process holds the
  // port) and sets raw 115200 8N1 without flow control.
  static result<serialPort> open(const std::string& name);

  // How long one read waits for a byte (portReadTimeout unless set). A bound on poll(), not the
  // tty's VTIME, so it may change between any two reads.
  result<> setReadTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds readTimeout() const { return timeout_; }
  // Succeeds and does nothing on a device without modem-control lines (a pseudo-terminal).
  result<> raiseDtr();
  // Discards received input nobody has read; pending output is kept.
  result<> flushInput();
  // Once `stop` is requested, reads and writes fail at once, also those already waiting.
  // Call it before the port is used; not while a read or write runs.
  void cancelOn(std::stop_token stop);

  // Zero bytes and no error after the read timeout; an error at once when the line hung up.
  result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // Waits for room in the output queue at most one read timeout, then fails.
  result<std::size_t> write(byteView data) override;

  const std::string& name() const { return name_; }

 private:
  struct wakeUp {
    int fd;
    void operator()() const;
  };
  explicit serialPort(uniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  result<short> waitFor(short events, timePoint deadline);

  uniqueFd fd_;
  std::string name_;
  std::chrono::milliseconds timeout_{portReadTimeout};
  std::stop_token stop_;
  // Made readable by the stop hook, so that a waiting poll() returns. Declared before the hook:
  // the hook is removed first, then the fd it writes to is closed.
  uniqueFd wake_;
  std::unique_ptr<std::stop_callback<wakeUp>> hook_;
};

// tty devices with real hardware behind them (USB ACM and serial adapters, real UARTs), as
// /dev/NAME, sorted.
result<std::vector<std::string>> listSerialPorts();
// The same over a directory laid out like /sys/class/tty.
result<std::vector<std::string>> listSerialPortsIn(const std::string& classDir);

}  // namespace halvren
