/*
 * Fetches a full capture from the meter and decodes it into sample codes with their volt scaling.
 * fullCapture asks for the record's size, appends the blocks in order to one buffer and hands the
 * complete record to parseCapture. That checks lengths and both CRCs before it uses the sample
 * metadata, then fills in timing, calibration and samples. The caller gets a whole capture or an
 * error, never a partial one.
 */
#include "link/oscraw.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/little_endian.h"
#include "link/ops.h"

namespace halvren {

namespace {

constexpr std::uint8_t notReady = 3;
constexpr std::size_t infoReplySize = 5;  // [status 0][size u32]

std::uint32_t crc32Of(byteView data) {
  // The inner call, with a null buffer, yields zlib's starting value. crc32_z takes the length as
  // a size_t, so it needs no narrowing.
  return static_cast<std::uint32_t>(::crc32_z(::crc32_z(0, nullptr, 0), data.data(), data.size()));
}

double f64(const std::uint8_t* p) {
  static_assert(std::endian::native == std::endian::little, "f64 fields are read in host order");
  double v;
  // A copy, because p need not be aligned for a double.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Samples as codes, in whole blocks through fixed-size local buffers, which the compiler turns
// into vector code even at -O2: a full capture's channels are 131072 bytes. Kept out of line:
// inlined into the capture's callers (link-time optimisation does) the loops stay scalar, 6x
// the instructions.
constexpr std::size_t decodeBlock = 16;

// The codes of a one-channel record's samples.
[[gnu::noinline]] bytes codesOf(const std::uint8_t* data, std::size_t count) {
  bytes codes(count);
  std::uint8_t* out = codes.data();
  std::size_t j = 0;
  for (; j + decodeBlock <= count; j += decodeBlock) {
    std::uint8_t b[decodeBlock];
    std::memcpy(b, data + j, decodeBlock);
    for (auto& c : b) c = offsetBinary(c);
    std::memcpy(out + j, b, decodeBlock);
  }
  // The tail that fills no whole block: of 40 samples, the loop above does 0 to 31 and this one 32
  // to 39.
  for (; j < count; ++j) out[j] = offsetBinary(data[j]);
  return codes;
}

// The codes of a two-channel record's samples, interleaved by sample, CHAN1 first.
[[gnu::noinline]] std::array<bytes, 2> codesOfBoth(const std::uint8_t* data, std::size_t count) {
  std::array<bytes, 2> codes{bytes(count), bytes(count)};
  std::uint8_t* first = codes[0].data();
  std::uint8_t* second = codes[1].data();
  std::size_t j = 0;
  for (; j + decodeBlock <= count; j += decodeBlock) {
    std::uint8_t in[2 * decodeBlock];
    std::uint8_t a[decodeBlock];
    std::uint8_t b[decodeBlock];
    // Sample j of both channels starts at byte 2 * j, so data must hold 2 * count bytes.
    std::memcpy(in, data + 2 * j, sizeof in);
    for (std::size_t i = 0; i < decodeBlock; ++i) {
      a[i] = offsetBinary(in[2 * i]);
      b[i] = offsetBinary(in[2 * i + 1]);
    }
    std::memcpy(first + j, a, decodeBlock);
    std::memcpy(second + j, b, decodeBlock);
  }
  for (; j < count; ++j) {
    first[j] = offsetBinary(data[2 * j]);
    second[j] = offsetBinary(data[2 * j + 1]);
  }
  return codes;
}

}  // namespace

result<captureRef> fullCapture(requester& device, timeSource& clock) {
  auto info = device.request(opCaptureInfo, {});
  if (!info) return fail(info.error());
  if (info->size() != infoReplySize || (*info)[0] != 0) return fail(dataUnavailable);
  const std::uint32_t size = le32(&(*info)[1]);
  // At least one sample byte must follow the header. The upper bound, 131232 bytes, also limits
  // what the reserve below can ask for.
  if (size < oscrawHeaderSize + 1 || size > maxCaptureSize)
    return fail("invalid full capture size");

  // Appended to in place, never zero-filled first; a failure drops it and the next attempt
  // starts over.
  bytes record;
  record.reserve(size);
  const timePoint deadline = clock.now() + captureDeadline;
  std::uint32_t offset = 0;
  while (offset < size) {
    // This also ends the polling of a meter that is not ready, since that leaves offset at 0 and
    // repeats the same request. It is checked between requests, so one already under way is not
    // cut short.
    if (clock.now() > deadline || clock.cancelled()) {
      return fail("full capture deadline exceeded");
    }
    // At most 1019, so the cast loses nothing. The largest record, 131232 bytes, takes 128 full
    // blocks and a last one of 800.
    const auto count =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(size - offset, captureBlock));
    std::uint8_t payload[6];
    putLe32(payload, offset);
    putLe16(payload + 4, count);
    auto block = device.request(opCaptureRead, payload);
    if (!block) return fail(block.error());
    // The meter may still be assembling the record; once data flowed, "not ready" means it
    // started a new one under us.
    if (offset == 0 && block->size() == 1 && (*block)[0] == notReady) continue;
    const bytes& b = *block;
    // The exact size is checked first, which keeps the reads of the status and offset in bounds.
    // The echoed offset ties the block to this request.
    if (b.size() != captureReplyHead + count || b[0] != 0 || le32(&b[1]) != offset) {
      return fail("full capture changed or returned an invalid block");
    }
    record.insert(record.end(), b.begin() + captureReplyHead, b.end());
    offset += count;
  }
  return parseCapture(record);
}

result<captureRef> parseCapture(byteView record) {
  const char* badHeader = "invalid OSCRAW1 header or CRC";
  // Every header read below relies on this check, and so does the subtraction that gives
  // dataLength, which could wrap without it.
  if (record.size() < oscrawHeaderSize) return fail(badHeader);
  const std::uint8_t* h = record.data();
  // Eight bytes are compared, so the literal's terminating zero is part of the magic.
  if (std::memcmp(h + oscrawAt::magic, "OSCRAW1", 8) != 0) return fail(badHeader);
  if (le16(h + oscrawAt::headerSize) != oscrawHeaderSize) return fail(badHeader);
  const std::uint16_t version = le16(h + oscrawAt::version);
  if (version != 3 && version != 4) return fail(badHeader);
  const std::size_t dataLength = record.size() - oscrawHeaderSize;
  if (le32(h + oscrawAt::dataLength) != dataLength) return fail(badHeader);
  if (crc32Of(record.subspan(oscrawAt::data)) != le32(h + oscrawAt::dataCrc)) {
    return fail(badHeader);
  }
  // The header CRC covers everything before it, the data CRC included.
  if (crc32Of(record.first(oscrawAt::headerCrc)) != le32(h + oscrawAt::headerCrc)) {
    return fail(badHeader);
  }

  const char* badMetadata = "invalid OSCRAW1 sample metadata";
  const std::uint8_t mask = h[oscrawAt::channelMask];
  if (mask < 1 || mask > 3) return fail(badMetadata);
  const std::uint32_t samples = le32(h + oscrawAt::samplesPerChannel);
  if (samples < 2 || samples > maxCaptureSamples) return fail(badMetadata);
  const std::uint32_t rateNumerator = le32(h + oscrawAt::rateNumerator);
  const std::uint32_t rateDenominator = le32(h + oscrawAt::rateDenominator);
  if (rateNumerator == 0 || rateDenominator == 0) return fail(badMetadata);
  const std::size_t n = mask == 3 ? 2 : 1;
  // With at most 65536 samples the product cannot overflow. Equality here is what keeps the
  // decoding loops inside the record.
  if (n * samples != dataLength) return fail(badMetadata);

  auto c = std::make_shared<capture>();
  c->sequence = le32(h + oscrawAt::sequence);
  // The rate is a fraction in samples per second, so the interval is its inverse: 1000000 / 1
  // gives 1 microsecond.
  c->sampleInterval = static_cast<double>(rateDenominator) / static_cast<double>(rateNumerator);
  if ((h[oscrawAt::captureFlags] & captureFlagTriggerIndex) != 0) {
    const std::uint32_t triggerIndex = le32(h + oscrawAt::triggerIndex);
    if (triggerIndex >= samples) return fail("invalid OSCRAW1 trigger index");
    // Converted before it is negated, as an unsigned value would wrap. Index 500 at 1 microsecond
    // puts sample 0 at -0.0005 s; without the flag, origin stays 0.
    c->origin = -static_cast<double>(triggerIndex) * c->sampleInterval;
  }

  for (std::size_t ch = 0; ch < 2; ++ch) {
    // A channel outside the mask is skipped, so its calibration may be invalid without failing the
    // capture.
    if ((mask & (1u << ch)) == 0) continue;
    const std::uint8_t* cal = h + oscrawAt::calibration[ch];
    const double gain = (static_cast<double>(le32(cal + oscrawAt::gainNumerator)) *
                         f64(cal + oscrawAt::gainScale)) /
                        static_cast<double>(le32(cal + oscrawAt::gainDenominator));
    // zeroOffset counts in signed sample values, so it moves by 128 as the samples do: -3.5
    // becomes 124.5.
    const double zero = f64(cal + oscrawAt::zeroOffset) + offsetBinaryZero;
    // Written as !(gain > 0) so that NaN would be refused too, along with zero and negative gains.
    if (cal[oscrawAt::calibrationValid] != 1 || !std::isfinite(gain) || !(gain > 0) ||
        !std::isfinite(zero)) {
      return fail("capture channel has no valid voltage calibration");
    }
    c->channels[ch].gain = gain;
    c->channels[ch].zero = zero;
  }
  const std::uint8_t* data = h + oscrawAt::data;
  if (mask == 3) {
    auto [first, second] = codesOfBoth(data, samples);
    c->channels[0].samples = std::move(first);
    c->channels[1].samples = std::move(second);
  } else {
    // Mask 1 selects index 0 and mask 2 index 1; the other channel's samples stay empty, which
    // marks it as not captured.
    c->channels[mask - 1].samples = codesOf(data, samples);
  }
  return captureRef(std::move(c));
}

}  // namespace halvren
