// Decoding and formatting of waveforms: previews, OSCRAW1 records, point bytes and whole frames.
#include <benchmark/benchmark.h>

#include "link/oscraw.h"
#include "link/view.h"
#include "memory_meter.h"
#include "scpi/dispatch.h"
#include "scpi/session.h"
#include "scpi/waveform.h"

namespace halvren::bench {
namespace {

constexpr std::int64_t fullSamples = 65536;

void previewTwoChannels(benchmark::State& state) {
  view v(heldTwoChannelView());
  std::uint32_t sequence = 0;
  for (auto _ : state) {
    auto c = v.preview(++sequence);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(previewTwoChannels);

// Both CRCs, the metadata checks and the de-interleaving of the largest record.
void parseFullCapture(benchmark::State& state) {
  const bytes record = fullTwoChannelRecord();
  for (auto _ : state) {
    auto c = parseCapture(record);
    if (!c) {
      state.SkipWithError(c.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(record.size()));
}
BENCHMARK(parseFullCapture);

// The share of parseFullCapture that is the data CRC alone.
void crcOfFullData(benchmark::State& state) {
  const bytes record = fullTwoChannelRecord();
  const byteView data = byteView(record).subspan(oscrawAt::data);
  for (auto _ : state) {
    auto c = crc32Of(data);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(crcOfFullData);

bytes rampSamples() {
  bytes s(fullSamples);
  for (std::size_t k = 0; k < s.size(); ++k) s[k] = static_cast<std::uint8_t>(k * 13);
  return s;
}

// Args: stride, peak. Stride 1 is a full-resolution transfer; 164 gives 400 points.
void waveBytesFull(benchmark::State& state) {
  const bytes samples = rampSamples();
  const std::int64_t stride = state.range(0);
  const bool peak = state.range(1) != 0;
  const std::int64_t count = (fullSamples + stride - 1) / stride;
  for (auto _ : state) {
    bytes out = waveBytes(samples, 0, stride, count, peak);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * fullSamples);
}
BENCHMARK(waveBytesFull)
    ->ArgNames({"stride", "peak"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({164, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({164, 1});

// WAV:FRAM? of two 65536-sample channels at full resolution, the largest reply there is.
// Whole command: one view request, the 129-block transfer from an in-memory meter, parsing,
// then the frame.
void frameWholeCommand(benchmark::State& state) {
  memoryMeter meter(heldTwoChannelView(), fullTwoChannelRecord());
  systemClock clock;
  session s(meter, "HM-200", "1.0.3", clock);
  for (auto _ : state) {
    auto r = command(s, "WAV:FRAM?", "");
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * 2 * fullSamples);
}
BENCHMARK(frameWholeCommand)->Unit(benchmark::kMicrosecond);

// The same frame from a kept snapshot: windowing, preambles, point bytes and the block only.
// Args: points (0: every sample), peak.
void frameFromSnapshot(benchmark::State& state) {
  memoryMeter meter(heldTwoChannelView(), fullTwoChannelRecord());
  systemClock clock;
  session s(meter, "HM-200", "1.0.3", clock);
  auto kept = parseCapture(fullTwoChannelRecord());
  if (!kept) {
    state.SkipWithError(kept.error().text().c_str());
    return;
  }
  s.waveform.points = state.range(0);
  s.waveform.peak = state.range(1) != 0;
  for (auto _ : state) {
    s.keep(*kept);  // the frame discards it
    auto r = command(s, "WAV:FRAM?", "");
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * 2 * fullSamples);
}
BENCHMARK(frameFromSnapshot)
    ->ArgNames({"points", "peak"})
    ->Args({0, 0})
    ->Args({400, 1})
    ->Unit(benchmark::kMicrosecond);

// WAV:DATA? of one full channel, transfer included.
void dataWholeCommand(benchmark::State& state) {
  memoryMeter meter(heldTwoChannelView(), fullTwoChannelRecord());
  systemClock clock;
  session s(meter, "HM-200", "1.0.3", clock);
  for (auto _ : state) {
    auto r = command(s, "WAV:DATA?", "");
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * fullSamples);
}
BENCHMARK(dataWholeCommand)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvren::bench
