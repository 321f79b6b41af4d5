#include "engine/core/status_words.h"
#include "engine/push/push.h"

#include <string>
#include <utility>
#include <vector>

#include "kestrove/sync/log.h"

#include "engine/pull/failures.h"
#include "engine/pull/pull.h"
#include "engine/push/settle.h"
#include "engine/push/spool_sweep.h"
#include "engine/push/upload_spool.h"
#include "snapshot/rebuild.h"
#include "store/outbox/queries.h"
#include "store/tables/folders.h"

namespace kestrove::sync::engine {

namespace {

using model::FolderStatus;
using model::PauseReason;

void finished(Engine& engine, const FolderStatus& status, const Tally& tally) {
  Field fields[] = {{"status", std::string(status_label(status))},
                    {"outcomes", std::to_string(tally.outcomes.size())},
                    {"rekeyed", std::to_string(tally.rekeyed.size())},
                    {"move_notices", std::to_string(tally.move_notices.size())}};
  emit(engine.events(), Level::Info, "push afgerond", fields);
}

void remove_prep_copies(Engine& engine, Tally& tally) {
  auto names = std::move(tally.prep_names);
  tally.prep_names.clear();
  for (const auto& name : names) remove_spool(engine, name);
}

std::optional<PauseReason> pause_of(SyncError::Kind kind) {
  switch (kind) {
    case SyncError::Kind::Offline:
      return PauseReason::Offline;
    case SyncError::Kind::ReadOnly:
      return PauseReason::ReadOnly;
    case SyncError::Kind::QuotaFull:
      return PauseReason::QuotaFull;
    case SyncError::Kind::RotationRequired:
      return PauseReason::RotationRequired;
    case SyncError::Kind::Unavailable:
      return PauseReason::Unavailable;
    case SyncError::Kind::Busy:
      return PauseReason::Busy;
    default:
      return std::nullopt;
  }
}

}  // namespace

Result<std::optional<client::chain::FolderView>> view_for_push(Engine& engine, const core::Id16& unit) {
  auto keys = engine.lock_keys();
  auto rebuilt = engine.with_store([&](store::Store& store) {
    return snapshot::view_from_rows(store, unit, keys->account, keys->user_id, keys->secrets.pins, engine.events());
  });
  if (!rebuilt) return std::unexpected(rebuilt.error());
  if (!*rebuilt) return std::optional<client::chain::FolderView>{};
  return std::optional<client::chain::FolderView>{std::move((*rebuilt)->view)};
}

FolderStatus status_after_failed_pull(Engine& engine, const core::Id16& unit, const SyncError& error) {
  if (auto reason = pause_of(error.kind())) return FolderStatus::paused(*reason);
  auto stored = engine.folder_status(unit);
  if (stored && !std::holds_alternative<FolderStatus::Ok>(stored->value)) return std::move(*stored);
  return FolderStatus::paused(PauseReason::Offline);
}

namespace {

// Names the unit for the watch when a pull the push ran for it brought something.
void hand_over(Engine& engine, const core::Id16& unit, const PullReport& pulled) {
  if (pulled.new_links > 0 || !pulled.touched.empty()) engine.note_unannounced(unit);
}

// Marks the unit's view as out while a round works on it, and back on every path; `owed` is set when a pull was
// left to the push meanwhile.
class ViewOut {
 public:
  ViewOut(Engine& engine, const core::Id16& unit, bool& owed) : engine_(engine), unit_(unit), owed_(owed) {
    engine_.set_view_out(unit_);
  }
  ViewOut(const ViewOut&) = delete;
  ViewOut& operator=(const ViewOut&) = delete;
  ~ViewOut() {
    if (engine_.end_view_out(unit_)) owed_ = true;
  }

