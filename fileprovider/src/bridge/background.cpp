// The extension's own syncing while the app does not run: the first full sync, the unit list, pulls of single
// units, the push loop, and the notices to the app. The app-running lock is asked at every decision.
#include <algorithm>

#include "bridge/bridge_impl.h"
#include "kestrove/appshared/extension/core_rules.h"
#include "kestrove/appshared/provider/item_ref.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"

namespace kestrove::fileprovider::bridge {

namespace {

using kern::records::CoreFolderStatus;
using kern::records::CoreOpResult;
using kern::records::CoreOpState;

std::string working_set() { return appshared::provider::ItemRef::working_set().raw_identifier(); }
std::string root_container() { return appshared::provider::ItemRef::root_container().raw_identifier(); }

// Looked up with the index of the result's variant in push_loop, so the order must follow the
// alternatives of CoreOpResult, and a new alternative needs a name here.
constexpr std::string_view kOutcomeNames[] = {"done", "conflictCopy", "remoteWins", "mergedInto", "deferred",
                                              "failed"};
}  // namespace

// A unit already listed keeps its place: with b, c listed, adding a gives a, b, c, and adding c
// changes nothing.
void BridgeBackground::add_unit_front_on(const std::string& unit) {
  if (std::ranges::find(units_, unit) == units_.end()) units_.insert(units_.begin(), unit);
}

void BridgeBackground::add_unit_back_on(const std::string& unit) {
  if (std::ranges::find(units_, unit) == units_.end()) units_.push_back(unit);
}

void BridgeBackground::post_work() const {
  if (bridge_.env.signals) appshared::requests::notify_work(*bridge_.env.signals);
}

void BridgeBackground::kick_initial_sync_on() {
  if (initial_sync_started_ || !bridge_.core || bridge_.env.app_running()) return;
  // Set before the work starts, so a second kick does not begin another sync;
  // after_initial_sync_on clears it when there is still no root.
  initial_sync_started_ = true;
  // The work keeps its own pointer to the core, so that core stays alive during the sync even if
  // the bridge lets go of it. Fields are touched again only through the executor.
  bridge_.spawn([this, open = bridge_.core] {
    if (auto synced = open->sync_all(); !synced)
      bridge_.log.error("eerste sync mislukt: " + errors::kind(synced.error()));
    bridge_.executor.run([this] { after_initial_sync_on(); });
  });
}

void BridgeBackground::after_initial_sync_on() {
  if (bridge_.core) {
    // The root item decides, not the result of the sync: a sync that failed after the root came in
    // still counts as done.
    auto root = bridge_.core->root_item();
    if (root && *root) {
      add_unit_front_on(unit_of((*root)->id));
      bridge_.resolution.resolve_reported_on(std::nullopt, std::nullopt);
      bridge_.resolution.signal_container_on(root_container());
      bridge_.resolution.signal_container_on(working_set());
      return;
    }
  }
  // Without a root a later kick may try again, and the resolve scheduled here looks at the root
  // container once more.
  initial_sync_started_ = false;
  bridge_.resolution.schedule_resolve_on(root_container());
}

void BridgeBackground::refresh_units_if_due_on(bool force) {
  if (!bridge_.core || units_refreshing_) return;
  auto now = bridge_.env.clock.wall_now();
  if (!force && last_units_refresh_ && now - *last_units_refresh_ < kUnitsInterval) return;
  units_refreshing_ = true;
  // Noted at the start, so a refresh that fails also counts for the interval. `force` passes over
  // the interval, but not over a refresh that is still running.
  last_units_refresh_ = now;
  bridge_.spawn([this, open = bridge_.core] {
    std::optional<std::vector<kern::records::CoreFolder>> listed;
    if (auto folders = open->folders()) listed = std::move(*folders);
    bridge_.executor.run([&] { apply_folders_on(std::move(listed)); });
  });
}

void BridgeBackground::apply_folders_on(std::optional<std::vector<kern::records::CoreFolder>> folders) {
  // Cleared before the early return; otherwise one failed or empty listing would block every later
  // refresh.
  units_refreshing_ = false;
  if (!folders || folders->empty()) return;
  // Roots go first in a pass of their own, so they come ahead of new units wherever they stand in
  // the list. With nothing known and x, r (the root), y listed, the order becomes r, x, y, and
  // pulls are tried for x and y. Units missing from the list are not removed.
  for (const auto& folder : *folders) {
    if (folder.is_root) add_unit_front_on(folder.folder_id);
  }
  for (const auto& folder : *folders) {
    if (folder.is_root || std::ranges::find(units_, folder.folder_id) != units_.end()) continue;
    units_.push_back(folder.folder_id);
    start_pull_if_due_on(folder.folder_id);
  }
}

void BridgeBackground::note_mounts_on(const std::vector<kern::records::CoreItem>& items) {
  for (const auto& item : items) {
    if (item.mount) add_unit_back_on(*item.mount);
  }
}

bool BridgeBackground::start_pull_if_due_on(const std::string& unit) {
  // Remembered even when no pull may start now, so that start_all_pulls_if_due_on considers the
  // unit later.
  add_unit_back_on(unit);
  if (!bridge_.core || bridge_.env.app_running()) return false;
  if (!throttle_.should_pull(unit, bridge_.env.clock.wall_now())) return false;
  start_pull_on(unit);
  return true;
}

void BridgeBackground::start_pull_on(const std::string& unit) {
  bridge_.spawn([this, open = bridge_.core, unit] {
    auto pulled = open->pull_now(unit);
    if (!pulled) {
      bridge_.log.info("pullNow: " + errors::kind(pulled.error()));
      return;
    }
    // A pull that brought nothing still shows the server answers, so reported errors are resolved
    // either way; only real news signals the working set.
    bool news = pulled->new_links != 0 || !pulled->touched.empty();
    bridge_.executor.run([&] {
      bridge_.resolution.resolve_reported_on(std::nullopt, errors::provider_code::kServerUnreachable);
      bridge_.resolution.resolve_refused_units_on();
      if (news) bridge_.resolution.signal_container_on(working_set());
    });
  });
}

std::size_t BridgeBackground::start_all_pulls_if_due_on() {
  refresh_units_if_due_on(false);
  std::size_t started = 0;
  // Walks a copy, so a change to the list while pulls are being started cannot upset the loop.
  for (const auto& unit : std::vector<std::string>(units_)) {
    if (bridge_.core && !bridge_.env.app_running() && throttle_.should_pull(unit, bridge_.env.clock.wall_now())) {
      start_pull_on(unit);
      ++started;
    }
  }
  // Picks up operations that still wait while no push loop runs.
  if (bridge_.core && !push_running_ && !open_units(*bridge_.core).empty()) kick_push_on();
  bridge_.resolution.resolve_refused_units_on();
  return started;
}

void BridgeBackground::kick_push_on() {
  // Raised before the wait is cancelled, so a loop that is already running goes round again
  // instead of ending. With the app running the request is dropped after the notice, as the app
  // pushes then.
  push_requested_ = true;
  if (push_wake_) push_wake_->cancel();
  post_work();
  if (bridge_.env.app_running()) {
    push_requested_ = false;
    return;
  }
  if (push_running_ || !bridge_.core) return;
  push_running_ = true;
  bridge_.spawn([this, open = bridge_.core] { push_loop(open); });
}

void BridgeBackground::wake_push_on() {
  if (push_wake_) push_wake_->cancel();
}

// The units that have something to push, each once, in the order of their first open operation.
// With operations in a, b, a and b blocked, the answer is a. A failed read of the queue gives an
// empty list, which push_loop treats as nothing waiting.
std::vector<std::string> BridgeBackground::open_units(BridgeCore& open) {
  auto ops = open.pending_ops(std::nullopt);
  if (!ops) return {};
  std::vector<std::string> taken;
  std::vector<std::string> seen;
  for (const auto& op : *ops) {
    if (op.state != CoreOpState::Queued && op.state != CoreOpState::Uploading && op.state != CoreOpState::Committing) {
      continue;
    }
    auto unit = unit_of(op.item);
    if (std::ranges::find(seen, unit) != seen.end()) continue;
    // Noted before the status is asked, so a blocked unit with many operations costs one question.
    // A status that cannot be read does not hold the unit back.
    seen.push_back(unit);
    auto status = open.folder_status(unit);
    if (status && std::holds_alternative<CoreFolderStatus::Blocked>(status->value)) continue;
    taken.push_back(unit);
  }
  return taken;
}

void BridgeBackground::after_push_on() {
  bridge_.resolution.resolve_reported_on(std::nullopt, errors::provider_code::kServerUnreachable);
  bridge_.resolution.resolve_refused_units_on();
  check_pending_ops_on();
}

void BridgeBackground::push_loop(std::shared_ptr<BridgeCore> open) {
  std::chrono::seconds delay = kPushAfterNews;
  for (;;) {
    // Cleared before the queue is read: a kick from here on raises it again, so an operation
    // queued after the read is not missed.
    bridge_.executor.run([this] { push_requested_ = false; });
    if (bridge_.stopping()) break;
    if (bridge_.env.app_running()) {
      bridge_.executor.run([this] {
        push_requested_ = false;
        push_running_ = false;
        post_work();
      });
      return;
    }
    auto waiting = open_units(*open);
    if (waiting.empty()) {
      // Looking at the request and giving up push_running_ happen in one step on the executor. A
      // kick is thus either seen here, or finds no loop running and starts a new one.
      bool again = bridge_.executor.run([this] {
        after_push_on();
        if (push_requested_) return true;
        push_running_ = false;
        return false;
      });
      if (again) continue;
      return;
    }
    bool news = false;
    for (const auto& unit : waiting) {
      auto pushed = open->push_now(unit);
      if (!pushed) {
        bridge_.log.info("pushNow: " + errors::kind(pushed.error()));
        // A failed unit does not stop the others; its operations stay for the next round.
        continue;
      }
      for (const auto& outcome : pushed->outcomes) {
        bridge_.log.info("uitkomst: " + std::string(kOutcomeNames[outcome.result.value.index()]));
        if (!std::holds_alternative<CoreOpResult::Deferred>(outcome.result.value)) news = true;
      }
    }
    bridge_.executor.run([&] {
      if (news) bridge_.resolution.signal_container_on(working_set());
      after_push_on();
    });
    if (open_units(*open).empty()) continue;
    // News brings the wait back to kPushAfterNews; without it the wait doubles up to
    // kLongestPushWait. Were these 5 s and 60 s, rounds without news would wait 10, 20, 40, 60 and
    // 60 s.
    auto wait = news ? kPushAfterNews : std::min<std::chrono::seconds>(delay * 2, kLongestPushWait);
    delay = wait;
    // A kick raises the flag and ends the wait at once; so does the bridge's stop.
    auto wake = bridge_.executor.run([this]() -> std::shared_ptr<core::CancelFlag> {
      // Checked in the same step that makes the flag: a kick before it is seen here and skips the
      // wait, one after it finds the flag to cancel.
      if (push_requested_ || bridge_.stopping()) return nullptr;
      push_wake_ = std::make_shared<core::CancelFlag>();
      return push_wake_;
    });
    if (wake) (void)bridge_.env.clock.sleep_for(wait, *wake);
    if (bridge_.stopping()) break;
  }
  bridge_.executor.run([this] { push_running_ = false; });
}

void BridgeBackground::check_pending_ops_on() {
  if (!bridge_.core) return;
  // After a push or a change of the host's pending set: a creation may be in now.
  bridge_.resolution.mark_unmarked_on();
  auto ops = bridge_.core->pending_ops(std::nullopt);
  if (!ops) return;
  for (const auto& op : *ops) {
    if (!appshared::extension::is_content_lost(op.error)) continue;
    // The insert succeeds once per operation, so a loss that stays in the queue is logged and
    // reported to the app a single time by this object.
    if (!content_lost_noticed_.insert(op.op_id).second) continue;
    bridge_.log.error("een opdracht verloor haar kopie van de inhoud");
    notify_app_on(appshared::requests::ExtensionNotice::ContentLost);
  }
}

void BridgeBackground::notify_app_on(appshared::requests::ExtensionNotice notice) {
  if (!bridge_.env.container) {
    bridge_.log.error("melding aan de app mislukt: Storage");
    return;
  }
  appshared::container::PathLayout layout(*bridge_.env.container);
  auto written =
      appshared::requests::write(appshared::requests::Notice{notice}, layout.requests(), bridge_.env.clock.wall_now());
  if (!written) {
    bridge_.log.error("melding aan de app mislukt: " + written.error().describe());
    return;
  }
  // Comes after the write, so the app finds the notice when it is woken. Without signals the
  // written notice still stays in the container.
  if (bridge_.env.signals) appshared::requests::notify_app(*bridge_.env.signals);
}

}  // namespace kestrove::fileprovider::bridge
