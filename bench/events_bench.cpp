// Cutting events off a full 1 MiB buffer of one read: bare line feeds (each pair an empty block, the worst case
// for a parser that moves the rest of its buffer after every block) against ordinary "folder" events. Reported:
// megabytes per second of each and their ratio (target: line feeds at least 0.2 of ordinary events; a parser
// that is quadratic in the blocks per buffer lands below 0.01).
#include <chrono>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "kestrove/client/events.h"

#include "programs.h"
#include "target_line.h"

namespace events_bench {

// Registered with the library only when this benchmark runs (programs.h).
kestrove::bench::Registrations registrations;

using kestrove::client::events::EventParser;
using kestrove::client::events::kMaxBuffer;

// The ratio of the last run, for the target line.
std::optional<double> g_feeds_to_events;

// Parses `text` (at most kMaxBuffer bytes) to its end `rounds` times; megabytes per second.
double parse_rate(const std::string& text, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    EventParser parser;
    parser.append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    while (auto event = parser.next()) benchmark::DoNotOptimize(event);
    benchmark::DoNotOptimize(parser.unconsumed().size());
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<double>(text.size()) * rounds / elapsed.count() / 1e6;
}

void BM_EventParserLineFeedsAgainstEvents(benchmark::State& state) {
  const std::string feeds(kMaxBuffer, '\n');
  std::string events;
  const std::string one =
      "event: folder\ndata: {\"folder_id\":\"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3\",\"seq\":12345}\n\n";
  while (events.size() + one.size() <= kMaxBuffer) events += one;
  double feeds_rate = 0;
  double events_rate = 0;
  for (auto _ : state) {
    events_rate = parse_rate(events, 5);
    feeds_rate = parse_rate(feeds, 5);
  }
  state.counters["events_mb_per_s"] = events_rate;
  state.counters["line_feeds_mb_per_s"] = feeds_rate;
  state.counters["feeds_to_events"] = events_rate > 0 ? feeds_rate / events_rate : 0;
  g_feeds_to_events = events_rate > 0 ? feeds_rate / events_rate : 0;
}
[[maybe_unused]] const bool BM_EventParserLineFeedsAgainstEvents_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_EventParserLineFeedsAgainstEvents", BM_EventParserLineFeedsAgainstEvents)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
});

int bench_main(int argc, char** argv) {
  registrations.make();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_feeds_to_events) {
    kestrove::bench::report_target("events_bench", "1 MiB: line feeds / ordinary events", *g_feeds_to_events,
                                   kestrove::bench::Aim::AtLeast, 0.2);
  }
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("events_bench", bench_main);

}  // namespace events_bench
