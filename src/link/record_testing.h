// Test support: builders for the meter's view and OSCRAW1 records, with sane defaults, so a test
// states only the fields it is about. Header-only; used by unit tests, benchmarks and fuzzers.
//
//   bytes rec = oscrawRecord{.channelMask = 3, .samplesPerChannel = 300}.build();
//   putLe16(&rec[oscrawAt::version], 5);
//   fixCrcs(rec);  // only the version is wrong now
//
//   bytes v = viewRecord{.state = stateTriggered, .preview = bytes(300, 0)}.build();
//
// The offsets and codes are the parser's names: the layout is checked apart from them end to end,
// against the simulator's records, which are written from the meter's side.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/io.h"
#include "base/little_endian.h"
#include "link/ops.h"
#include "link/oscraw.h"
#include "link/view.h"

namespace halvren {

inline std::uint32_t crc32Of(byteView data) {
  uLong c = ::crc32(0L, Z_NULL, 0);
  c = ::crc32(c, data.data(), static_cast<uInt>(data.size()));
  return static_cast<std::uint32_t>(c);
}

inline void putF64(std::uint8_t* p, double v) {
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(p, &v, sizeof v);
}

// Recomputes dataCrc, then headerCrc (which covers dataCrc). Needs the whole header.
inline void fixCrcs(bytes& record) {
  if (record.size() < oscrawAt::data) return;
  byteView all(record);
  putLe32(&record[oscrawAt::dataCrc], crc32Of(all.subspan(oscrawAt::data)));
  putLe32(&record[oscrawAt::headerCrc], crc32Of(all.first(oscrawAt::headerCrc)));
}

struct channelCalibration {
  std::uint32_t gainNumerator = 1;
  std::uint32_t gainDenominator = 1;
  double gainScale = 0.01;  // 10 mV per code
  double zeroOffset = 0;
  std::uint8_t calibrationValid = 1;
};

struct oscrawRecord {
  std::uint16_t version = 3;
  std::uint8_t channelMask = 1;
  std::uint32_t samplesPerChannel = 1000;
  std::uint32_t rateNumerator = 1'000'000;
  std::uint32_t rateDenominator = 1;
  std::uint32_t sequence = 1;
  std::uint8_t captureFlags = 0;  // bit 1: triggerIndex valid
  std::uint32_t triggerIndex = 0;
  std::array<channelCalibration, 2> calibration{};
  // Signed sample bytes as the meter sends them, interleaved when both channels are present.
  // Empty: a ramp (byte k = k mod 256) of channels x samplesPerChannel bytes.
  bytes samples{};

  std::size_t channels() const { return channelMask == 3 ? 2 : 1; }

  bytes build() const {
    bytes data = samples;
    if (data.empty()) {
      data.resize(channels() * samplesPerChannel);
      for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k);
    }
    bytes r(oscrawAt::data + data.size(), 0);
    std::memcpy(&r[oscrawAt::magic], "OSCRAW1", 8);  // with its zero byte
    putLe16(&r[oscrawAt::headerSize], oscrawHeaderSize);
    putLe16(&r[oscrawAt::version], version);
    putLe32(&r[oscrawAt::dataLength], static_cast<std::uint32_t>(data.size()));
    putLe32(&r[oscrawAt::samplesPerChannel], samplesPerChannel);
    putLe32(&r[oscrawAt::sequence], sequence);
    putLe32(&r[oscrawAt::rateNumerator], rateNumerator);
    putLe32(&r[oscrawAt::rateDenominator], rateDenominator);
    r[oscrawAt::captureFlags] = captureFlags;
    r[oscrawAt::channelMask] = channelMask;
    for (std::size_t c = 0; c < 2; ++c) {
      std::uint8_t* p = &r[oscrawAt::calibration[c]];
      const channelCalibration& cal = calibration[c];
      putLe32(p + oscrawAt::gainNumerator, cal.gainNumerator);
      putLe32(p + oscrawAt::gainDenominator, cal.gainDenominator);
      putF64(p + oscrawAt::gainScale, cal.gainScale);
      putF64(p + oscrawAt::zeroOffset, cal.zeroOffset);
      p[oscrawAt::calibrationValid] = cal.calibrationValid;
    }
    putLe32(&r[oscrawAt::triggerIndex], triggerIndex);
    std::copy(data.begin(), data.end(), r.begin() + static_cast<std::ptrdiff_t>(oscrawAt::data));
    fixCrcs(r);
    return r;
  }
};

// A view record (reply of opView). build() always gives the fixed fields plus the preview; cut
// the result to shortViewSize for a short DMM or GEN view.
struct viewRecord {
  std::uint8_t mode = modeScope;
  std::uint8_t flags = 0;
  std::uint32_t timebaseNanos = 1'000'000;  // 1 ms per division
  std::uint32_t scaleMillivolts = 1000;
  std::uint8_t sweep = sweepAuto;
  std::uint8_t source = 0;
  std::uint8_t slope = 0;
  std::uint8_t state = stateAuto;
  std::int32_t level = 0;  // mV
  std::uint8_t position = 50;
  bytes preview{};  // signed samples, one block per channel shown

  bytes build() const {
    // Sized once: g++ 12 misreads an insert that grows a small vector as out of bounds.
    bytes r(scopeViewSize + preview.size(), 0);
    r[viewAt::mode] = mode;
    r[viewAt::flags] = flags;
    putLe32(&r[viewAt::timebase], timebaseNanos);
    putLe32(&r[viewAt::scale], scaleMillivolts);
    r[viewAt::sweep] = sweep;
    r[viewAt::source] = source;
    r[viewAt::slope] = slope;
    r[viewAt::state] = state;
    putLe32(&r[viewAt::level], static_cast<std::uint32_t>(level));
    r[viewAt::position] = position;
    std::copy(preview.begin(), preview.end(), r.begin() + viewAt::preview);
    return r;
  }
};

}  // namespace halvren
