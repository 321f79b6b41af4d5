// The bridge's state and steps, in three parts: BridgeState (the threads and the opening of the core, and the
// two parts below), BridgeResolution (the reported errors, their pauses, the remembered-id files, the
// materialized set) and BridgeBackground (the first sync, the unit list, the pulls, the push loop, the notices
// to the app). Everything named *_on runs on the executor (the only place the state below is read or written);
// the threads of the opening, the pauses, the pulls, the first sync, the unit refresh and the push loop come
// back onto it for every change.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/serial_executor.h"
#include "kestrove/appshared/provider/anchors.h"
#include "kestrove/core/cancel.h"
#include "kestrove/core/worker.h"
#include "kestrove/fileprovider/bridge/bridge_env.h"
#include "kestrove/platform/log/log.h"

namespace kestrove::fileprovider::bridge {

class BridgeState;

// The errors reported to the host that stop it from asking, their pause per container, the remembered-id
// files (resolution.cpp), and the set of materialized items the core was told.
class BridgeResolution {
 public:
  explicit BridgeResolution(BridgeState& bridge) : bridge_(bridge) {}

  void note_failure_on(const errors::HostError& error, const std::string& container);
  // A success for `container`: its next pause starts again at the first.
  void note_success_on(const std::string& container) { backoff_.erase(container); }
  void schedule_resolve_on(const std::string& container);
  void resolve_reported_on(std::optional<std::string> container, std::optional<std::int64_t> only_code);
  void signal_container_on(const std::string& container);
  void resolve_refused_units_on();
  void hide_trash_on(const std::vector<std::string>& ids);
  void hide_trash_tree_on(const std::string& id);
  void unhide_trash_on(const std::vector<std::string>& ids);
  void materialized_changed_on(std::set<std::string> ids);
  void mark_unmarked_on();

 private:
  void resolve_after_pause_on(const std::string& container);
  std::optional<std::filesystem::path> file_on(std::string_view name) const;

  BridgeState& bridge_;
  std::map<std::string, std::map<std::string, errors::HostError>> reported_;
  std::map<std::string, std::chrono::seconds> backoff_;
  std::set<std::string> resolve_scheduled_;
  std::set<std::string> materialized_;
  // Held as content by the host, not known to the core yet when the set was last told.
  std::set<std::string> materialized_unmarked_;
};

// The extension's own syncing while the app does not run (background.cpp).
class BridgeBackground {
 public:
  explicit BridgeBackground(BridgeState& bridge) : bridge_(bridge) {}

  void kick_initial_sync_on();
  void refresh_units_if_due_on(bool force);
  void note_mounts_on(const std::vector<kern::records::CoreItem>& items);
  bool start_pull_if_due_on(const std::string& unit);
  std::size_t start_all_pulls_if_due_on();
  void kick_push_on();
  // Ends the push loop's wait at once (the bridge's stop).
  void wake_push_on();
  void check_pending_ops_on();
  void notify_app_on(appshared::requests::ExtensionNotice notice);
  void add_unit_front_on(const std::string& unit);
  const std::vector<std::string>& units_on() const { return units_; }

 private:
  void after_initial_sync_on();
  void apply_folders_on(std::optional<std::vector<kern::records::CoreFolder>> folders);
  void start_pull_on(const std::string& unit);
  void after_push_on();
  void add_unit_back_on(const std::string& unit);
  void post_work() const;
  static std::vector<std::string> open_units(BridgeCore& core);
  void push_loop(std::shared_ptr<BridgeCore> core);

  BridgeState& bridge_;
  appshared::provider::PullThrottle throttle_{kPullInterval};
  std::vector<std::string> units_;
  std::optional<std::chrono::system_clock::time_point> last_units_refresh_;
  bool units_refreshing_ = false;
  bool initial_sync_started_ = false;
  bool push_running_ = false;
  bool push_requested_ = false;
  // Raised by a kick (or the stop) to end the push loop's wait at once.
  std::shared_ptr<core::CancelFlag> push_wake_;
  std::set<std::string> content_lost_noticed_;
};

class BridgeState {
 public:
  explicit BridgeState(BridgeEnv env);
  ~BridgeState();

  // Threads of the bridge: started here, joined by stop(); finished ones are joined at the next spawn.
  void spawn(std::function<void()> work);
  // Raises the stop flag, ends the push loop's wait, and joins every thread.
  void stop();
  bool stopping() const { return stop_.is_cancelled(); }
  const core::CancelFlag& stop_flag() const { return stop_; }

  // Opening (core_bridge.cpp).
  void configure_on(std::shared_ptr<DomainManager> manager, std::optional<std::filesystem::path> temp_dir);
  int start_opening_on();

  // Constant after construction.
  BridgeEnv env;
  platform::log::Log log{"extensie"};
  SerialExecutor executor;

  // Touched only on the executor.
  std::shared_ptr<DomainManager> manager;
  std::optional<std::filesystem::path> temp_dir;
  std::shared_ptr<BridgeCore> core;
  bool opening = false;
  int attempt = 0;
  int failed_attempt = 0;
  std::optional<kern::error::CoreError> open_failure;
  std::chrono::nanoseconds failed_at{0};  // continuous time of the stored failure
  // Raised (and replaced) whenever a waiter of core() may find something new.
  std::shared_ptr<core::CancelFlag> changed = std::make_shared<core::CancelFlag>();

  BridgeResolution resolution{*this};
  BridgeBackground background{*this};

 private:
  void finish_opening_on(CoreResult<std::shared_ptr<BridgeCore>> result, int attempt);
  void raise_changed_on();

  core::CancelFlag stop_;
  // Guarded by threads_mutex_.
  std::mutex threads_mutex_;
  struct Spawned {
    core::Worker thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Spawned> threads_;
  bool joined_ = false;
};

}  // namespace kestrove::fileprovider::bridge
