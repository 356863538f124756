// Frame payload (sent as one definite-length block):
//   "<sequence>,<m>\n"            m = channels in the capture, 1 or 2
//   "CHAN<n>,<preamble>\n"        one line per channel present, CHAN1 first
//   <point bytes>                 CHAN1's, then CHAN2's, each as long as its preamble announces
#include "scpi/waveform.h"

#include <algorithm>
#include <cstring>

#include "link/oscraw.h"
#include "link/view.h"
#include "scpi/meter_access.h"
#include "scpi/params.h"
#include "scpi/reply.h"
#include "text/format.h"
#include "text/parse.h"

namespace halvren {
namespace {

// A window counts samples of one channel, so no capture has more.
constexpr std::int64_t maxPoints = maxCaptureSamples;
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

bool channelPresent(const capture& c, std::size_t slot) {
  return !c.channels[slot].samples.empty();
}

}  // namespace

windowSpan window(const session& s, const capture& c, std::int64_t wanted, bool envelope) {
  auto total = static_cast<std::int64_t>(
      std::max(c.channels[0].samples.size(), c.channels[1].samples.size()));
  std::int64_t first = 0;
  std::int64_t end = total;
  if (!envelope) {
    first = s.waveform.start - 1;
    if (s.waveform.stop >= 1) end = std::min(s.waveform.stop, total);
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
  s += formatG12(t.zero - offsetBinaryZero);
  s += ',';
  s += std::to_string(offsetBinaryZero);
  return s;
}

result<captureRef> nextCapture(session& s) {
  auto v = scopeView(s);
  if (!v) return fail(v.error());
  bool full = !s.waveform.normalMode && (v->held() || v->state() == stateSingleComplete);
  if (full) return fullCapture(*s.device, *s.clock);
  // Advanced before decoding, so a rejected preview still uses up its number.
  s.waveform.previewSequence = (s.waveform.previewSequence + 1) & previewSequenceMask;
  return v->preview(s.waveform.previewSequence);
}

namespace {

// The kept snapshot, taken first when none is kept.
result<captureRef> keptSnapshot(session& s) {
  if (!s.kept()) {
    auto c = nextCapture(s);
    if (!c) return fail(c.error());
    s.keep(std::move(*c));
  }
  return s.kept();
}

// What PRE? and DATA? describe: the source trace of the snapshot, cut to the window.
struct sourceCut {
  captureRef c;
  const trace* t = nullptr;
  windowSpan w;
  bool peak = false;
};

result<sourceCut> sourceTrace(session& s) {
  auto c = keptSnapshot(s);
  if (!c) return fail(c.error());
  sourceCut cut{*c, &(*c)->channels[s.waveform.source == 1 ? 1 : 0],
                window(s, **c, s.waveform.points, false)};
  if (cut.t->samples.empty() || cut.w.count == 0) return fail(dataUnavailable);
  cut.peak = s.waveform.peak && cut.w.stride > 1;
  return cut;
}

result<bytes> preambleQuery(session& s, std::string_view) {
  auto cut = sourceTrace(s);
  if (!cut) return fail(cut.error());
  return text(preamble(*cut->c, *cut->t, cut->w.first, cut->w.stride, cut->w.count, cut->peak));
}

// The snapshot is used up by the data it gives.
result<bytes> dataQuery(session& s, std::string_view) {
  auto cut = sourceTrace(s);
  if (!cut) return fail(cut.error());
  s.dropCapture();
  // The block is built in place, as a frame's is: its header, the points, the LF.
  const bytes& samples = cut->t->samples;
  const auto& w = cut->w;
  const auto points = pointCount(samples.size(), w.first, w.stride, w.count);
  const std::size_t size = cut->peak ? 2 * points : points;
  const std::string prefix = blockHeader(size);
  bytes reply;
  reply.reserve(prefix.size() + size + 1);
  reply.insert(reply.end(), prefix.begin(), prefix.end());
  if (!cut->peak && w.stride == 1) {
    // Every sample of the window: appended, never zero-filled first.
    const auto from = samples.begin() + w.first;
    reply.insert(reply.end(), from, from + static_cast<std::ptrdiff_t>(points));
  } else {
    reply.resize(prefix.size() + size);
    if (points > 0)
      writePoints(samples, w.first, w.stride, points, cut->peak, &reply[prefix.size()]);
  }
  reply.push_back('\n');
  return reply;
}

// The three multi-channel replies differ in the window and in when pairs are sent.
enum class frameKind {
  frame,     // FRAM?: the session's window, min/max pairs only in PEAK mode with a stride
  envelope,  // ENV?: the whole capture, always min/max pairs
  view,      // VIEW?: the session's window, always min/max pairs
};

// Every channel of one capture in one block.
result<bytes> frame(session& s, const capture& c, std::int64_t wanted, frameKind kind) {
  auto w = window(s, c, wanted, kind == frameKind::envelope);
  if (w.count == 0) return fail(dataUnavailable);
  bool peak = kind != frameKind::frame || (s.waveform.peak && w.stride > 1);

  std::string lines;
  std::size_t pointBytes = 0;
  int m = 0;
  for (std::size_t slot = 0; slot < 2; ++slot) {
    if (!channelPresent(c, slot)) continue;
    const trace& t = c.channels[slot];
    lines += "CHAN" + std::to_string(slot + 1) + "," +
             preamble(c, t, w.first, w.stride, w.count, peak) + "\n";
    auto n = pointCount(t.samples.size(), w.first, w.stride, w.count);
    pointBytes += peak ? 2 * n : n;
    ++m;
  }
  std::string head = std::to_string(c.sequence) + "," + std::to_string(m) + "\n";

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
    if (!channelPresent(c, slot)) continue;
    const trace& t = c.channels[slot];
    auto n = pointCount(t.samples.size(), w.first, w.stride, w.count);
    if (n == 0) continue;
    writePoints(t.samples, w.first, w.stride, n, peak, out);
    out += peak ? 2 * n : n;
  }
  *out = '\n';
  return reply;
}

// FRAM?: the kept snapshot if there is one, else a fresh capture; none is kept afterwards.
result<bytes> frameQuery(session& s, std::string_view) {
  captureRef c = s.kept();
  if (!c) {
    auto r = nextCapture(s);
    if (!r) return fail(r.error());
    c = std::move(*r);
  }
  s.dropCapture();
  return frame(s, *c, s.waveform.points, frameKind::frame);
}

// ENV? and VIEW?: always a fresh capture, as many points as the parameter asks (400 without).
template <frameKind kind>
result<bytes> freshFrameQuery(session& s, std::string_view parameter) {
  std::int64_t wanted = defaultFramePoints;
  if (!parameter.empty()) {
    auto n = integerIn(parameter, 1, maxPoints);
    if (!n) return fail(n.error());
    wanted = *n;
  }
  auto r = nextCapture(s);
  if (!r) return fail(r.error());
  s.dropCapture();
  return frame(s, **r, wanted, kind);
}

result<bytes> sourceCommand(session& s, std::string_view parameter) {
  auto ch = channel(parameter);
  if (!ch) return fail(ch.error());
  s.waveform.source = *ch;
  return bytes{};
}

// RAW sends full captures when held or after a single, NORM always the preview.
constexpr keyword transferWords[] = {{"RAW", "", 0}, {"NORM", "NORMAL", 1}};
constexpr keyword pointWords[] = {{"STR", "STRIDE", 0}, {"PEAK", "", 1}};
constexpr keyword formatWords[] = {{"BYTE", "", 0}};

result<bytes> transferModeCommand(session& s, std::string_view parameter) {
  auto normal = keywordCode(transferWords, parameter);
  if (!normal) return fail(normal.error());
  s.waveform.normalMode = *normal == 1;
  s.dropCapture();
  return bytes{};
}

// POIN and STOP take 0 (no limit), STAR counts from 1.
template <std::int64_t waveformState::*field, std::int64_t low>
result<bytes> windowCommand(session& s, std::string_view parameter) {
  auto n = integerIn(parameter, low, maxPoints);
  if (!n) return fail(n.error());
  s.waveform.*field = *n;
  return bytes{};
}

template <std::int64_t waveformState::*field>
result<bytes> windowQuery(session& s, std::string_view) {
  return integer(s.waveform.*field);
}

result<bytes> pointModeCommand(session& s, std::string_view parameter) {
  auto peak = keywordCode(pointWords, parameter);
  if (!peak) return fail(peak.error());
  s.waveform.peak = *peak == 1;
  return bytes{};
}

result<bytes> snapCommand(session& s, std::string_view) {
  s.dropCapture();
  auto c = nextCapture(s);
  if (!c) return fail(c.error());
  s.keep(std::move(*c));
  return bytes{};
}

result<bytes> sequenceQuery(session& s, std::string_view) {
  if (!s.kept()) return fail(dataUnavailable);
  return integer(s.kept()->sequence);
}

constexpr route rows[] = {
    {"WAV:SOUR", sourceCommand},
    {"WAV:SOUR?",
     [](session& s, std::string_view) -> result<bytes> {
       return text(s.waveform.source == 1 ? "CHAN2" : "CHAN1");
     }},
    {"WAV:FORM",
     [](session&, std::string_view p) -> result<bytes> {
       auto w = keywordCode(formatWords, p);
       if (!w) return fail(w.error());
       return bytes{};
     }},
    {"WAV:FORM?",
     [](session&, std::string_view) -> result<bytes> { return text(keywordText(formatWords, 0)); }},
    {"WAV:MODE", transferModeCommand},
    {"WAV:MODE?",
     [](session& s, std::string_view) -> result<bytes> {
       return text(keywordText(transferWords, s.waveform.normalMode ? 1 : 0));
     }},
    {"WAV:POIN", windowCommand<&waveformState::points, 0>},
    {"WAV:STAR", windowCommand<&waveformState::start, 1>},
    {"WAV:STOP", windowCommand<&waveformState::stop, 0>},
    {"WAV:POIN?", windowQuery<&waveformState::points>},
    {"WAV:STAR?", windowQuery<&waveformState::start>},
    {"WAV:STOP?", windowQuery<&waveformState::stop>},
    {"WAV:POIN:MODE", pointModeCommand},
    {"WAV:POIN:MODE?",
     [](session& s, std::string_view) -> result<bytes> {
       return text(keywordText(pointWords, s.waveform.peak ? 1 : 0));
     }},
    {"WAV:SNAP", snapCommand},
    {"WAV:SEQ?", sequenceQuery},
    {"WAV:PRE?", preambleQuery},
    {"WAV:DATA?", dataQuery},
    {"WAV:FRAM?", frameQuery},
    {"WAV:ENV?", freshFrameQuery<frameKind::envelope>},
    {"WAV:VIEW?", freshFrameQuery<frameKind::view>},
};

}  // namespace

routeRows waveformRoutes() { return rows; }

}  // namespace halvren
