// Text formatting, the line protocol and the dispatcher, none of which needs the meter.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "memory_meter.h"
#include "scpi/dispatch.h"
#include "scpi/errors.h"
#include "scpi/line_loop.h"
#include "scpi/session.h"
#include "text/format.h"

namespace halvren::bench {
namespace {

// Readings as the meter sends them (single precision widened), and typical waveform scales.
const std::vector<double> numbers = {static_cast<double>(1.234f),
                                     static_cast<double>(230.1f),
                                     4700.0,
                                     1234567.0,
                                     1.5e-05,
                                     4.0 / 127.0,
                                     -2.25,
                                     0.0};

void numberMixed(benchmark::State& state) {
  std::size_t k = 0;
  for (auto _ : state) {
    std::string s = number(numbers[k]);
    benchmark::DoNotOptimize(s);
    k = (k + 1) % numbers.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(numberMixed);

void formatG12Mixed(benchmark::State& state) {
  std::size_t k = 0;
  for (auto _ : state) {
    std::string s = formatG12(numbers[k]);
    benchmark::DoNotOptimize(s);
    k = (k + 1) % numbers.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(formatG12Mixed);

// Splitting and path completion of the three pieces of one line, without dispatch.
void splitAndComplete(benchmark::State& state) {
  const std::vector<std::string> pieces = {"trig:pos?", "SWE?", " EDGE:SLOP? "};
  for (auto _ : state) {
    std::string path;
    splitPiece piece;
    for (const auto& p : pieces) {
      splitCommand(p, piece);
      completePath(piece.header, path);
      benchmark::DoNotOptimize(piece.header);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pieces.size()));
}
BENCHMARK(splitAndComplete);

void splitWithParameter(benchmark::State& state) {
  splitPiece piece;
  for (auto _ : state) {
    splitCommand("  trig:edge:lev  1.25e-1 ", piece);
    benchmark::DoNotOptimize(piece);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(splitWithParameter);

void commandIdn(benchmark::State& state) {
  memoryMeter meter({}, {});
  systemClock clock;
  session s(meter, "HM-200", "1.0.3", clock);
  for (auto _ : state) {
    auto r = command(s, "*IDN?", "");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(commandIdn);

// An undefined header: the one table has no row for it, and -113 is queued.
void commandUndefined(benchmark::State& state) {
  memoryMeter meter({}, {});
  systemClock clock;
  session s(meter, "HM-200", "1.0.3", clock);
  for (auto _ : state) {
    auto r = command(s, "MEAS:FREQ?", "");
    benchmark::DoNotOptimize(r);
    clearErrors(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(commandUndefined);

// Whole lines through the line loop: reading, splitting, completion, dispatch, reply write.
void serveIdnLines(benchmark::State& state) {
  constexpr int lines = 1000;
  bytes input;
  for (int k = 0; k < lines; ++k) {
    for (char c : std::string_view("*IDN?\r\n")) input.push_back(static_cast<std::uint8_t>(c));
  }
  memoryMeter meter({}, {});
  systemClock clock;
  for (auto _ : state) {
    session s(meter, "HM-200", "1.0.3", clock);
    memoryConnection conn(input);
    auto r = s.serve(conn, false);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(conn.written);
  }
  state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(serveIdnLines);

// One line of three queries that each read the view (the trigger block).
void serveTriggerLine(benchmark::State& state) {
  constexpr int lines = 1000;
  bytes input;
  for (int k = 0; k < lines; ++k) {
    for (char c : std::string_view("TRIG:POS?;SWE?;EDGE:SLOP?\n")) {
      input.push_back(static_cast<std::uint8_t>(c));
    }
  }
  memoryMeter meter(heldTwoChannelView(), {});
  systemClock clock;
  for (auto _ : state) {
    session s(meter, "HM-200", "1.0.3", clock);
    memoryConnection conn(input);
    auto r = s.serve(conn, false);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(conn.written);
  }
  state.SetItemsProcessed(state.iterations() * lines * 3);
}
BENCHMARK(serveTriggerLine);

}  // namespace
}  // namespace halvren::bench
