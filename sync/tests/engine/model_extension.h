// The model run's extension: a device may also run the file-provider extension's engine, a second engine on the
// device's database and profile under a holder label of its own. The device's intake operations then go through
// either engine, and its passes run on one engine, on the other, or on both at once in two threads. Two passes at
// once meet each other's leases: a pass that finds a unit busy leaves its work to the next pass, and the quiet
// passes still converge. The run's checks hold as they are: nothing the two engines took in is lost, and nothing
// is done twice (no content lands in two files, no operation stays behind).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/harness.h"
#include "engine/pass/pass.h"

namespace kestrove::sync::engine::test {

// The holder label of the extension's engine (the application's is the harness's default).
inline constexpr std::string_view kExtensionHolder = "ext-1";

// Which engines of a device run a pass.
enum class PassEngines { App, Extension, Both };

inline std::string_view pass_engines_name(PassEngines which) {
  return which == PassEngines::App ? "app" : which == PassEngines::Extension ? "extension" : "both";
}

// One engine's pass: its report, or its error with what it did before that.
struct PassRun {
  std::string engine;  // "app" or "extension"
  std::optional<Result<SyncReport>> report;
  SyncReport done;
};

// Runs a pass on each engine given, each in a thread of its own when there are two, and waits for all of them.
inline std::vector<PassRun> run_passes(const std::vector<std::pair<std::string, Engine*>>& engines) {
  std::vector<PassRun> runs(engines.size());
  auto one = [&](std::size_t i) {
    runs[i].engine = engines[i].first;
    runs[i].report.emplace(sync_all(*engines[i].second, &runs[i].done));
  };
  if (engines.size() == 1) {
    one(0);
    return runs;
  }
  std::vector<std::thread> threads;
  threads.reserve(engines.size());
  for (std::size_t i = 0; i < engines.size(); ++i) threads.emplace_back(one, i);
  for (auto& thread : threads) thread.join();
  return runs;
}

}  // namespace kestrove::sync::engine::test
