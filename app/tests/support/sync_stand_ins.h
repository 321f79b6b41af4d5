// The sync controller's parts that the end-to-end tests leave out: no opener, no share controller, no wake source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sync/domain_controller.h"
#include "sync/sync_controller.h"

namespace kestrove::app::sync::testing {

// Fills three roles of the sync controller with objects that do nothing. Opening and showing
// report success, so a caller that falls back on failure has no cause to.
struct NoOpener : Opener {
  bool open(const std::filesystem::path&) override { return true; }
  bool show_items(const std::vector<std::filesystem::path>&) override { return true; }
};

// The hooks are dropped, so nothing here calls back, and there are no jobs or watches to report.
struct NoShare : ShareSide {
  void attach(CorePointer) override {}
  void detach() override {}
  void set_hooks(Hooks) override {}
  std::vector<appshared::sharing::ShareJob> job_list() const override { return {}; }
  std::vector<appshared::sharing::SplitWatch> watches() const override { return {}; }
  void set_split_states(std::map<std::string, kern::records::CoreSplitState>) override {}
  void run_jobs() override {}
  void note_splits(const std::vector<appshared::attention::SplitStatus>&) override {}
  void open_item(const std::string&) override {}
};

// The callback is discarded and so never fires; every registration gets 0, which `cancel` ignores.
struct NoWake : WakeSource {
  std::uint64_t observe(std::function<void()>) override { return 0; }
  void cancel(std::uint64_t) override {}
};

}  // namespace kestrove::app::sync::testing
