// The share controller as the sync controller sees it (sync::ShareSide): binding it to the open core, the round's
// hooks, one pass of the share-job queue, the split watches and the states a round found, and opening the sharing
// window for an item of the synced folder. Setting the hooks keeps the controller's other actions (notifications,
// the main window). Main thread only; the controller outlives the adapter.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sharing/share_controller.h"
#include "sync/sync_controller.h"

namespace kestrove::app::sharing {

class SyncShareSide final : public sync::ShareSide {
 public:
  explicit SyncShareSide(ShareController& controller) : controller_(controller) {}

  void attach(sync::CorePointer core) override { controller_.attach(std::move(core)); }
  void detach() override { controller_.detach(); }
  void set_hooks(Hooks hooks) override;
  std::vector<ShareJob> job_list() const override { return controller_.jobs().job_list(); }
  std::vector<SplitWatch> watches() const override { return controller_.splits().list(); }
  void set_split_states(std::map<std::string, kern::records::CoreSplitState> states) override {
    controller_.splits().set_states(std::move(states));
  }
  void run_jobs() override { controller_.jobs().run_jobs(); }
  void note_splits(const std::vector<appshared::attention::SplitStatus>& splits) override;
  void open_item(const std::string& item_id) override { controller_.open_item(item_id); }

 private:
  ShareController& controller_;
};

}  // namespace kestrove::app::sharing
