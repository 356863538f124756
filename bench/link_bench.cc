// The link's share of an exchange: frame building, the reply hunt over buffered bytes, the head
// checks and the reply copy, against a port whose meter answers at once.
#include <benchmark/benchmark.h>

#include "link/ops.h"
#include "memory_meter.h"

namespace halvren::bench {
namespace {

void linkRequest(benchmark::State& state) {
  instantPort port(static_cast<std::size_t>(state.range(0)),
                   static_cast<std::size_t>(state.range(1)));
  systemClock clock;
  linkStack serial(port, clock);
  debugLink& link = serial.link;
  for (auto _ : state) {
    auto reply = link.request(opView, {});
    if (!reply) {
      state.SkipWithError(reply.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (6 + state.range(0) + state.range(1)));
}
// A 30-byte reply, the same after 64 stray bytes, and the largest reply (a capture block).
BENCHMARK(linkRequest)
    ->ArgNames({"payload", "junk"})
    ->Args({30, 0})
    ->Args({30, 64})
    ->Args({1024, 0});

}  // namespace
}  // namespace halvren::bench
