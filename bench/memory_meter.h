// In-memory stand-ins for the benchmarks: a meter that answers every request at once, a serial
// port that hands back a canned reply frame for every request frame, and a client connection
// that reads from a buffer and counts what is written. Nothing here sleeps or touches the OS, so
// the figures are the bridge's own cost.
#pragma once

#include <algorithm>
#include <cstring>

#include "base/io.h"
#include "link/link.h"
#include "link/ops.h"
#include "link/record_testing.h"

namespace halvren::bench {

// A held oscilloscope showing both channels, 300 preview samples each.
inline bytes heldTwoChannelView() {
  bytes preview(600);
  for (std::size_t k = 0; k < preview.size(); ++k) preview[k] = static_cast<std::uint8_t>(k * 7);
  return viewRecord{.flags = flagHeld | flagTwoChannels, .state = stateHeld, .preview = preview}
      .build();
}

// The largest record: two channels of 65536 samples, 131232 bytes.
inline bytes fullTwoChannelRecord() {
  return oscrawRecord{
      .channelMask = 3, .samplesPerChannel = 65536, .captureFlags = 0x02, .triggerIndex = 32768}
      .build();
}

// Serves a fixed view and a fixed OSCRAW1 record; settings are accepted. No allocation beyond
// the reply itself.
class memoryMeter final : public requester {
 public:
  memoryMeter(bytes viewRecord, bytes record)
      : view_(std::move(viewRecord)), record_(std::move(record)) {}

  result<bytes> request(std::uint8_t opcode, byteView payload) override {
    switch (opcode) {
      case opView: return view_;
      case opCaptureInfo: {
        bytes r(5, 0);
        putLe32(&r[1], static_cast<std::uint32_t>(record_.size()));
        return r;
      }
      case opCaptureRead: {
        if (payload.size() != 6) return bytes{1};
        std::uint32_t offset = le32(payload.data());
        std::size_t count = le16(payload.data() + 4);
        if (offset > record_.size()) return bytes{1};
        count = std::min(count, record_.size() - offset);
        bytes r(5 + count);
        putLe32(&r[1], offset);
        std::memcpy(r.data() + 5, record_.data() + offset, count);
        return r;
      }
      default: return bytes{0};
    }
  }

 private:
  bytes view_;
  bytes record_;
};

// A serial port whose meter answers instantly: every write queues one reply frame for the
// opcode of the request just written, after `junk` stray bytes (zeros and lone H's) for the
// hunt to skip, so the reply is there by the time the link reads.
class instantPort final : public byteSource, public byteSink {
 public:
  explicit instantPort(std::size_t replyPayload, std::size_t junk = 0)
      : payload_(replyPayload), junk_(junk) {}

  result<std::size_t> write(byteView data) override {
    if (data.size() >= 6) {
      std::uint8_t code = static_cast<std::uint8_t>(data[3] | 0x80);
      for (std::size_t k = 0; k < junk_; ++k) pending_.push_back(k % 3 == 0 ? 'H' : 0);
      std::size_t at = pending_.size();
      pending_.resize(at + 6 + payload_, 0x5a);
      std::uint8_t* f = pending_.data() + at;
      f[0] = 'H';
      f[1] = 'V';
      f[2] = 0x01;
      f[3] = code;
      putLe16(f + 4, static_cast<std::uint16_t>(payload_));
    }
    return data.size();
  }

  result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::size_t n = std::min(buffer.size(), pending_.size() - readAt_);
    std::memcpy(buffer.data(), pending_.data() + readAt_, n);
    readAt_ += n;
    if (readAt_ == pending_.size()) {
      pending_.clear();
      readAt_ = 0;
    }
    return n;
  }

 private:
  std::size_t payload_;
  std::size_t junk_;
  bytes pending_;
  std::size_t readAt_ = 0;
};

// A client that sent `input` and then closed its sending side; replies are counted, not kept.
class memoryConnection final : public connection {
 public:
  explicit memoryConnection(const bytes& input) : input_(input) {}

  result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::size_t n = std::min(buffer.size(), input_.size() - at_);
    std::memcpy(buffer.data(), input_.data() + at_, n);
    at_ += n;
    return n;
  }
  result<std::size_t> write(byteView data) override {
    written += data.size();
    return data.size();
  }
  void setWriteTimeout(std::chrono::nanoseconds) override {}

  std::size_t written = 0;

 private:
  const bytes& input_;
  std::size_t at_ = 0;
};

}  // namespace halvren::bench
