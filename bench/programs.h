// Several benchmarks that link the same layers built as one program (kestrove_benches), whose sources compile in
// shared batches. Each benchmark keeps its name: build/bench/<name> is a link to the program, which runs the
// benchmark its name (or its first argument) names. A benchmark's file puts everything of its own in a namespace of
// its name, its former main as `bench_main` in it, and adds itself:
//   [[maybe_unused]] const bool added = kestrove::bench::add_program("chunk_bench", bench_main);
// Its Google Benchmark functions are registered through its own Registrations, which `bench_main` makes before the
// library reads its arguments: the program holds every benchmark's functions, and each runs only its own, under
// the names it always had (so --benchmark_filter picks among them as before).
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace kestrove::bench {

using ProgramMain = int (*)(int argc, char** argv);

// Adds a benchmark's main under its name; true, so that a file's namespace-scope constant can hold the call.
bool add_program(const char* name, ProgramMain run);

// A benchmark's registrations with the library, made when it runs; `add` returns true for the same reason.
class Registrations {
 public:
  bool add(std::function<void()> registration) {
    later_.push_back(std::move(registration));
    return true;
  }
  void make() const {
    for (const auto& registration : later_) registration();
  }

 private:
  std::vector<std::function<void()>> later_;
};

// A `bench_main` that prints nothing after its runs: what BENCHMARK_MAIN() does, with the registrations.
inline int run_benchmarks(int argc, char** argv, const Registrations& registrations) {
  registrations.make();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace kestrove::bench
