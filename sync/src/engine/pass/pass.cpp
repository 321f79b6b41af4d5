#include "engine/pass/pass.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "kestrove/sync/log.h"

#include "engine/core/engine.h"
#include "engine/core/unit_holds.h"
#include "engine/core/units.h"
#include "engine/mounts/mounts.h"
#include "engine/moves/moves_settle.h"
#include "engine/pull/failures.h"
#include "engine/pull/pull.h"
#include "engine/push/pauses.h"
#include "engine/push/push.h"
#include "engine/splits/splits_advance.h"
#include "engine/splits/splits_plan.h"
#include "engine/splits/splits_steps.h"
#include "store/outbox/queries.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"

namespace kestrove::sync::engine {

namespace tables = store::tables;

namespace {

// Whether a unit has open operations, and open move deletes among them.
struct OpenWork {
  bool open = false;
  bool move_deletes = false;
};

Result<OpenWork> open_work(Engine& engine, const core::Id16& unit) {
  return engine.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& connection) -> Result<OpenWork> {
      auto rows = outbox::open_outbox(connection, unit);
      if (!rows) return std::unexpected(rows.error());
      if (rows->empty()) return OpenWork{};
      auto deletes = store::tables::has_open_move_deletes(connection, unit);
      if (!deletes) return std::unexpected(deletes.error());
      return OpenWork{true, *deletes};
    });
  });
}

// A move source is ready once it has open move deletes and none of them waits for a create of its move.
Result<bool> deletes_ready(Engine& engine, const core::Id16& unit) {
  return engine.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& connection) -> Result<bool> {
      auto open = store::tables::has_open_move_deletes(connection, unit);
      if (!open) return std::unexpected(open.error());
      if (!*open) return false;
      auto waiting = moves::has_waiting_move_deletes(connection, unit);
      if (!waiting) return std::unexpected(waiting.error());
      return !*waiting;
    });
  });
}

// Records a unit's failed pull or push as its status, under its lease, as a failed pull's status is stored: a
// failure of a pause's kind pauses the unit with that reason, any other pauses it offline with the doubling
// retry wait. A blocked unit keeps its block, and a unit that another process is busy with (a busy failure, or
// its lease in other hands) is left to that process. Only a storage failure of this write is an error.
Result<void> record_failure(Engine& engine, const core::Id16& unit, const SyncError& error) {
  const model::FolderStatus status = status_after_failed_pull(engine, unit, error);
  const auto* paused = std::get_if<model::FolderStatus::Paused>(&status.value);
  if (paused == nullptr || paused->reason == model::PauseReason::Busy) return {};
  const std::string holder = engine.settings().holder;
  UnitHold hold(engine, unit);
  auto stored = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<bool> {
      const std::int64_t now = store.now_ms();
      auto taken = tables::take_lease(tx, unit, holder, now, tables::kUnitLeaseMs);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) return false;
      FailureToStore failure;
      failure.unit = unit;
      failure.status = status;
      failure.hold = &hold;
      auto written = store_failure_in(tx, now, holder, failure);
      if (!written) return std::unexpected(written.error());
      return written->first;
    });
  });
  if (!stored) {
    if (stored.error().kind() == SyncError::Kind::Storage) return std::unexpected(stored.error());
    const Field fields[] = {{"kind", std::string(split::kind_name(stored.error()))}};
    emit(engine.events(), Level::Debug, "fout van een eenheid niet vast te leggen", fields);
  }
  return {};
}

// A unit whose push this pass found the account's storage full: a later pull of the pass stores the unit as
// ok, as every pull does, though it says nothing about room. The pause goes back, under the unit's lease, so that
// between passes the unit's status says why its changes wait; the next pass's first pull clears it again and its
// push asks the server anew. Answers the status the unit has now.
Result<model::FolderStatus> restore_quota_pause(Engine& engine, const core::Id16& unit, model::FolderStatus pulled) {
  const auto full = model::FolderStatus::paused(model::PauseReason::QuotaFull);
  if (!std::holds_alternative<model::FolderStatus::Ok>(pulled.value)) return pulled;
  const std::string holder = engine.settings().holder;
  UnitHold hold(engine, unit);
  auto written = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<bool> {
      auto taken = tables::take_lease(tx, unit, holder, store.now_ms(), tables::kUnitLeaseMs);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) return false;
      if (auto paused = push::write_pause(store, tx, unit, model::PauseReason::QuotaFull); !paused) {
        return std::unexpected(paused.error());
      }
      if (auto released = release_for(tx, &hold, unit, holder); !released) return std::unexpected(released.error());
      return true;
    });
  });
  if (!written) return std::unexpected(written.error());
  return *written ? full : pulled;
}

