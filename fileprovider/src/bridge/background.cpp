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

constexpr std::string_view kOutcomeNames[] = {"done", "conflictCopy", "remoteWins", "mergedInto", "deferred",
                                              "failed"};
}  // namespace

void BridgeState::add_unit_front_on(const std::string& unit) {
  if (std::ranges::find(units, unit) == units.end()) units.insert(units.begin(), unit);
}

void BridgeState::add_unit_back_on(const std::string& unit) {
  if (std::ranges::find(units, unit) == units.end()) units.push_back(unit);
}

void BridgeState::post_work() const {
  if (env.signals) appshared::requests::notify_work(*env.signals);
}

void BridgeState::kick_initial_sync_on() {
  if (initial_sync_started || !core || env.app_running()) return;
  initial_sync_started = true;
  spawn([this, open = core] {
    if (auto synced = open->sync_all(); !synced) log.error("eerste sync mislukt: " + errors::kind(synced.error()));
    executor.run([this] { after_initial_sync_on(); });
  });
}

void BridgeState::after_initial_sync_on() {
  if (core) {
    auto root = core->root_item();
    if (root && *root) {
      add_unit_front_on(CoreBridge::unit_of((*root)->id));
      resolve_reported_on(std::nullopt, std::nullopt);
      signal_container_on(root_container());
      signal_container_on(working_set());
      return;
    }
  }
  initial_sync_started = false;
  schedule_resolve_on(root_container());
}

void BridgeState::refresh_units_if_due_on(bool force) {
  if (!core || units_refreshing) return;
  auto now = env.clock.wall_now();
  if (!force && last_units_refresh && now - *last_units_refresh < kUnitsInterval) return;
  units_refreshing = true;
  last_units_refresh = now;
  spawn([this, open = core] {
    std::optional<std::vector<kern::records::CoreFolder>> listed;
    if (auto folders = open->folders()) listed = std::move(*folders);
    executor.run([&] { apply_folders_on(std::move(listed)); });
  });
}

void BridgeState::apply_folders_on(std::optional<std::vector<kern::records::CoreFolder>> folders) {
  units_refreshing = false;
  if (!folders || folders->empty()) return;
  for (const auto& folder : *folders) {
    if (folder.is_root) add_unit_front_on(folder.folder_id);
  }
  for (const auto& folder : *folders) {
    if (folder.is_root || std::ranges::find(units, folder.folder_id) != units.end()) continue;
    units.push_back(folder.folder_id);
    start_pull_if_due_on(folder.folder_id);
  }
}

void BridgeState::note_mounts_on(const std::vector<kern::records::CoreItem>& items) {
  for (const auto& item : items) {
    if (item.mount) add_unit_back_on(*item.mount);
  }
}

bool BridgeState::start_pull_if_due_on(const std::string& unit) {
  add_unit_back_on(unit);
  if (!core || env.app_running()) return false;
  if (!throttle.should_pull(unit, env.clock.wall_now())) return false;
  start_pull_on(unit);
  return true;
}

void BridgeState::start_pull_on(const std::string& unit) {
  spawn([this, open = core, unit] {
    auto pulled = open->pull_now(unit);
    if (!pulled) {
      log.info("pullNow: " + errors::kind(pulled.error()));
      return;
    }
    bool news = pulled->new_links != 0 || !pulled->touched.empty();
    executor.run([&] {
      resolve_reported_on(std::nullopt, errors::provider_code::kServerUnreachable);
      resolve_refused_units_on();
      if (news) signal_container_on(working_set());
    });
  });
}

std::size_t BridgeState::start_all_pulls_if_due_on() {
  refresh_units_if_due_on(false);
  std::size_t started = 0;
  for (const auto& unit : std::vector<std::string>(units)) {
    if (core && !env.app_running() && throttle.should_pull(unit, env.clock.wall_now())) {
      start_pull_on(unit);
      ++started;
    }
  }
  if (core && !push_running && !open_units(*core).empty()) kick_push_on();
  resolve_refused_units_on();
  return started;
}

