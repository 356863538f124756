/*
 * Answers request frames the way the meter would, with faults mixed in on demand. handle() logs
 * the frame, payloadFor() works out the reply payload or none, and frameWithFaults() wraps it.
 * Capture reads depend on state kept between requests: captureInfo() stores the record in served_
 * and resets the counters that captureRead() then uses block by block.
 */
#include "responder.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include "base/little_endian.h"
#include "dmm.h"
#include "oscraw.h"
#include "platform/streams.h"
#include "scope.h"

namespace halvren::sim {

namespace {

constexpr std::uint8_t opIdentify = 1, opMeter = 2, opView = 3, opSetMode = 5, opSetFunction = 8,
                       opHold = 9, opSetTimebase = 10, opSetTrigger = 11, opTriggerAction = 12,
                       opCaptureInfo = 17, opCaptureRead = 18;
// With the five bytes in front of the data, the largest block makes a 1024-byte payload.
constexpr std::size_t maxBlock = 1019;

const bytes accepted{0};
const bytes refused{1};
const bytes notReady{3};

bool isSetting(std::uint8_t op) {
  return op == opSetMode || op == opSetFunction || op == opHold || op == opSetTimebase ||
         op == opSetTrigger || op == opTriggerAction;
}

// Lone H, H followed by something else, and bytes a reply never starts with; it ends in an H so
// the real reply makes H H V.
const bytes junk{0x00, 0xff, 'H', 0x00, 'H', 'A', 'V', 0x01, 0x80, 'H'};

}  // namespace

result<> responder::applyFault(std::string_view text) {
  auto r = faults_.apply(text);
  if (!r) return fail(r.error());
  // A hang-up is an event and does not stay active: it becomes a flag that run() and the event
  // loop collect with takeHangup().
  if (faults_.active(faultKind::hangup)) {
    faults_.remove(faultKind::hangup);
    hangupRequested_ = true;
  }
  return {};
}

void responder::record(const request& r) {
  std::string hex = hexOf(r.frame);
  // The log is a convenience; the meter goes on without it.
  if (logFile_) writeBestEffort(logFile_.get(), hex + "\n");
  log_.push_back(std::move(hex));
}

responder::output responder::handle(const request& r, clock::time_point now) {
  record(r);
  output out;
  if (faults_.take(faultKind::silent)) return out;
  auto payload = payloadFor(r, now, out.hangup);
  if (!payload || out.hangup) return out;
  out.data = frameWithFaults(r.opcode, std::move(*payload));
  return out;
}

std::optional<bytes> responder::payloadFor(const request& r, clock::time_point now, bool& hangup) {
  switch (r.opcode) {
    case opIdentify: return bytes(state_.identify.begin(), state_.identify.end());
    case opMeter: {
      bytes rec = state_.rawMeter ? *state_.rawMeter : meterRecord(state_, now);
      if (faults_.take(faultKind::meterInvalid) && !rec.empty()) rec.pop_back();
      return rec;
    }
    case opView: return viewRecord(state_, now);
    case opCaptureInfo: return captureInfo(now);
    case opCaptureRead: return captureRead(r.payload, now, hangup);
    default:
      if (isSetting(r.opcode)) return setting(r, now);
      // An unknown opcode gets no reply at all rather than a refusal.
      return std::nullopt;
  }
}

bytes responder::setting(const request& r, clock::time_point now) {
  if (const fault* f = faults_.find(faultKind::refuse)) {
    // No arguments means every setting is refused; otherwise an argument has to equal the opcode,
    // so 10 alone refuses only the timebase. The return comes before any setting changes.
    bool hit = f->args.empty();
    for (auto a : f->args) hit = hit || a == r.opcode;
    if (hit) {
      faults_.used(faultKind::refuse);
      return refused;
    }
  }
  const bytes& p = r.payload;
  switch (r.opcode) {
    case opSetMode:
      if (p.size() != 1 || p[0] > 2) return refused;
      state_.mode = static_cast<meterMode>(p[0]);
      return accepted;
    case opSetFunction:
      if (p.size() != 1 || p[0] >= functionCount) return refused;
      selectFunction(state_, p[0], now);
      return accepted;
    case opHold:
      if (p.size() != 1 || p[0] > 1) return refused;
      setHold(state_, p[0] == 1);
      return accepted;
    case opSetTimebase:
      if (p.size() != 8 || le32(&p[0]) == 0) return refused;
      state_.scope.timebase = le32(&p[0]);
      return accepted;
    case opSetTrigger:
      if (p.size() != triggerBlock::size) return refused;
      setTrigger(state_, p);
      return accepted;
    case opTriggerAction:
      if (p.size() != 1 || p[0] > 1) return refused;
      if (p[0] == 0)
        armSingle(state_, now);
      else
        forceTrigger(state_, now);
      return accepted;
    default: return refused;
  }
}

bytes responder::captureInfo(clock::time_point now) {
  // Dropped first, so a refused request does not leave an older record behind for captureRead().
  served_.reset();
  if (!captureAvailable(state_, now)) return refused;
  bytes rec = captureRecord(state_);
  if (faults_.take(faultKind::captureCrc)) {
    putLe32(&rec[oscrawDataCrcAt], le32(&rec[oscrawDataCrcAt]) ^ 0x00000001u);
    // The header checksum covers the data checksum, so it is worked out again; a reader then finds
    // the header check passing and only the data check failing.
    putLe32(&rec[oscrawHeaderCrcAt],
            static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), rec.data(), oscrawHeaderCrcAt)));
  }
  if (const fault* f = faults_.find(faultKind::captureSize)) {
    rec.resize(f->args[0]);
    faults_.used(faultKind::captureSize);
  }
  bytes reply(5);
  reply[0] = 0;
  putLe32(&reply[1], static_cast<std::uint32_t>(rec.size()));
  // Reads are served from this copy, so blocks fetched one after another belong to the same record
  // even if the state changes between them.
  served_ = std::move(rec);
  notReadyLeft_ = state_.capture.notReady;
  dataSent_ = false;
  return reply;
}