// The state of one pass: its report so far, the first error of a unit, and the error that ended it.
class Pass {
 public:
  Pass(Engine& engine, SplitSteps& steps) : engine_(engine), steps_(steps) {}

  // Each answers false when the pass ends now.
  bool pull_step();
  bool push_step();
  // Advances every open split once; `changed` tells whether one put operations into the outbox.
  bool split_pass(bool& changed);
  // One mount pass merged into the report; `queued` tells whether it queued anything.
  bool mount_pass(bool& queued);

  Result<SyncReport> finish(SyncReport* done) {
    report_.mounted = mounts_.mounted;
    report_.duplicate_mounts = mounts_.duplicate_mounts;
    report_.mounts_refused = mounts_.mounts_refused;
    report_.mounts_held_back = mounts_.mounts_held_back;
    if (done != nullptr) *done = report_;
    if (stopped_) return std::unexpected(std::move(*stopped_));
    if (first_) return std::unexpected(std::move(*first_));
    return std::move(report_);
  }

  // The report with the first unit's error, or the error that ended the pass.
  Result<PassOutcome> outcome() {
    if (stopped_) return std::unexpected(std::move(*stopped_));
    std::optional<SyncError> first = std::move(first_);
    first_.reset();
    auto report = finish(nullptr);
    return PassOutcome{std::move(*report), std::move(first)};
  }

 private:
  // A failure met for one unit (or, without a unit, for the step itself). False when it ends the pass.
  bool failed(const std::optional<core::Id16>& unit, const SyncError& error);
  bool stop(SyncError error) {
    stopped_ = std::move(error);
    return false;
  }

  Engine& engine_;
  SplitSteps& steps_;
  SyncReport report_;
  model::MountReport mounts_;
  std::optional<SyncError> first_;
  std::optional<SyncError> stopped_;
  std::set<core::Id16> quota_full_;  // units whose last push in this pass found the storage full
};

bool Pass::failed(const std::optional<core::Id16>& unit, const SyncError& error) {
  if (ends_pass(error)) return stop(error);
  const Field fields[] = {{"kind", std::string(split::kind_name(error))}};
  emit(engine_.events(), Level::Warning, "eenheid mislukt; de andere eenheden gaan door", fields);
  if (unit) {
    if (auto recorded = record_failure(engine_, *unit, error); !recorded) return stop(recorded.error());
    if (std::ranges::find(report_.failed_units, *unit) == report_.failed_units.end()) {
      report_.failed_units.push_back(*unit);
    }
  }
  if (!first_) first_ = error;
  return true;
}

bool Pass::pull_step() {
  // The unit list is refreshed once per step, then every unit is pulled in list order.
  auto units = folders(engine_);
  if (!units) return stop(units.error());
  for (const auto& unit : *units) {
    auto pulled = pull_with(engine_, unit.folder_id, PullOptions{});
    if (pulled) {
      if (quota_full_.contains(unit.folder_id)) {
        auto status = restore_quota_pause(engine_, unit.folder_id, pulled->status);
        if (!status) return stop(status.error());
        pulled->status = std::move(*status);
      }
      report_.pulls.push_back(std::move(*pulled));
      continue;
    }
    if (login_needed(pulled.error())) {
      emit(engine_.events(), Level::Warning, "sessie verlopen: opnieuw inloggen nodig; ophalen gestopt");
    }
    if (!failed(unit.folder_id, pulled.error())) return false;
  }
  return true;
}

bool Pass::push_step() {
  const auto full = model::FolderStatus::paused(model::PauseReason::QuotaFull);
  for (auto& entry : push_all(engine_)) {
    if (entry.result) {
      if (entry.result->status == full) {
        quota_full_.insert(entry.result->folder_id);
      } else {
        quota_full_.erase(entry.result->folder_id);
      }
      report_.pushes.push_back(std::move(*entry.result));
      continue;
    }
    if (entry.unit && entry.result.error().kind() == SyncError::Kind::QuotaFull) quota_full_.insert(*entry.unit);
    if (!failed(entry.unit, entry.result.error())) return false;
  }
  return true;
}

