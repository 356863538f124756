// Fuzzes `parseCapture`, the OSCRAW1 reader, twice per input: on the bytes as they came, and
// with the fields derived from the rest (dataLength and both CRCs) fixed, so that mutations get
// past the checksums to the metadata, trigger and calibration checks. A record it accepts must
// decode to a capture that keeps the capture invariants and holds exactly the record's samples.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/little_endian.h"
#include "check.h"
#include "link/oscraw.h"
#include "link/record_testing.h"

using namespace halvren;
using halvren::fuzz::check;

namespace {

// The samples start right after the header, so their offset doubles as the header's length.
constexpr std::size_t headerLength = oscrawAt::data;

// Reads header fields without a length check of its own, so call it only with a record that
// `parseCapture` accepted.
void checkAccepted(byteView record, const capture& c) {
  const std::uint8_t* h = record.data();
  const std::uint8_t mask = h[oscrawAt::channelMask];
  const std::uint32_t samples = le32(h + oscrawAt::samplesPerChannel);
  // Channels in the record, and also the distance between two samples of one channel in the
  // interleaved data.
  const std::size_t n = mask == 3 ? 2 : 1;

  // Eight bytes are compared for seven letters: the literal's closing NUL is part of the magic.
  check(std::memcmp(h, "OSCRAW1", 8) == 0, "accepted a record without its magic");
  check(le32(h + oscrawAt::headerCrc) == crc32Of(record.first(oscrawAt::headerCrc)),
        "accepted a wrong header CRC");
  check(le32(h + oscrawAt::dataCrc) == crc32Of(record.subspan(headerLength)),
        "accepted a wrong data CRC");
  check(mask >= 1 && mask <= 3, "accepted channel mask", std::to_string(mask));
  check(samples >= 2 && samples <= 65536, "accepted sample count", std::to_string(samples));
  check(record.size() == headerLength + n * samples, "accepted a record of the wrong length");

  check(c.sequence == le32(h + oscrawAt::sequence), "sequence not taken from the record");
  check(std::isfinite(c.sampleInterval) && c.sampleInterval > 0,
        "sampleInterval not finite and > 0", std::to_string(c.sampleInterval));
  check(std::isfinite(c.origin) && c.origin <= 0, "origin not finite and <= 0",
        std::to_string(c.origin));
  // Without the flag the index field may hold anything, so only the origin is checked.
  if ((h[oscrawAt::captureFlags] & captureFlagTriggerIndex) == 0) {
    check(c.origin == 0, "origin without a valid trigger index");
  } else {
    check(le32(h + oscrawAt::triggerIndex) < samples, "accepted a trigger index past the samples");
  }

  // Counts the channels present, not the slots. With mask 2 the second slot has k = 0 and n = 1;
  // with mask 3 it has k = 1 and n = 2, so its sample 5 is data byte 11.
  std::size_t k = 0;
  for (std::size_t slot = 0; slot < 2; ++slot) {
    const trace& t = c.channels[slot];
    if ((mask & (1u << slot)) == 0) {
      check(t.samples.empty(), "absent channel has samples");
      continue;
    }
    check(t.samples.size() == samples, "trace size differs from samplesPerChannel");
    check(std::isfinite(t.gain) && t.gain > 0, "gain not finite and > 0", std::to_string(t.gain));
    check(std::isfinite(t.zero), "zero not finite");
    check(h[oscrawAt::calibration[slot] + oscrawAt::calibrationValid] == 1,
          "accepted a channel without valid calibration");
    for (std::size_t j = 0; j < samples; ++j) {
      // The capture holds each code with its top bit flipped: 0x00 becomes 0x80, 0xFF becomes
      // 0x7F. A plain `if` avoids building the detail string for every sample.
      if (t.samples[j] != (h[headerLength + n * j + k] ^ 0x80)) {
        fuzz::broken("sample code differs from the record", std::to_string(j));
      }
    }
    ++k;
  }
  if (mask == 3) {
    check(c.channels[0].samples.size() == c.channels[1].samples.size(), "traces differ in size");
  }
}

// Refusing a record is a normal outcome, but only with one of these four texts: a new or reworded
// parser error must be entered here too, or the target aborts on it.
void parse(byteView record) {
  auto c = parseCapture(record);
  if (!c) {
    const std::string& why = c.error().text();
    check(why == "invalid OSCRAW1 header or CRC" || why == "invalid OSCRAW1 sample metadata" ||
              why == "invalid OSCRAW1 trigger index" ||
              why == "capture channel has no valid voltage calibration",
          "unknown parse error", why);
    return;
  }
  check(*c != nullptr, "accepted record without a capture");
  checkAccepted(record, **c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  parse(byteView(data, size));
  // Too short to hold the header fields that are patched below.
  if (size < headerLength) return 0;

  // A copy, because libFuzzer forbids changing its input.
  bytes fixed(data, data + size);
  // Set before `fixCrcs`, so that the checksums are made from the final header.
  putLe32(&fixed[oscrawAt::dataLength], static_cast<std::uint32_t>(size - headerLength));
  fixCrcs(fixed);
  parse(fixed);
  return 0;
}
