// The serial port: raw 8-bit 115200 8N1, no flow control, reads that return empty after the read
// timeout. Reading and writing may happen from one thread; cancellation from any thread.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "base/io.h"
#include "platform/fd.h"

namespace halvren {

class serialPort final : public byteSource, public byteSink {
 public:
  // Opens with O_NOCTTY and sets raw 115200 8N1 without flow control.
  static result<serialPort> open(const std::string& name);

  result<> setReadTimeout(std::chrono::milliseconds timeout);
  // Succeeds and does nothing on a device without modem-control lines (a pseudo-terminal).
  result<> raiseDtr();
  // Discards received input nobody has read; pending output is kept.
  result<> flushInput();
  // Once `stop` is requested, reads fail at once (within one read timeout if already waiting).
  void cancelOn(std::stop_token stop) { stop_ = std::move(stop); }

  // Zero bytes and no error after the read timeout; an error at once when the line hung up.
  result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  result<std::size_t> write(byteView data) override;

 private:
  explicit serialPort(uniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  uniqueFd fd_;
  std::string name_;
  std::chrono::milliseconds timeout_{100};
  std::stop_token stop_;
};

// tty devices with real hardware behind them (USB ACM and serial adapters, real UARTs), as
// /dev/NAME, sorted.
result<std::vector<std::string>> listSerialPorts();

}  // namespace halvren