std::optional<bytes> responder::captureRead(byteView payload, clock::time_point now, bool& hangup) {
  if (payload.size() != 6) return refused;
  std::uint32_t offset = le32(&payload[0]);
  std::size_t count = le16(&payload[4]);
  // Checked before availability, so it fires even with no capture to read.
  if (const fault* f = faults_.find(faultKind::captureHangupAt); f && f->args[0] == offset) {
    faults_.used(faultKind::captureHangupAt);
    hangup = true;
    return std::nullopt;
  }
  if (!captureAvailable(state_, now)) {
    served_.reset();
    return refused;
  }
  if (!served_) {
    // A read without a fresh opCaptureInfo still gets the current record.
    served_ = captureRecord(state_);
    notReadyLeft_ = state_.capture.notReady;
    dataSent_ = false;
  }
  // With a count of 2, the first two reads at offset 0 answer not ready and the third goes on to
  // the data; reads at other offsets do not use the count up.
  if (offset == 0 && notReadyLeft_ > 0) {
    --notReadyLeft_;
    return notReady;
  }
  if (dataSent_ && faults_.take(faultKind::captureNotReadyAfterData)) return notReady;
  const bytes& rec = *served_;
  // offset is compared first so the subtraction cannot wrap. In a 1160-byte record, offset 1019
  // allows a count up to 141.
  if (count == 0 || count > maxBlock || offset > rec.size() || count > rec.size() - offset)
    return refused;
  std::uint32_t echo = offset;
  if (const fault* f = faults_.find(faultKind::captureOffset);
      f && (f->args.empty() || f->args[0] == offset)) {
    faults_.used(faultKind::captureOffset);
    // Only the echoed offset is wrong; the data still comes from the one asked for.
    echo = offset + 1;
  }
  bytes reply(5 + count);
  reply[0] = 0;
  putLe32(&reply[1], echo);
  std::copy(rec.begin() + static_cast<std::ptrdiff_t>(offset),
            rec.begin() + static_cast<std::ptrdiff_t>(offset + count), reply.begin() + 5);
  dataSent_ = true;
  return reply;
}

bytes responder::frameWithFaults(std::uint8_t opcode, bytes payload) {
  std::uint8_t code = static_cast<std::uint8_t>(opcode | 0x80);
  if (faults_.take(faultKind::wrongOpcode)) {
    // Request 17 is normally answered as 0x91; here it becomes 0x92, with the top bit still set.
    code = static_cast<std::uint8_t>(((opcode + 1) & 0x7f) | 0x80);
  }
  std::uint16_t length = static_cast<std::uint16_t>(payload.size());
  if (faults_.take(faultKind::oversize)) {
    // The length field and the payload both become 1025, so the two still agree with each other.
    length = 1025;
    payload.resize(1025);
  }
  bytes frame = replyFrame(code, payload, length);
  // The cut comes before the junk, so with both active the junk arrives whole and half a frame
  // follows.
  if (faults_.take(faultKind::half)) {
    frame.resize(frame.size() / 2);
  }
  if (faults_.take(faultKind::garbage)) {
    frame.insert(frame.begin(), junk.begin(), junk.end());
  }
  return frame;
}

}  // namespace halvren::sim
