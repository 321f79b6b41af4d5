// The sign-out's view of the sync controller: its core, its stop and its start again.
#pragma once

#include "settings/sign_out_controller.h"
#include "sync/sync_controller.h"

namespace kestrove::app::sync {

class SignOutSyncAdapter final : public settings::SignOutSync {
 public:
  // `controller` outlives the adapter.
  explicit SignOutSyncAdapter(SyncController& controller) : controller_(controller) {}
  settings::CorePointer core() override { return controller_.core(); }
  platform::loop::Task<void> stop(std::chrono::seconds timeout, bool release_presence) override;
  platform::loop::Task<void> start(settings::CorePointer core) override;

 private:
  SyncController& controller_;
};

}  // namespace kestrove::app::sync
