// The WAV: commands: source and window settings, the kept snapshot, preambles, point bytes and
// multi-channel frames.
//
// Frame payload (sent as one definite-length block):
//   "<sequence>,<m>\n"            m = channels in the capture, 1 or 2
//   "CHAN<n>,<preamble>\n"        one line per channel present, CHAN1 first
//   <point bytes>                 CHAN1's, then CHAN2's, each as long as its preamble announces
#include <algorithm>
#include <cstring>

#include "debug/oscraw.h"
#include "scpi/reply.h"
#include "scpi/session.h"
#include "text/format.h"

namespace halvren {
namespace {

constexpr std::int64_t maxPoints = 65536;
constexpr std::int64_t defaultFramePoints = 400;
constexpr std::uint32_t previewSequenceMask = 0x7fffffff;

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

result<std::int64_t> integerIn(std::string_view parameter, std::int64_t low, std::int64_t high) {
  auto n = parseDecimal(parameter);
  if (!n || *n < low || *n > high) return fail(invalidParameter);
  return *n;
}

// Points a trace yields for a window: positions first, first + stride, ... below the limit.
std::size_t pointCount(std::size_t samples, std::int64_t first, std::int64_t stride,
                       std::int64_t count) {
  if (first < 0 || stride <= 0 || count <= 0) return 0;
  auto limit = std::min<std::int64_t>(first + stride * count, static_cast<std::int64_t>(samples));
  if (limit <= first) return 0;
  return static_cast<std::size_t>(ceilDiv(limit - first, stride));
}

// Writes the point bytes straight into out, which holds room for them (pointCount per point,
// twice that with peak), so a frame copies its samples once.
void writePoints(const bytes& samples, std::int64_t first, std::int64_t stride, std::size_t points,
                 bool peak, std::uint8_t* out) {
  const auto size = static_cast<std::int64_t>(samples.size());
  auto limit = std::min<std::int64_t>(first + stride * static_cast<std::int64_t>(points), size);
  const std::uint8_t* s = samples.data();
  if (!peak && stride == 1) {  // every sample of the window: the common full-resolution case
    std::memcpy(out, s + first, static_cast<std::size_t>(limit - first));
    return;
  }
  for (std::int64_t p = first; p < limit; p += stride) {
    if (!peak) {
      *out++ = s[p];
      continue;
    }
    // Cut only at the limit: a stop inside a stride still sees the rest of that stride.
    auto end = std::min(p + stride, limit);
    auto [lo, hi] = std::minmax_element(s + p, s + end);
    *out++ = *lo;
    *out++ = *hi;
  }
}

bool channelPresent(const capture& c, std::size_t slot) { return !c.channels[slot].samples.empty(); }

}  // namespace

windowSpan session::window(const capture& c, std::int64_t wanted, bool envelope) const {
  auto total = static_cast<std::int64_t>(
      std::max(c.channels[0].samples.size(), c.channels[1].samples.size()));
  std::int64_t first = 0;
  std::int64_t end = total;
  if (!envelope) {
    first = start - 1;
    if (stop >= 1) end = std::min(stop, total);
  }
  if (end <= first) return {};
  std::int64_t stride = wanted >= 1 ? ceilDiv(end - first, wanted) : 1;
  return {first, stride, ceilDiv(end - first, stride)};
}

bytes waveBytes(const bytes& samples, std::int64_t first, std::int64_t stride, std::int64_t count,
                bool peak) {
  auto points = pointCount(samples.size(), first, stride, count);
  bytes out(peak ? 2 * points : points);
  if (points > 0) writePoints(samples, first, stride, points, peak, out.data());
  return out;
}

std::string preamble(const capture& c, const trace& t, std::int64_t first, std::int64_t stride,
                     std::int64_t count, bool peak) {
  std::string s = "0,";
  s += peak ? "1" : "0";
  s += ',';
  s += std::to_string(count);
  s += ",1,";
  s += formatG12(static_cast<double>(stride) * c.sampleInterval);
  s += ',';
  s += formatG12(static_cast<double>(first) * c.sampleInterval + c.origin);
  s += ",0,";
  s += formatG12(t.gain);
  s += ',';
  s += formatG12(t.zero - 128);
  s += ",128";
  return s;
}

result<captureRef> session::nextCapture() {
  auto v = scopeView();
  if (!v) return std::unexpected(v.error());
  bool full = !normalMode && (v->held() || v->state() == 5);
  if (full) return fullCapture(*device, *clock);
  // Advanced before decoding, so a rejected preview still uses up its number.
  previewSequence = (previewSequence + 1) & previewSequenceMask;
  return v->preview(previewSequence);
}

namespace {

// WAV:PRE? and WAV:DATA?: the source trace of the snapshot, taking one first when none is held.
result<bytes> sourceTrace(session& s, bool data) {
  if (!s.snapshot) {
    auto c = s.nextCapture();
    if (!c) return std::unexpected(c.error());
    s.snapshot = std::move(*c);
  }
  captureRef c = s.snapshot;
  const trace& t = c->channels[s.source == 1 ? 1 : 0];
  auto w = s.window(*c, s.points, false);
  if (t.samples.empty() || w.count == 0) return fail(dataUnavailable);
  bool peak = s.peak && w.stride > 1;
  if (!data) return text(preamble(*c, t, w.first, w.stride, w.count, peak));
  s.snapshot.reset();
  return block(waveBytes(t.samples, w.first, w.stride, w.count, peak));
}

// WAV:FRAM?, WAV:ENV? and WAV:VIEW?: every channel of one capture in one block.
result<bytes> frame(session& s, captureRef c, std::int64_t wanted, bool envelope, bool alwaysPeak) {
  auto w = s.window(*c, wanted, envelope);
  if (w.count == 0) return fail(dataUnavailable);
  bool peak = alwaysPeak || (s.peak && w.stride > 1);

  std::string lines;
  std::size_t pointBytes = 0;
  int m = 0;
  for (std::size_t slot = 0; slot < 2; ++slot) {
    if (!channelPresent(*c, slot)) continue;
    const trace& t = c->channels[slot];
    lines += "CHAN" + std::to_string(slot + 1) + "," +
             preamble(*c, t, w.first, w.stride, w.count, peak) + "\n";
    auto n = pointCount(t.samples.size(), w.first, w.stride, w.count);
    pointBytes += peak ? 2 * n : n;
    ++m;
  }
  std::string head = std::to_string(c->sequence) + "," + std::to_string(m) + "\n";

  // The block is built in place: its header, the payload, the LF, in one buffer.
  const std::size_t payloadSize = head.size() + lines.size() + pointBytes;
  const std::string prefix = blockHeader(payloadSize);
  bytes reply(prefix.size() + payloadSize + 1);
  std::uint8_t* out = reply.data();
  std::memcpy(out, prefix.data(), prefix.size());
  out += prefix.size();
  std::memcpy(out, head.data(), head.size());
  out += head.size();
  std::memcpy(out, lines.data(), lines.size());
  out += lines.size();
  for (std::size_t slot = 0; slot < 2; ++slot) {
    if (!channelPresent(*c, slot)) continue;
    const trace& t = c->channels[slot];
    auto n = pointCount(t.samples.size(), w.first, w.stride, w.count);
    if (n == 0) continue;
    writePoints(t.samples, w.first, w.stride, n, peak, out);
    out += peak ? 2 * n : n;
  }
  *out = '\n';
  return reply;
}

}  // namespace

result<bytes> session::waveform(std::string_view header, std::string_view parameter) {
  if (header == "SOUR") {
    auto ch = channel(parameter);
    if (!ch) return std::unexpected(ch.error());
    source = *ch;
    return bytes{};
  }
  if (header == "SOUR?") return text(source == 1 ? "CHAN2" : "CHAN1");
  if (header == "FORM") {
    if (parameter != "BYTE") return fail(invalidParameter);
    return bytes{};
  }
  if (header == "FORM?") return text("BYTE");
  if (header == "MODE") {
    if (parameter == "RAW") {
      normalMode = false;
    } else if (parameter == "NORM" || parameter == "NORMAL") {
      normalMode = true;
    } else {
      return fail(invalidParameter);
    }
    snapshot.reset();
    return bytes{};
  }
  if (header == "MODE?") return text(normalMode ? "NORM" : "RAW");
  if (header == "POIN" || header == "STAR" || header == "STOP") {
    auto n = integerIn(parameter, header == "STAR" ? 1 : 0, maxPoints);
    if (!n) return std::unexpected(n.error());
    std::int64_t* field = header == "POIN" ? &points : header == "STAR" ? &start : &stop;
    *field = *n;
    return bytes{};
  }
  if (header == "POIN?") return integer(points);
  if (header == "STAR?") return integer(start);
  if (header == "STOP?") return integer(stop);
  if (header == "POIN:MODE") {
    if (parameter == "PEAK") {
      peak = true;
    } else if (parameter == "STR" || parameter == "STRIDE") {
      peak = false;
    } else {
      return fail(invalidParameter);
    }
    return bytes{};
  }
  if (header == "POIN:MODE?") return text(peak ? "PEAK" : "STR");
  if (header == "SNAP") {
    snapshot.reset();
    auto c = nextCapture();
    if (!c) return std::unexpected(c.error());
    snapshot = std::move(*c);
    return bytes{};
  }
  if (header == "SEQ?") {
    if (!snapshot) return fail(dataUnavailable);
    return integer(snapshot->sequence);
  }
  if (header == "PRE?") return sourceTrace(*this, false);
  if (header == "DATA?") return sourceTrace(*this, true);
  if (header == "FRAM?") {
    captureRef c = snapshot;
    if (!c) {
      auto r = nextCapture();
      if (!r) return std::unexpected(r.error());
      c = std::move(*r);
    }
    snapshot.reset();
    return frame(*this, std::move(c), points, false, false);
  }
  if (header == "ENV?" || header == "VIEW?") {
    std::int64_t wanted = defaultFramePoints;
    if (!parameter.empty()) {
      auto n = integerIn(parameter, 1, maxPoints);
      if (!n) return std::unexpected(n.error());
      wanted = *n;
    }
    auto r = nextCapture();
    if (!r) return std::unexpected(r.error());
    snapshot.reset();
    bool envelope = header == "ENV?";
    return frame(*this, std::move(*r), wanted, envelope, true);
  }
  return fail(undefinedHeader);
}

}  // namespace halvren
