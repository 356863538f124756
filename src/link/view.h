// The view record, the reply of opView: what the meter shows now.
//
//   0      mode: 0 DMM, 1 SCOP, 2 GEN (above 2: invalid)
//   1      flags: bit 0 held, bit 1 both channels, bit 2 the one channel is CHAN2
//   2-5    timebase, ns per division, u32
//   6-9    scale, mV per division, u32
//   10     sweep: 0 AUTO, 1 NORM, 2 SING
//   11     trigger source: 0 CHAN1, 1 CHAN2
//   12     slope: 0 rising, else falling
//   13     acquisition state: 0 waiting, 1 auto, 2 triggered, 3 held, 4 single not armed,
//          5 single complete
//   14-17  trigger level, mV, s32
//   18     trigger position, percent of the screen width
//   19..   preview: one block of signed samples per channel shown, CHAN1 first
//
// The codes of bytes 1, 10, 12 and 13, the fields of the trigger block and the timebase payload
// are named below.
//
// DMM and GEN views may be 2 bytes long; a SCOP view has at least 19. Accessors assume the view
// was validated (valid()), so the bytes they read exist.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/io.h"
#include "base/little_endian.h"
#include "link/capture.h"

namespace halvren {

// The offsets of the table above.
namespace viewAt {
inline constexpr std::size_t mode = 0;
inline constexpr std::size_t flags = 1;
inline constexpr std::size_t timebase = 2;  // u32 LE
inline constexpr std::size_t scale = 6;     // u32 LE
inline constexpr std::size_t sweep = 10;
inline constexpr std::size_t source = 11;
inline constexpr std::size_t slope = 12;
inline constexpr std::size_t state = 13;
inline constexpr std::size_t level = 14;  // s32 LE
inline constexpr std::size_t position = 18;
inline constexpr std::size_t preview = 19;
}  // namespace viewAt

// The shortest views: a DMM or GEN view, and a SCOP view without a preview.
inline constexpr std::size_t shortViewSize = viewAt::flags + 1;
inline constexpr std::size_t scopeViewSize = viewAt::preview;

// The units of the view's fields and of the settings built from them.
inline constexpr double nanosPerSecond = 1e9;
inline constexpr double millivoltsPerVolt = 1000;

// Byte 1, the flags.
inline constexpr std::uint8_t flagHeld = 0x01;
inline constexpr std::uint8_t flagTwoChannels = 0x02;
inline constexpr std::uint8_t flagChan2Shown = 0x04;  // with one channel only

// Byte 10 and the block's sweep field.
inline constexpr std::uint8_t sweepAuto = 0;
inline constexpr std::uint8_t sweepNormal = 1;
inline constexpr std::uint8_t sweepSingle = 2;

// Byte 12 and the block's slope field: any code but rising is falling.
inline constexpr std::uint8_t slopeRising = 0;
inline constexpr std::uint8_t slopeFalling = 1;

// Byte 13.
inline constexpr std::uint8_t stateWaiting = 0;
inline constexpr std::uint8_t stateAuto = 1;
inline constexpr std::uint8_t stateTriggered = 2;
inline constexpr std::uint8_t stateHeld = 3;
inline constexpr std::uint8_t stateSingleNotArmed = 4;
inline constexpr std::uint8_t stateSingleComplete = 5;

// The trigger block, payload of opSetTrigger: the view's bytes 10-13 and 18, then 14-17.
using triggerBlock = std::array<std::uint8_t, 8>;
namespace triggerAt {
inline constexpr std::size_t sweep = 0;
inline constexpr std::size_t source = 1;
inline constexpr std::size_t slope = 2;
inline constexpr std::size_t position = 3;
inline constexpr std::size_t level = 4;  // s32 LE, mV
}  // namespace triggerAt

// The payload of opSetTimebase: ns per division, u32 LE, then a reserved u32 sent as 0.
using timebaseBlock = std::array<std::uint8_t, 8>;

class view {
 public:
  explicit view(bytes raw) : raw_(std::move(raw)) {}
  // At least 2 bytes, mode at most 2, and 19 bytes or more in oscilloscope mode.
  static bool valid(byteView raw);

  std::uint8_t mode() const { return raw_[viewAt::mode]; }
  std::uint8_t flags() const { return raw_[viewAt::flags]; }
  bool held() const { return (flags() & flagHeld) != 0; }
  double timebase() const;  // seconds per division
  double scale() const;     // volts per division
  std::uint32_t timebaseNanos() const { return le32(&raw_[viewAt::timebase]); }
  std::uint32_t scaleMillivolts() const { return le32(&raw_[viewAt::scale]); }
  std::uint8_t sweep() const { return raw_[viewAt::sweep]; }
  std::uint8_t triggerSource() const { return raw_[viewAt::source]; }
  std::uint8_t slope() const { return raw_[viewAt::slope]; }
  std::uint8_t state() const { return raw_[viewAt::state]; }
  std::int32_t level() const { return static_cast<std::int32_t>(le32(&raw_[viewAt::level])); }
  std::uint8_t position() const { return raw_[viewAt::position]; }
  triggerBlock trigger() const;
  const bytes& raw() const { return raw_; }

  // Decodes the preview; -230 when its layout, scale or timebase is unusable.
  result<captureRef> preview(std::uint32_t sequence) const;

 private:
  bytes raw_;
};

}  // namespace halvren