void BridgeState::kick_push_on() {
  push_requested = true;
  if (push_wake) push_wake->cancel();
  post_work();
  if (env.app_running()) {
    push_requested = false;
    return;
  }
  if (push_running || !core) return;
  push_running = true;
  spawn([this, open = core] { push_loop(open); });
}

std::vector<std::string> BridgeState::open_units(BridgeCore& open) {
  auto ops = open.pending_ops(std::nullopt);
  if (!ops) return {};
  std::vector<std::string> taken;
  std::vector<std::string> seen;
  for (const auto& op : *ops) {
    if (op.state != CoreOpState::Queued && op.state != CoreOpState::Uploading && op.state != CoreOpState::Committing) {
      continue;
    }
    auto unit = CoreBridge::unit_of(op.item);
    if (std::ranges::find(seen, unit) != seen.end()) continue;
    seen.push_back(unit);
    auto status = open.folder_status(unit);
    if (status && std::holds_alternative<CoreFolderStatus::Blocked>(status->value)) continue;
    taken.push_back(unit);
  }
  return taken;
}

void BridgeState::after_push_on() {
  resolve_reported_on(std::nullopt, errors::provider_code::kServerUnreachable);
  resolve_refused_units_on();
  check_pending_ops_on();
}

void BridgeState::push_loop(std::shared_ptr<BridgeCore> open) {
  std::chrono::seconds delay = kPushAfterNews;
  for (;;) {
    executor.run([this] { push_requested = false; });
    if (stopping()) break;
    if (env.app_running()) {
      executor.run([this] {
        push_requested = false;
        push_running = false;
        post_work();
      });
      return;
    }
    auto waiting = open_units(*open);
    if (waiting.empty()) {
      bool again = executor.run([this] {
        after_push_on();
        if (push_requested) return true;
        push_running = false;
        return false;
      });
      if (again) continue;
      return;
    }
    bool news = false;
    for (const auto& unit : waiting) {
      auto pushed = open->push_now(unit);
      if (!pushed) {
        log.info("pushNow: " + errors::kind(pushed.error()));
        continue;
      }
      for (const auto& outcome : pushed->outcomes) {
        log.info("uitkomst: " + std::string(kOutcomeNames[outcome.result.value.index()]));
        if (!std::holds_alternative<CoreOpResult::Deferred>(outcome.result.value)) news = true;
      }
    }
    executor.run([&] {
      if (news) signal_container_on(working_set());
      after_push_on();
    });
    if (open_units(*open).empty()) continue;
    auto wait = news ? kPushAfterNews : std::min<std::chrono::seconds>(delay * 2, kLongestPushWait);
    delay = wait;
    // A kick raises the flag and ends the wait at once; so does the bridge's stop.
    auto wake = executor.run([this]() -> std::shared_ptr<core::CancelFlag> {
      if (push_requested || stopping()) return nullptr;
      push_wake = std::make_shared<core::CancelFlag>();
      return push_wake;
    });
    if (wake) (void)env.clock.sleep_for(wait, *wake);
    if (stopping()) break;
  }
  executor.run([this] { push_running = false; });
}

void BridgeState::check_pending_ops_on() {
  if (!core) return;
  mark_unmarked_on();  // after a push or a change of the host's pending set: a creation may be in now
  auto ops = core->pending_ops(std::nullopt);
  if (!ops) return;
  for (const auto& op : *ops) {
    if (!appshared::extension::is_content_lost(op.error)) continue;
    if (!content_lost_noticed.insert(op.op_id).second) continue;
    log.error("een opdracht verloor haar kopie van de inhoud");
    notify_app_on(appshared::requests::ExtensionNotice::ContentLost);
  }
}

void BridgeState::notify_app_on(appshared::requests::ExtensionNotice notice) {
  if (!env.container) {
    log.error("melding aan de app mislukt: Storage");
    return;
  }
  appshared::container::PathLayout layout(*env.container);
  auto written = appshared::requests::write(appshared::requests::Notice{notice}, layout.requests(), env.clock.wall_now());
  if (!written) {
    log.error("melding aan de app mislukt: " + written.error().describe());
    return;
  }
  if (env.signals) appshared::requests::notify_app(*env.signals);
}

}  // namespace kestrove::fileprovider::bridge
