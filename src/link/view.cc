#include "link/view.h"

#include "link/ops.h"

namespace halvren {

namespace {
// A preview block spans the screen's 10 divisions; a signed 127 lies 4 divisions above 0 V.
constexpr double screenDivisions = 10;
constexpr double percentPerDivision = 100 / screenDivisions;
constexpr double fullScaleDivisions = 4;
constexpr double fullScaleCode = 127;
}  // namespace

bool view::valid(byteView raw) {
  if (raw.size() < shortViewSize || raw[viewAt::mode] > modeGenerator) return false;
  return raw[viewAt::mode] != modeScope || raw.size() >= scopeViewSize;
}

double view::timebase() const { return static_cast<double>(timebaseNanos()) / nanosPerSecond; }

double view::scale() const { return static_cast<double>(scaleMillivolts()) / millivoltsPerVolt; }

triggerBlock view::trigger() const {
  // The block puts position before level; the view has them the other way round.
  const std::uint8_t* level = &raw_[viewAt::level];
  return {sweep(), triggerSource(), slope(), position(), level[0], level[1], level[2], level[3]};
}

result<captureRef> view::preview(std::uint32_t sequence) const {
  // Also guards the fixed fields read below: a view that passed valid() in another mode may be
  // only 2 bytes long.
  if (raw_.size() < scopeViewSize) return fail(dataUnavailable);
  const std::size_t n = (flags() & flagTwoChannels) != 0 ? 2 : 1;
  const std::size_t length = (raw_.size() - viewAt::preview) / n;
  if (length < 2 || raw_.size() != n * length + viewAt::preview) return fail(dataUnavailable);
  if (!(scale() > 0)) return fail(dataUnavailable);
  if (!(timebase() > 0)) return fail(dataUnavailable);

  auto c = std::make_shared<capture>();
  c->sequence = sequence;
  // Arithmetic in the order the meter's screen model gives it; the doubles must match exactly.
  c->sampleInterval = (timebase() * screenDivisions) / static_cast<double>(length - 1);
  const std::uint8_t s = state();
  if (s == stateTriggered || s == stateHeld || s == stateSingleComplete) {
    c->origin = (position() * (-timebase())) / percentPerDivision;
  }
  const double gain = (scale() * fullScaleDivisions) / fullScaleCode;
  for (std::size_t i = 0; i < n; ++i) {
    auto first = raw_.begin() + static_cast<std::ptrdiff_t>(viewAt::preview + i * length);
    bytes samples(first, first + static_cast<std::ptrdiff_t>(length));
    for (auto& b : samples) b = offsetBinary(b);
    const std::size_t slot = (n == 1 && (flags() & flagChan2Shown) != 0) ? 1 : i;
    c->channels[slot] = trace{std::move(samples), gain, offsetBinaryZero};
  }
  return captureRef(std::move(c));
}

}  // namespace halvren
