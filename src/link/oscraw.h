// Full-resolution captures: the block-wise transfer and the OSCRAW1 record.
//
// Transfer: opCaptureInfo -> [status 0][size u32]; then opCaptureRead [offset u32][count u16]
// -> [status 0][offset u32][count bytes], or the single byte 3 (not ready, offset 0 only).
//
// OSCRAW1 (little-endian; offsets from the start of the record):
//   0   8  magic "OSCRAW1\0"          49  1  captureFlags (bit 1: triggerIndex valid)
//   8   2  headerSize = 160            50  1  channelMask 1, 2 or 3
//   10  2  version 3 or 4              56 28  CHAN1 calibration
//   12  4  dataLength = size - 160     96 28  CHAN2 calibration
//   16  4  samplesPerChannel 2..65536  132 4  triggerIndex
//   28  4  sequence                    152 4  dataCrc: CRC-32 of bytes 160..end
//   40  4  rateNumerator != 0          156 4  headerCrc: CRC-32 of bytes 0..155
//   44  4  rateDenominator != 0        160    samples, signed, interleaved by sample
// Calibration (+0): gainNumerator u32, gainDenominator u32, gainScale f64, zeroOffset f64,
// 3 reserved, calibrationValid u8 (1). Every other byte is reserved.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/clock.h"
#include "link/capture.h"
#include "link/requester.h"

namespace halvren {

// The offsets of the table above.
namespace oscrawAt {
inline constexpr std::size_t magic = 0;
inline constexpr std::size_t headerSize = 8;
inline constexpr std::size_t version = 10;
inline constexpr std::size_t dataLength = 12;
inline constexpr std::size_t samplesPerChannel = 16;
inline constexpr std::size_t sequence = 28;
inline constexpr std::size_t rateNumerator = 40;
inline constexpr std::size_t rateDenominator = 44;
inline constexpr std::size_t captureFlags = 49;
inline constexpr std::size_t channelMask = 50;
inline constexpr std::size_t calibration[2] = {56, 96};
inline constexpr std::size_t triggerIndex = 132;
inline constexpr std::size_t dataCrc = 152;
inline constexpr std::size_t headerCrc = 156;
inline constexpr std::size_t data = 160;
// Within a calibration block.
inline constexpr std::size_t gainNumerator = 0;
inline constexpr std::size_t gainDenominator = 4;
inline constexpr std::size_t gainScale = 8;
inline constexpr std::size_t zeroOffset = 16;
inline constexpr std::size_t calibrationValid = 27;
}  // namespace oscrawAt

inline constexpr std::uint16_t oscrawHeaderSize = oscrawAt::data;
inline constexpr std::uint8_t captureFlagTriggerIndex = 0x02;  // bit 1 of captureFlags
inline constexpr std::uint32_t maxCaptureSamples = 65536;      // per channel
inline constexpr std::uint32_t maxCaptureSize = oscrawHeaderSize + 2 * maxCaptureSamples;
// A read reply is [status][offset u32] and the block, so the largest block fills the largest reply.
inline constexpr std::size_t captureReplyHead = 5;
inline constexpr std::size_t captureBlock = maxReplyLength - captureReplyHead;
inline constexpr auto captureDeadline = std::chrono::seconds(15);

// Transfers and parses the meter's full capture.
result<captureRef> fullCapture(requester& device, timeSource& clock);
// Verifies and decodes one whole record.
result<captureRef> parseCapture(byteView record);

}  // namespace halvren