bool Pass::split_pass(bool& changed) {
  const core::CancelFlag cancel;  // nothing raises it: a pass runs to its end
  auto pass = advance_splits_inner(engine_, steps_, cancel);
  if (!pass) return stop(pass.error());
  changed = pass->changed;
  // A split that could not advance now is advanced again by the next pass.
  for (const auto& error : pass->failures) {
    if (!failed(std::nullopt, error)) return false;
  }
  return true;
}

bool Pass::mount_pass(bool& queued) {
  auto pass = auto_mount(engine_);
  if (!pass) return stop(pass.error());
  queued = !pass->mounted.empty() || !pass->duplicate_mounts.empty();
  mounts_.merge(std::move(*pass));
  return true;
}

}  // namespace

std::vector<UnitPush> push_all(Engine& engine) {
  std::vector<UnitPush> out;
  auto rows = engine.with_store(
      [](store::Store& store) { return store.with_read([](store::Connection& c) { return tables::list_folders(c); }); });
  if (!rows) {
    out.push_back(UnitPush{std::nullopt, std::unexpected(rows.error())});
    return out;
  }
  // False when the entry ends the list.
  const auto note = [&](const core::Id16& unit, Result<PushReport> result) {
    const bool go_on = result.has_value() || !ends_pass(result.error());
    out.push_back(UnitPush{unit, std::move(result)});
    return go_on;
  };

  std::vector<core::Id16> plain;
  std::vector<core::Id16> sources;
  for (const auto& row : *rows) {
    auto work = open_work(engine, row.folder_id);
    if (!work) {
      if (!note(row.folder_id, std::unexpected(work.error()))) return out;
      continue;
    }
    if (!work->open) continue;
    (work->move_deletes ? sources : plain).push_back(row.folder_id);
  }
  for (const auto* group : {&plain, &sources}) {
    for (const auto& unit : *group) {
      if (!note(unit, push_with(engine, unit, false))) return out;
    }
  }

  // Crossing moves: a source whose deletes waited for creates pushed after it goes once more when they landed.
  for (std::size_t round = 0; round < sources.size(); ++round) {
    std::vector<core::Id16> ready;
    for (const auto& unit : sources) {
      auto is_ready = deletes_ready(engine, unit);
      if (!is_ready) {
        if (!note(unit, std::unexpected(is_ready.error()))) return out;
        continue;
      }
      if (*is_ready) ready.push_back(unit);
    }
    if (ready.empty()) break;
    const Field fields[] = {{"units", std::to_string(ready.size())}};
    emit(engine.events(), Level::Debug, "M16: bronnen van kruisende verplaatsingen nog een keer", fields);
    for (const auto& unit : ready) {
      if (!note(unit, push_with(engine, unit, false))) return out;
    }
  }
  return out;
}

namespace {

// Runs the pass's steps in their order (see pass.h); false once it ended early.
bool run_pass(Pass& pass) {
  if (!pass.pull_step() || !pass.push_step() || !pass.pull_step()) return false;
  for (std::size_t i = 0; i < kSplitPasses; ++i) {
    bool changed = false;
    if (!pass.split_pass(changed)) return false;
    if (!changed) break;
    if (!pass.push_step() || !pass.pull_step()) return false;
  }
  for (std::size_t i = 0; i < kMountPasses; ++i) {
    bool queued = false;
    if (!pass.mount_pass(queued)) return false;
    if (!queued) break;
    if (!pass.push_step() || !pass.pull_step()) return false;
  }
  return true;
}

}  // namespace

Result<PassOutcome> sync_pass(Engine& engine) {
  auto steps = engine_split_steps(engine);
  Pass pass(engine, steps);
  run_pass(pass);
  return pass.outcome();
}

Result<SyncReport> sync_all(Engine& engine, SplitSteps& steps, SyncReport* done) {
  Pass pass(engine, steps);
  run_pass(pass);
  return pass.finish(done);
}

Result<SyncReport> sync_all(Engine& engine, SyncReport* done) {
  auto steps = engine_split_steps(engine);
  return sync_all(engine, steps, done);
}

}  // namespace kestrove::sync::engine
