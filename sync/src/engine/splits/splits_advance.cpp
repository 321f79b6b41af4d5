/*
 * Takes one split from its stored state to the next and answers what state it is in now.
 * advance_splits_inner lists the open splits and hands each id to advance_by_id, which reads the
 * row again and passes it to advance_one. From there moving_work covers creating and moving, and
 * finishing_work covers finishing; the work itself comes from SplitSteps. State writes go through
 * set_split_state, and when that answers false the caller must stop and return settled_elsewhere,
 * since the split is no longer its to move on.
 */
#include "engine/splits/splits_advance.h"

#include <string>
#include <utility>
#include <variant>

#include "kestrove/sync/log.h"

#include "engine/core/engine.h"
#include "engine/pull/pull.h"

namespace kestrove::sync::engine {
namespace {

void note(const Engine& engine, Level level, std::string_view message, const SplitRow& split) {
  const Field fields[] = {{"split_id", std::to_string(split.id)}};
  emit(engine.events(), level, message, fields);
}

void note_kind(const Engine& engine, Level level, std::string_view message, const SplitRow& split,
               const SyncError& error) {
  const Field fields[] = {{"split_id", std::to_string(split.id)}, {"kind", std::string(split::kind_name(error))}};
  emit(engine.events(), level, message, fields);
}

Result<std::optional<SplitRow>> read_split(Engine& engine, std::int64_t split_id) {
  return engine.with_store([&](store::Store& store) {
    return store.with_read(
        [&](store::Connection& connection) { return store::tables::get_split(connection, split_id); });
  });
}

// The usual answer for a split that stays in moving. The state is read from the store after the
// step's work, not taken from the `split` row, which was read before it.
Result<AdvanceAnswer> progress(Engine& engine, const SplitRow& split, bool outbox_changed) {
  auto state = moving_state(engine, split);
  if (!state) return std::unexpected(state.error());
  return AdvanceAnswer{std::move(*state), outbox_changed};
}

template <class State>
bool is(const SplitState& state) {
  return std::holds_alternative<State>(state.value);
}

// The moving work: place the mount point, then (when allowed) move the children, then go on to finishing.
// `from_creating` stores the move from creating to moving first.
Result<AdvanceAnswer> moving_work(Engine& engine, SplitSteps& steps, const SplitRow& split,
                                  const core::CancelFlag& cancel, bool may_move, bool from_creating,
                                  bool& outbox_changed, bool& to_finishing) {
  auto mount = steps.ensure_mount(split);
  if (!mount) return std::unexpected(mount.error());
  // Only Mounted sets this. With Pending or Queued the children may already move, but the split is
  // held back from finishing until a later advance finds the mount point in place.
  bool mount_in_place = false;
  switch (mount->kind) {
    case split::Mount::Kind::Mounted:
      mount_in_place = true;
      break;
    case split::Mount::Kind::Pending:
      break;
    case split::Mount::Kind::Queued:
      outbox_changed = true;
      break;
    case split::Mount::Kind::SourceGone:
      // Both failures return before the state write below, so a split that was still creating goes
      // straight to failed without passing through moving.
      return fail_split(engine, split, kSplitSourceGone);
    case split::Mount::Kind::Failed:
      return fail_split(engine, split, mount->reason);
  }
  // Stored only after ensure_mount answered without a failure. It is also stored when `may_move`
  // is false, so the next advance starts in moving and no longer asks for the unit.
  if (from_creating) {
    auto stored = set_split_state(engine, split.id, SplitState{SplitState::Moving{}});
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return settled_elsewhere(engine, split);
    note(engine, Level::Info, "afsplitsing: kinderen verhuizen", split);
  }
  if (!may_move) return progress(engine, split, outbox_changed);
  auto moves = steps.move_children(split, cancel);
  if (!moves) return std::unexpected(moves.error());
  // A reason outranks the other two fields: the split fails even if this pass also queued or
  // deferred children.
  if (moves->reason) return fail_split(engine, split, *moves->reason);
  if (moves->moved) outbox_changed = true;
  // Finishing needs a pass that found nothing left to do. If a pass queues the last 3 children,
  // `moved` is true and the split stays in moving; only a later pass with `moved` and `deferred`
  // both false and the mount point Mounted gets past this line.
  if (moves->moved || moves->deferred || !mount_in_place) return progress(engine, split, outbox_changed);
  auto stored = set_split_state(engine, split.id, SplitState{SplitState::Finishing{}});
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return settled_elsewhere(engine, split);
  note(engine, Level::Info, "afsplitsing: alles over, afronden", split);
  // Tells advance_one to drop the empty answer returned below and run finishing_work in its place.
  // Without the flag the caller would take that default answer for the split's real state.
  to_finishing = true;
  return AdvanceAnswer{};
}

Result<AdvanceAnswer> finishing_work(Engine& engine, SplitSteps& steps, const SplitRow& split,
                                     const core::CancelFlag& cancel, bool outbox_changed) {
  auto step = steps.finish(split);
  if (!step) return std::unexpected(step.error());
  switch (step->kind) {
    case FinishStep::Kind::Queued:
      return AdvanceAnswer{SplitState{SplitState::Finishing{}}, true};
    case FinishStep::Kind::Waiting:
      return AdvanceAnswer{SplitState{SplitState::Finishing{}}, outbox_changed};
    // The state goes back to moving before any child is moved, so a stop in between resumes with
    // the moving work. `deferred` needs no check here: the split stays in moving whatever the pass
    // found, and the next advance decides whether finishing can start again.
    case FinishStep::Kind::AnotherRound: {
      auto stored = set_split_state(engine, split.id, SplitState{SplitState::Moving{}});
      if (!stored) return std::unexpected(stored.error());
      if (!*stored) return settled_elsewhere(engine, split);
      note(engine, Level::Info, "afsplitsing: de bron is niet leeg meer", split);
      auto moves = steps.move_children(split, cancel);
      if (!moves) return std::unexpected(moves.error());
      if (moves->reason) return fail_split(engine, split, *moves->reason);
      return progress(engine, split, outbox_changed || moves->moved);
    }
    case FinishStep::Kind::Finished: {
      auto stored = set_split_state(engine, split.id, SplitState{SplitState::Done{}});
      if (!stored) return std::unexpected(stored.error());
      if (!*stored) return settled_elsewhere(engine, split);
      note(engine, Level::Info, "afsplitsing afgerond", split);
      return AdvanceAnswer{SplitState{SplitState::Done{}}, outbox_changed};
    }
    // Failed is the one kind that leaves the switch; its reason becomes the reason of the split.
    case FinishStep::Kind::Failed:
      break;
  }
  return fail_split(engine, split, step->reason);
}

}  // namespace

Result<AdvanceAnswer> advance_by_id(Engine& engine, SplitSteps& steps, std::int64_t split_id,
                                    const core::CancelFlag& cancel, bool may_move) {
  auto row = read_split(engine, split_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(SyncError::not_found());
  const auto state = (*row)->split_state();
  // A state that cannot be read has no value and so is not answered here; it goes on to
  // advance_one, which marks the split failed.
  if (state && (is<SplitState::Done>(*state) || is<SplitState::Failed>(*state))) return AdvanceAnswer{*state, false};
  return advance_one(engine, steps, **row, cancel, may_move);
}

Result<AdvanceAnswer> advance_one(Engine& engine, SplitSteps& steps, const SplitRow& split,
                                  const core::CancelFlag& cancel, bool may_move) {
  const auto state = split.split_state();
  if (!state) return fail_split(engine, split, split::kUnreadableState);
  bool outbox_changed = false;
  if (is<SplitState::Done>(*state) || is<SplitState::Failed>(*state)) return AdvanceAnswer{*state, false};

  // Creating and moving share this branch, because a split whose unit is ready goes on with the
  // moving work at once. Only creating asks for the unit first.
  if (!is<SplitState::Finishing>(*state)) {
    const bool from_creating = is<SplitState::Creating>(*state);
    if (from_creating) {
      auto ready = steps.ensure_unit(split);
      if (!ready) {
        // The severity of the error picks the outcome: Later keeps the split in creating for the
        // next advance, GiveUp fails it for good, and Local returns the error with the stored
        // state untouched.
        switch (split::severity(ready.error())) {
          case split::Severity::Later:
            note_kind(engine, Level::Debug, "eenheid nog niet gemaakt", split, ready.error());
            return AdvanceAnswer{SplitState{SplitState::Creating{}}, outbox_changed};
          case split::Severity::GiveUp:
            note_kind(engine, Level::Warning, "eenheid niet te maken", split, ready.error());
            return fail_split(engine, split, kSplitUnitFailed);
          case split::Severity::Local:
            return std::unexpected(ready.error());
        }
      }
      // No error, but the unit is not ready yet. The mount point and the children wait, as the
      // children would have no root to move under.
      if (!*ready) return AdvanceAnswer{SplitState{SplitState::Creating{}}, outbox_changed};
    }
    bool to_finishing = false;
    auto moved = moving_work(engine, steps, split, cancel, may_move, from_creating, outbox_changed, to_finishing);
    // Returns an error as well as any answer that ends this advance. Only a stored move to
    // finishing falls through to the call below.
    if (!moved || !to_finishing) return moved;
  }
  return finishing_work(engine, steps, split, cancel, outbox_changed);
}

// Each transition commits by itself, apart from the work before and after it. The answer is false
// when the write changed no row.
Result<bool> set_split_state(Engine& engine, std::int64_t split_id, const SplitState& state) {
  return engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) { return store::tables::set_split_state(tx, split_id, state); });
  });
}