 private:
  Engine& engine_;
  const core::Id16& unit_;
  bool& owed_;
};

// The rounds of push_with and their ends. `owed` is true on return when a pull was left to this push and none of
// its pulls ran after it.
Result<PushReport> rounds(Engine& engine, const core::Id16& unit, bool force, const RoundServices& services,
                          const std::vector<OpRef>& at_start, Tally& tally, bool& owed) {
  // A pull of the push's own: it settles what is owed once it loaded the unit (one that found the unit busy or
  // paused leaves it owed, for the pull on the way out).
  const auto pull_here = [&](PullOptions options) {
    auto pulled = pull_with(engine, unit, options);
    if (pulled && owed && std::holds_alternative<FolderStatus::Ok>(pulled->status.value)) {
      hand_over(engine, unit, *pulled);
      owed = false;
    }
    return pulled;
  };
  // The copies their links settle are removed beside the rest of the push (its later rounds and
  // its last pull); the sweep's end, before the push returns on any path, waits until all are gone.
  SpoolSweep sweep(engine, sweep_threads(engine));
  tally.sweep = &sweep;
  std::uint64_t attempt = 0;
  std::uint64_t free_rounds = 0;
  const PullOptions under_lease{.ignore_retry_wait = force, .keep_lease = true};
  // The push's share of the engine's hold on the unit: the rounds' pulls take the lease under it, and the row
  // goes only when no other work of this engine is on the unit.
  UnitHold hold(engine, unit);
  while (attempt < kCountedRounds && free_rounds < kFreeRounds) {
    auto pulled = pull_here(under_lease);
    if (!pulled) return std::unexpected(pulled.error());
    if (!std::holds_alternative<FolderStatus::Ok>(pulled->status.value)) {
      Field fields[] = {{"status", std::string(status_label(pulled->status))}};
      emit(engine.events(), Level::Debug, "push: niets gedaan", fields);
      if (const auto* paused = std::get_if<FolderStatus::Paused>(&pulled->status.value)) {
        if (auto deferred = defer_ops(engine, unit, at_start, tally, paused->reason, false); !deferred) {
          return std::unexpected(deferred.error());
        }
      }
      (void)hold.release();
      finished(engine, pulled->status, tally);
      return push::report(unit, std::move(tally), pulled->status);
    }

    // While the round works on the view, a watch's pull of the unit leaves the new links to this push instead of
    // rebuilding the view from the rows. Marked under the pull lock: a watch's pull either saw the mark and left
    // the unit owed, or put the view back before this takes it.
    std::optional<ViewOut> view_out;
    std::optional<client::chain::FolderView> view;
    {
      const auto no_pull = engine.lock_pulls(unit);
      view_out.emplace(engine, unit, owed);
      view = engine.take_cache(unit);
    }
    if (!view) {
      auto built = view_for_push(engine, unit);
      if (!built) {
        (void)hold.release();
        return std::unexpected(built.error());
      }
      if (!*built) {
        (void)hold.release();
        return std::unexpected(SyncError::storage_kind(kNoPushViewDetail));
      }
      view = std::move(*built);
    }

    // With its anchor set back, the view is again the one the pull left; the next pull goes on from it (fetching
    // the links just offered) instead of rebuilding the unit's view from its rows. Not after a membership change.
    const auto start_seq = view->state.anchor_seq;
    const auto start_hash = view->state.anchor_hash;
    const auto generation = view->state.generation;
    const auto writers = view->state.writers.size();
    const auto members = view->state.members.size();
    auto ended = round(engine, *view, tally, unit, services);
    if (view->state.generation == generation && view->state.writers.size() == writers &&
        view->state.members.size() == members) {
      view->state.anchor_seq = start_seq;
      view->state.anchor_hash = start_hash;
      engine.put_cache(unit, std::move(*view));
    }
    view_out.reset();
    remove_prep_copies(engine, tally);
    if (!ended) {
      (void)hold.release();
      return std::unexpected(ended.error());
    }
    if (const auto* again = std::get_if<RoundEnd::Again>(&ended->value)) {
      ++(again->counts ? attempt : free_rounds);
      Field fields[] = {{"attempt", std::to_string(attempt)}, {"free_rounds", std::to_string(free_rounds)}};
      emit(engine.events(), Level::Debug, "push: nieuwe ronde", fields);
      continue;
    }
    if (std::holds_alternative<RoundEnd::Done>(ended->value)) {
      if (auto released = hold.release(); !released) return std::unexpected(released.error());
      FolderStatus status = FolderStatus::ok();
      auto last = pull_here(PullOptions{.ignore_retry_wait = true});
      sweep.finish();  // the last link's copies went during the pull; the push reports once all are gone
      if (last) {
        status = last->status;
      } else {
        // What the rounds did stands; the failed pull is the unit's status now.
        status = status_after_failed_pull(engine, unit, last.error());
        Field fields[] = {{"error", last.error().message()}};
        emit(engine.events(), Level::Warning, "push: laatste pull mislukt", fields);
      }
      finished(engine, status, tally);
      return push::report(unit, std::move(tally), std::move(status));
    }
    const FolderStatus status = std::get<RoundEnd::Stopped>(ended->value).status;
    if (status == FolderStatus::paused(PauseReason::Busy)) {
      for (const auto& op : at_start) {
        if (tally.outcomes.contains(op.op_id)) continue;
        tally.outcomes.emplace(op.op_id, OpOutcome{op.op_id, op.kind, op.mount_unit,
                                                   model::OpResult{model::OpResult::Deferred{PauseReason::Busy}}});
      }
    }
    (void)hold.release();
    finished(engine, status, tally);
    return push::report(unit, std::move(tally), status);
  }

  // 5. The round budget is spent.
  Field fields[] = {{"attempt", std::to_string(attempt)}, {"free_rounds", std::to_string(free_rounds)}};
  emit(engine.events(), Level::Warning, "push: te druk; alles blijft in de wachtrij", fields);
  if (auto deferred = defer_open(engine, unit, tally, PauseReason::Busy); !deferred) {
    (void)hold.release();
    return std::unexpected(deferred.error());
  }
  (void)hold.release();
  const auto busy = FolderStatus::paused(PauseReason::Busy);
  finished(engine, busy, tally);
  return push::report(unit, std::move(tally), busy);
}

}  // namespace

Result<PushReport> push_with(Engine& engine, const core::Id16& unit, bool force) {
  return push_with(engine, unit, force, round_services());
}

Result<PushReport> push_with(Engine& engine, const core::Id16& unit, bool force, const RoundServices& services) {
  // 1. The open operations at the start.
  auto open = engine.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& connection) -> Result<outbox::OutboxRows> {
      auto folder = store::tables::get_folder(connection, unit);
      if (!folder) return std::unexpected(folder.error());
      if (!*folder) return std::unexpected(SyncError::not_found());
      return outbox::open_outbox(connection, unit);
    });
  });
  if (!open) return std::unexpected(open.error());
  std::vector<OpRef> at_start;
  for (const auto& row : *open) at_start.push_back(op_ref(row));

  // 2-3. Nothing to push.
  Tally tally;
  if (at_start.empty()) {
    auto status = engine.folder_status(unit);
    if (!status) return std::unexpected(status.error());
    return push::report(unit, std::move(tally), std::move(*status));
  }

  // 4-5. The rounds. A watch's pull left alone while they held the view is owed: the push's next pull settles it
  // and names what it brought for the watch to announce; a way out of the rounds with none left runs one. One
  // that cannot load the unit either (busy or paused) leaves it to the watch to pull again.
  bool owed = false;
  auto pushed = rounds(engine, unit, force, services, at_start, tally, owed);
  if (owed) {
    auto last = pull_with(engine, unit, PullOptions{.ignore_retry_wait = true});
    if (!last || !std::holds_alternative<FolderStatus::Ok>(last->status.value)) engine.note_owed_pull(unit);
    if (last) {
      hand_over(engine, unit, *last);
    } else {
      Field fields[] = {{"error", last.error().message()}};
      emit(engine.events(), Level::Warning, "push: laatste pull mislukt", fields);
    }
  }
  return pushed;
}

}  // namespace kestrove::sync::engine
