/*
 * Turns a request to share a folder into a recorded split and takes its first step. The plan runs
 * in a read transaction, the name and the server are checked with no transaction open, and a
 * separate write transaction then records or resumes the split. Leftover spool files are removed
 * only after that transaction, and the advance comes last because it works from the recorded row.
 */
#include "engine/splits/splits_request.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrove/core/random.h"
#include "kestrove/sync/log.h"
#include "kestrove/sync/names.h"

#include "engine/core/engine.h"
#include "engine/core/status.h"
#include "engine/moves/moves_lapsed.h"
#include "engine/splits/splits_steps.h"
#include "spool.h"

namespace kestrove::sync::engine {
namespace {

// Carries out of the write transaction what is needed after it: the split to advance and the spool
// files that no longer have a use.
struct Recorded {
  std::int64_t split_id = 0;
  std::vector<std::string> spool_names;
};

// The unit list answers: the server is there. Transient failures are Offline.
Result<void> server_answers(Engine& engine) {
  // Only whether the call succeeds matters; the list itself is dropped.
  auto listed = engine.api().list_folders();
  if (listed) return {};
  const auto& failure = listed.error();
  if (const auto* lost = failure.connection_failure()) return std::unexpected(SyncError::offline(lost->text));
  if (const auto* server = failure.server()) {
    if (server->code == "too_many_attempts" || server->code == "unavailable" || server->code == "internal")
      return std::unexpected(SyncError::offline(server->message));
  }
  return std::unexpected(api_failure(failure));
}

}  // namespace

Result<core::Id16> make_shareable(Engine& engine, SplitSteps& steps, const model::ItemId& folder) {
  auto checked = engine.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& connection) {
      return split::plan_split(connection, engine.identity().user_id, folder);
    });
  });
  if (!checked) return std::unexpected(checked.error());
  // The temporary name is longer than the folder's own, so a name that is valid by itself can
  // still be refused with the suffix added.
  if (auto named = names::check_name(split::sharing_name(checked->name)); !named)
    return std::unexpected(named.error());
  if (auto answered = server_answers(engine); !answered) return std::unexpected(answered.error());

  const bool restart = checked->previous.has_value();
  // A restart keeps the failed split's unit id, so a unit that an earlier attempt already made is
  // picked up again instead of leaving a second one behind.
  const core::Id16 unit = restart ? checked->previous->unit : core::Id16::random(core::system_random());
  auto recorded = engine.with_store([&](store::Store& store) {
    const std::int64_t now = store.now_ms();
    return store.with_tx([&](store::WriteTx& tx) -> Result<Recorded> {
      // The plan's transaction has ended and the server was asked in between, so another request
      // may have opened a split meanwhile. This second look shares a transaction with the write.
      auto open = store::tables::has_open_split_of(tx.connection(), folder);
      if (!open) return std::unexpected(open.error());
      if (*open) return std::unexpected(SyncError::busy(folder.folder_id));
      if (restart) {
        auto resumed = store::tables::resume_split(tx, checked->previous->id, now);
        if (!resumed) return std::unexpected(resumed.error());
        // False means the row could not be resumed, so the plan's view of it is out of date.
        if (!*resumed) return std::unexpected(SyncError::busy(folder.folder_id));
        auto closed = moves::close_lapsed_creates(tx, folder.folder_id, unit, engine.events());
        if (!closed) return std::unexpected(closed.error());
        return Recorded{checked->previous->id, std::move(*closed)};
      }
      auto split_id = store::tables::insert_split(tx, SplitRow::make(folder, unit, checked->name, now));
      if (!split_id) return std::unexpected(split_id.error());
      return Recorded{*split_id, {}};
    });
  });
  if (!recorded) return std::unexpected(recorded.error());

  // Files cannot be rolled back with the transaction, so they go only once the rows are settled. A
  // file that stays behind costs space but not the split, hence just a warning.
  for (const auto& name : recorded->spool_names) {
    auto removed = engine.with_store(
        [&](store::Store& store) { return spool::spool_remove(store, engine.local_fs(), name); });
    if (!removed) emit(engine.events(), Level::Warning, "spoolkopie van een vervallen doelrij niet te wissen");
  }
  const Field fields[] = {{"split_id", std::to_string(recorded->split_id)}};
  emit(engine.events(), Level::Info, restart ? "afsplitsing hervat" : "afsplitsing begonnen", fields);

  const core::CancelFlag never;
  auto advanced = advance_by_id(engine, steps, recorded->split_id, never, false);
  // The split is already recorded, so an error here does not withdraw it.
  if (!advanced) return std::unexpected(advanced.error());
  if (const auto* failed = std::get_if<SplitState::Failed>(&advanced->state.value))
    return std::unexpected(SyncError::invalid_name(failed->reason));
  return unit;
}

Result<core::Id16> make_shareable(Engine& engine, const model::ItemId& folder) {
  auto steps = engine_split_steps(engine);
  return make_shareable(engine, steps, folder);
}

}  // namespace kestrove::sync::engine
