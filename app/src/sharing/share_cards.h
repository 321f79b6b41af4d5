// The cards' way into the share window and its job queue (the model's ShareActions), named by the ids the model
// holds: opening the window for a folder or an item brings the main window forward, a split is dismissed by its
// unit, a job's recipient is retried, dismissed or has its changed key confirmed. Main thread only; the
// controller owns it.
#pragma once

#include <optional>
#include <string>

#include "model/app_actions.h"

namespace kestrove::app::sharing {

class ShareController;

class ShareCards final : public model::ShareActions {
 public:
  explicit ShareCards(ShareController& controller) : controller_(controller) {}

  void open_share(const std::string& folder_id, const std::string& name) override;
  void open_share_for_item(const std::string& item_id) override;
  void retry_split(const model::SplitWatch& watch) override;
  void dismiss_split(const std::string& unit_id) override;
  void confirm_share_key(const std::string& job_id, const std::string& email,
                         const std::string& fingerprint) override;
  void retry_share_job(const std::string& job_id, const std::optional<std::string>& email) override;
  void dismiss_share_job(const std::string& job_id, const std::optional<std::string>& email) override;
  std::optional<model::ShareSplitPhase> share_job_split_phase(const std::string& job_id) override;

 private:
  ShareController& controller_;
};

}  // namespace kestrove::app::sharing