Result<AdvanceAnswer> fail_split(Engine& engine, const SplitRow& split, std::string_view reason) {
  // The reason is copied into the state, because the view may point into a step's answer that
  // lives only as long as the caller.
  SplitState failed{SplitState::Failed{std::string(reason)}};
  auto stored = set_split_state(engine, split.id, failed);
  if (!stored) return std::unexpected(stored.error());
  // Checked before the warning is emitted, so a split that was closed elsewhere is not also
  // reported as stopped here.
  if (!*stored) return settled_elsewhere(engine, split);
  note(engine, Level::Warning, "afsplitsing gestopt; alles blijft staan", split);
  return AdvanceAnswer{std::move(failed), false};
}

Result<AdvanceAnswer> settled_elsewhere(Engine& engine, const SplitRow& split) {
  auto row = read_split(engine, split.id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(SyncError::not_found());
  note(engine, Level::Debug, "afsplitsing door een ander proces beslist", split);
  return AdvanceAnswer{(*row)->split_state().value_or(SplitState{SplitState::Done{}}), false};
}

Result<SplitState> moving_state(Engine& engine, const SplitRow& split) {
  return engine.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& connection) { return split::moving_state(connection, split); });
  });
}

Result<SplitPass> advance_splits_inner(Engine& engine, SplitSteps& steps, const core::CancelFlag& cancel) {
  auto open = engine.with_store([](store::Store& store) {
    return store.with_read([](store::Connection& connection) { return store::tables::open_splits(connection); });
  });
  if (!open) return std::unexpected(open.error());
  SplitPass pass;
  // The list is read once, and only the ids are used from it. Working through earlier splits can
  // take a while, so advance_by_id reads each row afresh and answers one that was closed meanwhile
  // as it stands.
  for (const auto& split : *open) {
    auto advanced = advance_by_id(engine, steps, split.id, cancel, true);
    if (advanced) {
      pass.changed = pass.changed || advanced->outbox_changed;
      continue;
    }
    pass.failures.push_back(advanced.error());
    // With open splits 4, 7 and 9, an ordinary failure of 7 is kept and 9 is still advanced; when
    // ends_pass holds for that failure, 9 is not tried. Either way the pass returns a value, with
    // `changed` covering the splits before it.
    if (ends_pass(advanced.error())) break;
  }
  return pass;
}

}  // namespace kestrove::sync::engine
