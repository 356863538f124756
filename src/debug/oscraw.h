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

#include "base/clock.h"
#include "debug/capture.h"
#include "debug/link.h"

namespace halvren {

inline constexpr std::uint32_t maxCaptureSize = 160 + 2 * 65536;
inline constexpr std::size_t captureBlock = 1019;
inline constexpr auto captureDeadline = std::chrono::seconds(15);

// Transfers and parses the meter's full capture.
result<captureRef> fullCapture(requester& device, timeSource& clock);
// Verifies and decodes one whole record.
result<captureRef> parseCapture(byteView record);

}  // namespace halvren
