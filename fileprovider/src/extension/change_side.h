// The extension's side of the change requests for one bridge: the writer over the bridge's open core, the
// change requests over the writer, and the custom actions over both and the app's hooks. The writer's core
// is the bindings' SyncCore the bridge opened, wrapped once per opened core. Built at the first change
// request or action, dropped with the bridge.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/fileprovider/actions/custom_actions.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"
#include "kestrove/fileprovider/changes/change_requests.h"
#include "kestrove/fileprovider/extension/app_hooks.h"
#include "kestrove/fileprovider/writer/kern_writer_core.h"
#include "kestrove/fileprovider/writer/writer.h"
#include "kestrove/platform/provider/manager.h"

namespace kestrove::fileprovider::extension {

struct ChangeSideEnv {
  std::shared_ptr<bridge::CoreBridge> bridge;
  std::function<std::optional<std::filesystem::path>()> temp_dir;
  std::function<platform::provider::Manager*()> manager;
  // Runs a request's work on the extension's tasks.
  std::function<void(std::function<void()>)> run;
  // Stops sharing a unit; empty: the bindings' own stop_sharing.
  writer::KernWriterCore::StopSharing stop_sharing;
  AppHooks app;
};

class ChangeSide {
 public:
  // Every request's work keeps the side (and through it the writer and the bridge) until it ended.
  static std::shared_ptr<ChangeSide> make(ChangeSideEnv env);
  explicit ChangeSide(ChangeSideEnv env);
  ChangeSide(const ChangeSide&) = delete;
  ChangeSide& operator=(const ChangeSide&) = delete;

  changes::ChangeRequests& requests() { return *requests_; }
  actions::CustomActions& actions() { return *actions_; }
  const writer::Writer& writer() const { return *writer_; }

 private:
  writer::CoreResult<std::shared_ptr<writer::WriterCore>> writer_core();
  // The keep-local policy on `ids` over the open core and the host's manager.
  void apply_policy(kern::records::Policy policy, const std::vector<std::string>& ids);
  appshared::SharedResult<void> write_request(const appshared::requests::FinderRequest& request);
  // Runs `job` on the extension's tasks, keeping this side until it ended.
  void run(std::function<void()> job);

  ChangeSideEnv env_;
  std::weak_ptr<ChangeSide> self_;
  std::mutex core_mutex_;
  std::shared_ptr<const kern::synccore::SyncCoreProtocol> wrapped_;  // Guarded by core_mutex_.
  std::shared_ptr<writer::WriterCore> writer_core_;                   // Guarded by core_mutex_.
  std::unique_ptr<writer::Writer> writer_;
  std::unique_ptr<changes::ChangeRequests> requests_;
  // Last: its destruction waits for the actions still running, which use the members above.
  std::unique_ptr<actions::CustomActions> actions_;
};

}  // namespace kestrove::fileprovider::extension
