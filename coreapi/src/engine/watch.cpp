// SyncCore::watch, WatchHandle and the watch loop (watch.h).
#include "engine/watch.h"

#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "kestrove/coreapi/engine/watch_handle.h"
#include "kestrove/sync/log.h"

#include "engine/convert.h"
#include "engine/core_state.h"
#include "ids/ids.h"

namespace kestrove::coreapi::engine {
namespace {

namespace eng = sync::engine;
using client::events::FolderData;
using client::events::HelloData;
using client::events::Resync;

constexpr std::string_view kRefusedSession = "unauthorized";
// How often an owed unit is pulled again while it stays busy: one listening slice apart, about 5 s in all.
constexpr int kOwedTries = 25;
// How often the views are looked at: one listening slice in this many, about 5 s apart.
constexpr std::uint64_t kViewSlices = 25;

bool refused_session(const sync::SyncError& error) {
  return error.kind() == sync::SyncError::Kind::Api && error.code() == kRefusedSession;
}


// One run of the loop, owned by its thread. Each step that can end the watch answers true for "stop".
class Loop {
 public:
  Loop(std::shared_ptr<SyncCore> core, std::shared_ptr<callbacks::ChangeListener> listener,
       std::shared_ptr<core::CancelFlag> flag)
      : core_(std::move(core)),
        state_(core_->state()),
        ops_(state_.watch_ops),
        listener_(std::move(listener)),
        flag_(std::move(flag)) {}

  void run() {
    // Starting.
    if (state_.revoked.load()) return;
    auto source = ops_.start_source(engine());
    for (;;) {
      // Listening.
      std::optional<sync::SyncError> pending;
      while (!flag_->is_cancelled()) {
        auto item = source->next_for(kListenSlice);
        announce_pushed();
        retry_owed();
        keep_views_ready();
        if (!item || flag_->is_cancelled()) continue;
        if (!item->has_value()) {
          pending = std::move(item->error());
          break;
        }
        if (handle_hint(**item)) break;
      }
      // Stopping.
      source->stop();
      source.reset();
      if (!pending) return;
      if (refused_session(*pending)) {
        state_.note_revoked();
        return;
      }
      const eng::Field fields[] = {{"kind", std::string(CoreError::from(*pending).code_text())}};
      eng::emit(state_.events, eng::Level::Warning, "de seintjes van de server zijn gestopt; later opnieuw", fields);
      // Pausing.
      if (ops_.pause(kSourcePause, *flag_)) return;
      source = ops_.start_source(engine());
    }
  }

 private:
  eng::Engine& engine() { return state_.engine(); }

  // What a push pulled for a unit whose pull a watch left to it, told to every watch's listener (the watch that
  // left it may be another one of this core).
  void announce_pushed() {
    if (!ops_.unannounced) return;
    tell_every_listener(ops_.unannounced(engine()));
  }

  // Units whose pull a push owed a watch of this core and could not run (another program held the unit when
  // the push ended), and units whose hint found them held by another program: pulled here at every slice while
  // the unit stays busy, at most kOwedTries times; what such a pull brings is told to every watch's listener.
  // Any other end (loaded, paused otherwise, an error) is left to the server's notices.
  void retry_owed() {
    if (ops_.owed) {
      for (const auto& unit : ops_.owed(engine())) owed_.try_emplace(unit, 0);
    }
    for (auto it = owed_.begin(); it != owed_.end() && !flag_->is_cancelled();) {
      auto pulled = ops_.pull(engine(), it->first);
      if (pulled && pulled->status == sync::model::FolderStatus::paused(sync::model::PauseReason::Busy) &&
          ++it->second < kOwedTries) {
        ++it;
        continue;
      }
      if (pulled && (pulled->new_links > 0 || !pulled->touched.empty())) tell_every_listener({it->first});
      it = owed_.erase(it);
    }
  }

  // This engine's first pull with news of a unit would build the unit's view from the rows (the other program
  // over the same database may have loaded the unit and written every row): a cost that grows with the unit, on
  // whichever round pulls first. The view is made ready here instead, off the rounds, as soon as rows are
  // stored, and looked at again every kViewSlices slices (it goes when a load fails). A unit whose rows give no
  // view is tried again only when its stored head moved.
  void keep_views_ready() {
    if (!ops_.ready_view || !ops_.known_seqs || slices_++ % kViewSlices != 0) return;
    auto known = ops_.known_seqs(engine());
    if (!known) return;
    for (const auto& [unit, seq] : *known) {
      if (seq == 0 || flag_->is_cancelled()) continue;
      auto tried = views_tried_.find(unit);
      if (tried != views_tried_.end() && tried->second == seq) continue;
      auto ready = ops_.ready_view(engine(), unit);
      if (ready && !*ready) {
        views_tried_.insert_or_assign(unit, seq);
      } else {
        views_tried_.erase(unit);
      }
    }
  }

