/*
 * Passes each card action on to the share controller, its job queue or its list of split watches;
 * no state is kept here, only the reference to the controller. Actions in `controller_.actions()`
 * may be unset, so each is tested before it is called.
 */
#include "sharing/share_cards.h"

#include "sharing/share_controller.h"

namespace kestrove::app::sharing {

void ShareCards::open_share(const std::string& folder_id, const std::string& name) {
  controller_.open_folder(folder_id, name);
  if (controller_.actions().open_main) controller_.actions().open_main();
}

void ShareCards::open_share_for_item(const std::string& item_id) {
  controller_.open_item(item_id);
  if (controller_.actions().open_main) controller_.actions().open_main();
}

void ShareCards::retry_split(const model::SplitWatch& watch) { controller_.jobs().retry_split(watch); }

void ShareCards::dismiss_split(const std::string& unit_id) {
  // `watch_of_unit` hands back a copy, so the watch passed to `dismiss` does not depend on the
  // list it was found in. An unknown unit dismisses nothing, but the round is still requested.
  if (auto watch = watch_of_unit(controller_.splits().list(), unit_id)) controller_.splits().dismiss(*watch);
  if (controller_.actions().request_round) controller_.actions().request_round();
}

void ShareCards::confirm_share_key(const std::string& job_id, const std::string& email,
                                   const std::string& fingerprint) {
  controller_.jobs().confirm_key(job_id, email, fingerprint);
}

void ShareCards::retry_share_job(const std::string& job_id, const std::optional<std::string>& email) {
  // With an address only that recipient is retried, and `retry_recipient` starts the queue itself.
  // Without one the whole job is retried in the queue, which is why `run_jobs` must follow here.
  if (email) {
    controller_.jobs().retry_recipient(job_id, *email);
    return;
  }
  controller_.jobs().queue().retry(job_id, std::nullopt);
  controller_.jobs().run_jobs();
}

void ShareCards::dismiss_share_job(const std::string& job_id, const std::optional<std::string>& email) {
  controller_.jobs().queue().dismiss(job_id, email);
}

std::optional<model::ShareSplitPhase> ShareCards::share_job_split_phase(const std::string& job_id) {
  auto job = controller_.jobs().queue().job(job_id);
  if (!job) return std::nullopt;
  return split_phase_of(job->split);
}

}  // namespace kestrove::app::sharing
