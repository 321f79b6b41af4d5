// SyncCore's sync calls and content fetch: read the id texts, make the engine call, convert; a failure maps with
// `failed` (a refused session marks the core revoked).
#include <string>
#include <utility>

#include "kestrove/core/cancel.h"
#include "kestrove/sync/fetch.h"
#include "kestrove/sync/sync.h"

#include "account/helpers.h"
#include "engine/convert.h"
#include "engine/core_state.h"
#include "ids/ids.h"

namespace kestrove::coreapi::engine {
namespace {

namespace eng = sync::engine;

}  // namespace

CoreResult<CoreSyncReport> SyncCore::sync_all() {
  auto pass = eng::sync_pass(state_->engine());
  if (!pass) return std::unexpected(state_->failed(pass.error()));
  // A unit whose pull or push failed has no report of its own for that step: it gets one with the status the pass
  // recorded for it, so that the caller sees why.
  std::vector<CorePullReport> failed_units;
  for (const auto& unit : pass->report.failed_units) {
    auto status = eng::folder_status(state_->engine(), unit);
    if (!status) return std::unexpected(state_->failed(status.error()));
    CorePullReport report;
    report.folder_id = ids::unit_id_text(unit);
    report.status = folder_status_of(std::move(*status));
    failed_units.push_back(std::move(report));
  }
  CoreSyncReport out = sync_report_of(std::move(pass->report));
  for (auto& report : failed_units) out.pulls.push_back(std::move(report));
  return out;
}

CoreResult<CorePullReport> SyncCore::pull_now(std::string_view folder_id) {
  auto unit = ids::parse_unit_id(folder_id);
  if (!unit) return std::unexpected(unit.error());
  auto pulled = eng::pull_with(state_->engine(), *unit, eng::PullOptions{.ignore_retry_wait = true});
  if (!pulled) return std::unexpected(state_->failed(pulled.error()));
  return pull_report_of(std::move(*pulled));
}

CoreResult<CorePushReport> SyncCore::push_now(std::string_view folder_id) {
  auto unit = ids::parse_unit_id(folder_id);
  if (!unit) return std::unexpected(unit.error());
  auto pushed = eng::push_with(state_->engine(), *unit, true);
  if (!pushed) return std::unexpected(state_->failed(pushed.error()));
  return push_report_of(std::move(*pushed));
}

CoreResult<std::vector<CoreFolder>> SyncCore::folders() {
  auto listed = eng::folders(state_->engine());
  if (!listed) return std::unexpected(state_->failed(listed.error()));
  std::vector<CoreFolder> out;
  out.reserve(listed->size());
  for (auto& folder : *listed) out.push_back(folder_of(std::move(folder)));
  return out;
}

std::expected<CoreItem, FetchFailure> SyncCore::fetch_content(std::string_view id,
                                                              std::optional<std::uint64_t> version,
                                                              const std::string& dest_path,
                                                              const cancel::CancelToken& cancel,
                                                              std::shared_ptr<callbacks::FetchProgress> progress) {
  auto item = ids::parse_item_id(id);
  if (!item) return std::unexpected(FetchFailure{item.error()});
  auto path = account::checked_path(dest_path);
  if (!path) return std::unexpected(FetchFailure{path.error()});
  if (version == 0) version.reset();

  // The engine reads this flag at the start and before each piece. It is raised when the caller's token is (the
  // token is looked at here and after each piece) or when a report could not be delivered; the token itself is
  // never raised from here, as other calls may share it.
  core::CancelFlag stop;
  const core::CancelFlag& token = *cancel.flag();
  if (token.is_cancelled()) stop.cancel();
  std::optional<std::string> undelivered;
  const eng::FetchProgress adapter = [&](std::uint64_t done, std::uint64_t total) {
    if (progress != nullptr && !undelivered) {
      if (auto sent = progress->progressed(done, total); !sent) {
        undelivered = std::move(sent.error());
        stop.cancel();
      }
    }
    if (token.is_cancelled()) stop.cancel();
  };
  auto fetched = eng::fetch_content_reporting(state_->engine(), item->folder_id, item->node_id, version, *path, stop,
                                              adapter);
  if (undelivered) return std::unexpected(FetchFailure{std::move(*undelivered)});
  if (!fetched) return std::unexpected(FetchFailure{state_->failed(fetched.error())});
  return item_of(std::move(fetched->item));
}

}  // namespace kestrove::coreapi::engine