  void tell_every_listener(const std::vector<core::Id16>& units) {
    if (units.empty()) return;
    std::vector<std::shared_ptr<callbacks::ChangeListener>> listeners;
    {
      std::scoped_lock lock(state_.listeners_mutex);
      for (const auto& entry : state_.listeners) listeners.push_back(entry.second);
    }
    for (const auto& unit : units) {
      const std::string text = ids::unit_id_text(unit);
      for (const auto& listener : listeners) {
        call_listener(state_.events, "changed", [&] { return listener->changed(text); });
      }
    }
  }

  bool handle_hint(const eng::EventHint& hint) {
    if (const auto* folder = std::get_if<FolderData>(&hint)) return refresh_folder(folder->folder_id);
    if (const auto* hello = std::get_if<HelloData>(&hint)) {
      auto known = ops_.known_seqs(engine());
      if (!known) return loop_error(known.error());
      for (const auto& unit : eng::stale_heads(hello->folders, *known)) {
        if (flag_->is_cancelled()) return false;
        if (refresh_folder(unit)) return true;
      }
      return false;
    }
    return refresh_all();
  }

  bool refresh_all() {
    auto units = ops_.folders(engine());
    if (!units) return loop_error(units.error());
    for (const auto& unit : *units) {
      if (flag_->is_cancelled()) return false;
      if (refresh_folder(unit.folder_id)) return true;
    }
    call_listener(state_.events, "changed", [&] { return listener_->changed(std::nullopt); });
    return false;
  }

  bool refresh_folder(const core::Id16& unit) {
    auto pulled = ops_.pull(engine(), unit);
    if (!pulled && pulled.error().kind() == sync::SyncError::Kind::NotFound) {
      auto units = ops_.folders(engine());
      if (!units) return loop_error(units.error());
      pulled = ops_.pull(engine(), unit);
    }
    if (!pulled) return loop_error(pulled.error());

    // Another program held the unit: the hint's news is still on the server, so the unit is pulled again at the
    // next slices, as an owed one is, instead of waiting for the next notice or round.
    if (pulled->status == sync::model::FolderStatus::paused(sync::model::PauseReason::Busy)) owed_.try_emplace(unit, 0);
    CoreFolderStatus status = folder_status_of(pulled->status);
    std::optional<CoreFolderStatus> previous;
    if (auto seen = statuses_.find(unit); seen != statuses_.end()) previous = std::move(seen->second);
    statuses_.insert_or_assign(unit, status);
    if (pulled->new_links > 0 || !pulled->touched.empty()) {
      const std::string text = ids::unit_id_text(unit);
      call_listener(state_.events, "changed", [&] { return listener_->changed(text); });
    }
    if (previous && *previous != status) {
      call_listener(state_.events, "status_changed", [&] { return listener_->status_changed(); });
    }
    return false;
  }

  bool loop_error(const sync::SyncError& error) {
    if (refused_session(error)) {
      state_.note_revoked();
      return true;
    }
    const eng::Field fields[] = {{"kind", std::string(CoreError::from(error).code_text())}};
    eng::emit(state_.events, eng::Level::Debug, "ophalen in de luisterlus overgeslagen", fields);
    return false;
  }

  std::shared_ptr<SyncCore> core_;
  SyncCore::State& state_;
  const WatchOps ops_;
  std::shared_ptr<callbacks::ChangeListener> listener_;
  std::shared_ptr<core::CancelFlag> flag_;
  std::map<core::Id16, CoreFolderStatus> statuses_;
  std::map<core::Id16, int> owed_;  // owed units and their tries so far
  std::uint64_t slices_ = 0;
  std::map<core::Id16, std::uint64_t> views_tried_;  // units whose rows gave no view, at that stored head
};

}  // namespace


void watch_loop(std::shared_ptr<SyncCore> core, std::shared_ptr<callbacks::ChangeListener> listener,
                std::shared_ptr<core::CancelFlag> flag) {
  Loop loop(std::move(core), std::move(listener), std::move(flag));
  loop.run();
  // Leaving here releases the listener, the flag and the core: when this was the core's last holder, the core
  // ends on this thread, which nothing in it waits for.
}

std::shared_ptr<WatchHandle> SyncCore::watch(std::shared_ptr<callbacks::ChangeListener> listener) {
  const std::uint64_t id = register_listener(listener);
  auto flag = std::make_shared<core::CancelFlag>();
  // Detached on purpose, the one thread here that is no core::Worker: the loop holds the core and may be the one
  // that ends it, so nothing outlives it to join it; a handle that joined would wait for the loop's slice when
  // stopped, or join its own thread when a listener let go of it.
  std::thread(watch_loop, shared_from_this(), std::move(listener), flag).detach();
  return std::make_shared<WatchHandle>(std::move(flag), weak_from_this(), id);
}

WatchHandle::WatchHandle(std::shared_ptr<core::CancelFlag> flag, std::weak_ptr<SyncCore> core, std::uint64_t id)
    : flag_(std::move(flag)), core_(std::move(core)), id_(id) {}

WatchHandle::~WatchHandle() { stop(); }

void WatchHandle::stop() {
  flag_->cancel();
  if (auto core = core_.lock()) core->unregister(id_);
}

}  // namespace kestrove::coreapi::engine
