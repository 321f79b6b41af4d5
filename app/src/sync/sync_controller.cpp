// The sync controller's state, its start and stop, and its reactions to the core, the extension and the system.
#include "sync/sync_controller.h"

#include <algorithm>
#include <utility>

#include "kestrove/appshared/notices/arrivals.h"
#include "kestrove/appshared/notices/invites.h"
#include "kestrove/kern/callback/callbacks.h"
#include "sync/core_calls.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::sync {
namespace {

using platform::loop::Task;
namespace requests = appshared::requests;

// The core's news, handed to the main loop. Does nothing once the core it was registered with is gone.
class WatchListener final : public kern::callback::ChangeListener {
 public:
  // The core is held weakly, so that the listener cannot keep alive the very core it listens to.
  WatchListener(std::weak_ptr<kern::synccore::SyncCoreProtocol> core, std::function<void(bool)> on_event)
      : core_(std::move(core)), on_event_(std::move(on_event)) {}
  // Passes true for changed content and status_changed passes false; server_event tells them
  // apart. The argument is ignored, since a round follows either way.
  std::expected<void, kern::error::Error> changed(std::optional<std::string>) override {
    if (!core_.expired()) on_event_(true);
    return {};
  }
  std::expected<void, kern::error::Error> status_changed() override {
    if (!core_.expired()) on_event_(false);
    return {};
  }

 private:
  std::weak_ptr<kern::synccore::SyncCoreProtocol> core_;
  std::function<void(bool)> on_event_;
};

// Empty when nothing has been stored yet.
appshared::notices::FolderIds stored_postponed(const platform::settings::SettingsFile& settings) {
  appshared::notices::FolderIds ids;
  if (auto texts = settings.texts(SyncController::kPostponedKey)) ids.insert(texts->begin(), texts->end());
  return ids;
}

}  // namespace

// postponed_ is read from parts_.settings, so parts_ must stay declared before it in the class.
SyncController::SyncController(SyncParts parts) : parts_(std::move(parts)), postponed_(stored_postponed(parts_.settings)) {
  rounds_ = std::make_unique<appshared::rounds::RoundLoop>(
      parts_.loop, parts_.clock,
      [this] {
        // A failed read of the count is no reason to wait the long interval.
        if (snapshot_.unsent == 0 && snapshot_.unsent_unread) return std::uint64_t{1};
        return snapshot_.unsent;
      },
      [this](appshared::rounds::RoundToken token) { return do_round(std::move(token)); });
}

// life_ goes first, so callbacks already posted do nothing. The watch, the observers and the
// wake-up follow, because their callbacks ask rounds_ for a round and it must still exist until
// they are off.
SyncController::~SyncController() {
  life_.reset();
  if (watch_) watch_->stop();
  for (auto& observer : observers_) observer.cancel();
  if (wake_ != 0) parts_.wake.cancel(wake_);
  // The round loop goes first: its round body is a coroutine of this object.
  rounds_.reset();
  tasks_.clear();
}

// Owns running coroutines until a later keep finds them done, or until the destructor.
void SyncController::keep(Task<void> task) {
  std::erase_if(tasks_, [](const Task<void>& kept) { return kept.done(); });
  if (!task.done()) tasks_.push_back(std::move(task));
}

void SyncController::request_round() { rounds_->request(); }

// Resets last_folders_ before asking, so that the round does not go by the folders seen last.
void SyncController::request_folder_round() {
  last_folders_.reset();
  rounds_->request();
}

void SyncController::postpone_invite(const std::string& folder_id) {
  postponed_.insert(folder_id);
  store_postponed();
  publish();
}

// Writes the settings only when clear reports that the set changed. It does not publish, unlike
// postpone_invite.
void SyncController::clear_postponed(bool can_start, const std::string& folder_id) {
  if (appshared::notices::InviteAcceptStart::clear(can_start, folder_id, postponed_)) store_postponed();
}

void SyncController::dismiss(model::ExtensionNotice notice) {
  std::erase(notices_, notice);
  publish();
}

// Sets the model's map only if the folder was in it, so the model is not touched for nothing.
void forget_changed_key(model::AppModel& model, const std::string& folder_id) {
  auto keys = model.changed_keys();
  if (keys.erase(folder_id) == 0) return;
  model.set_changed_keys(std::move(keys));
}

