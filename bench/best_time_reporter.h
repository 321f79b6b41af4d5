// A console reporter that also keeps the fastest time per iteration of every benchmark, so a benchmark's
// main can print the ratio of two paths measured in the same run.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace kestrove::bench {

class BestTimeReporter : public benchmark::ConsoleReporter {
 public:
  enum class Clock { Cpu, Real };
  explicit BestTimeReporter(Clock clock) : clock_(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      const double time = clock_ == Clock::Cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      auto [it, inserted] = best_.try_emplace(name, time);
      if (!inserted) it->second = std::min(it->second, time);
    }
  }
  // The fastest time per iteration of `name`, in the benchmark's unit; 0 when it did not run.
  double best(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? 0.0 : it->second;
  }

 private:
  Clock clock_;
  std::map<std::string, double> best_;
};

// A benchmark program's run: reads the arguments, runs the benchmarks through `reporter`, shuts the library
// down. False when an argument was not understood (the library has said which).
inline bool run_keeping_best(int& argc, char** argv, BestTimeReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace kestrove::bench