// A start while running first stops the old core, waiting at most 10 seconds for a round and
// keeping the presence. With a null core the controller stays stopped.
Task<void> SyncController::start(CorePointer core) {
  if (core_ || rounds_->is_started()) {
    auto stopping = stop(std::chrono::seconds(10), false);
    co_await stopping;
  }
  core_ = std::move(core);
  if (!core_) co_return;
  // Kept to compare after the await below, when core_ may have been reset or replaced.
  const CorePointer started = core_;
  // While syncing stood still the domain may have gone (a sign-out, a suspend): the first round looks again.
  last_domain_check_.reset();

  // Still held after a stop that did not release it, and then not taken again. Failing to get it
  // is logged but does not prevent the start.
  if (!presence_) {
    if (parts_.hold_presence) presence_ = parts_.hold_presence();
    if (!presence_) calls::log().error("het slot van de app ontbreekt: de extensie verstuurt ook zelf");
  }

  std::weak_ptr<int> life = life_;
  parts_.share.attach(core_);
  parts_.share.set_hooks({
      .request_round = [life, this] {
        if (life.lock()) rounds_->request();
      },
      .signal_working_set = [life, this] {
        if (life.lock()) parts_.domain.signal_working_set();
      },
      .jobs_changed = [life, this] {
        if (life.lock()) publish();
      },
  });

  if (after_crash_) {
    // Cleared before the await, so the count is made once, even if the controller is stopped
    // meanwhile.
    after_crash_ = false;
    auto counting = platform::loop::on_worker(parts_.pool, parts_.loop, [started] { return started->unsent_count(); });
    auto count = co_await counting;
    // Going on would put a watch, observers and a running round loop on a controller that has been
    // stopped or belongs to another core.
    if (core_ != started) co_return;  // stopped meanwhile
    if (count && *count > 0) {
      parts_.model.set_resumed_after_crash(*count);
      calls::log().info("na een onverwachte stop: " + std::to_string(*count) + " wijzigingen klaar");
    }
  }

  auto& loop = parts_.loop;
  // The event is handed to the main loop, and life is tested there, just before `this` is used.
  // The loop is captured by reference so that posting does not go through `this`.
  auto listener = std::make_shared<WatchListener>(started, [life, &loop, this](bool changed) {
    loop.post([life, this, changed] {
      if (life.lock()) server_event(changed);
    });
  });
  watch_ = started->watch(listener);

  observers_.push_back(requests::observe_work(parts_.signals, [life, this] {
    if (!life.lock()) return;
    ++work_notices_;
    rounds_->request();
  }));
  observers_.push_back(requests::observe(parts_.signals, [life, this] {
    if (life.lock()) drain_requests();
  }));
  wake_ = parts_.wake.observe([life, this] {
    if (life.lock()) rounds_->request();
  });

  // Comes after the observers are in place: a request made before that is fetched here, and a
  // later one raises the signal, so none falls in between.
  drain_requests();
  rounds_->start();
}

// Turns off whatever asks for rounds, then stops the round loop, and only then lets go of the
// core. Calling it when already stopped does no harm to the watch, observers or wake-up, as each
// is cleared once cancelled.
Task<void> SyncController::stop(std::optional<std::chrono::milliseconds> timeout, bool release_presence) {
  if (watch_) {
    watch_->stop();
    watch_.reset();
  }
  for (auto& observer : observers_) observer.cancel();
  observers_.clear();
  if (wake_ != 0) {
    parts_.wake.cancel(wake_);
    wake_ = 0;
  }
  auto stopping = rounds_->stop(timeout);
  const bool idle = co_await stopping;
  if (!idle) calls::log().info("stoppen: een ronde loopt nog door en doet daarna niets meer");
  core_.reset();
  parts_.share.detach();
  // False on the restart within start, where the app goes on sending and the extension should not
  // take over.
  if (release_presence) {
    if (presence_) {
      // Released before the work signal below, so that the extension finds the presence free when
      // it reacts.
      presence_->release();
      presence_.reset();
    }
    // Unsent changes, or a count that could not be read: the extension sends them without the app.
    if (snapshot_.unsent != 0 || snapshot_.unsent_unread) requests::notify_work(parts_.signals);
  }
}

// A content change signals the working set; a status change drops last_folders_ so that the
// folders are looked at again. Both end in a round.
void SyncController::server_event(bool changed) {
  if (changed) {
    parts_.domain.signal_working_set();
  } else {
    last_folders_.reset();
  }
  rounds_->request();
}

void SyncController::drain_requests() {
  std::vector<requests::FinderRequest> drained;
  if (parts_.drain_requests) drained = parts_.drain_requests();
  for (const auto& request : drained) {
    if (const auto* share = std::get_if<requests::Share>(&request)) {
      parts_.share.open_item(share->item_id);
    } else if (const auto* notice = std::get_if<requests::Notice>(&request)) {
      // The same notice twice gives one entry, which is also what lets dismiss remove it
      // completely.
      if (std::ranges::find(notices_, notice->notice) == notices_.end()) notices_.push_back(notice->notice);
      if (notice->notice == requests::ExtensionNotice::ContentLost) rounds_->request();
    } else if (parts_.open_main) {
      // Whatever is neither a share nor a notice brings up the main window.
      parts_.open_main();
    }
  }
  publish();
}

void SyncController::notifications_changed() {
  const auto permission = parts_.notifications.permission();
  // Unknown does not count as off, so the hint stays away until the notification service has been
  // probed.
  const bool off = permission == NoticePermission::NotAsked || permission == NoticePermission::Denied;
  parts_.model.set_notifications_off(appshared::notices::NotificationsOffHint::shows(
      off, parts_.notifications.unnotified_ids(), postponed_, parts_.notifications.hidden_off_note()));
}

std::string kind_name(const kern::error::CoreError& error) {
  return std::string(kern::error::CoreError::kind_name(error.kind()));
}

void SyncController::store_postponed() {
  std::vector<std::string> ids(postponed_.begin(), postponed_.end());
  // A failed write is only logged: the set in memory holds for this run, but the change is lost at
  // the next start.
  if (auto stored = parts_.settings.set(kPostponedKey, ids); !stored) {
    calls::log().error("uitgestelde uitnodigingen niet bewaard");
  }
}

}  // namespace kestrove::app::sync

#pragma GCC diagnostic pop
