/*
 * Records in the store that fetched content does not fit, and hands the caller the error to stop
 * with. Both functions do their checks and writes in one transaction, and only after it succeeds
 * do they log and return the finding's own error; a store failure takes its place.
 */
#include "engine/core/corrupt.h"

#include <string>
#include <utility>

#include "kestrove/sync/log.h"

#include "engine/core/engine.h"
#include "engine/core/status.h"
#include "store/tables/feed.h"
#include "store/tables/folders.h"
#include "store/tables/marks.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine {

namespace tables = store::tables;

SyncError mark_corrupt(Engine& engine, const core::Id16& unit, const core::Id16& node, std::uint64_t seq,
                       SyncError error) {
  auto marked = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<bool> {
      auto version_marked = tables::mark_version_content_corrupt(tx, unit, node, seq);
      if (!version_marked) return std::unexpected(version_marked.error());
      auto row = tables::get_node(tx, unit, node);
      if (!row) return std::unexpected(row.error());
      // With seq 7 and the node at version 9, only the version is marked, since the node's current
      // content is not affected.
      if (!*row || (*row)->version != seq) return *version_marked;
      auto previous = tables::set_node_corrupt(tx, unit, node, true);
      if (!previous) return std::unexpected(previous.error());
      // Only the change from unmarked to marked adds a feed row, so finding the same damage again
      // does not announce it twice.
      if (previous->has_value() && !**previous) {
        const auto kind = (*row)->trashed ? tables::kFeedDeleted : tables::kFeedUpdated;
        if (auto fed = tables::append_feed(tx, unit, node, kind, seq); !fed) return std::unexpected(fed.error());
      }
      return *version_marked;
    });
  });
  if (!marked) return std::move(marked.error());
  const Field fields[] = {{"marked", *marked ? "true" : "false"}};
  emit(engine.events(), Level::Warning, "beschadigde versie overgeslagen", fields);
  return error;
}

SyncError report_block_mismatch(Engine& engine, const model::Tamper::BlockMismatch& report) {
  const model::Tamper tamper{report};
  auto recorded = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<void> {
      auto row = tables::get_folder(tx, report.folder_id);
      if (!row) return std::unexpected(row.error());
      // Returning an error here leaves the transaction before anything is recorded for an unknown
      // unit.
      if (!*row) return std::unexpected(SyncError::not_found());
      return record_tamper(tx, report.folder_id, tamper, store.now_ms());
    });
  });
  if (!recorded) return std::move(recorded.error());
  // Comes after the commit, so a view loaded afresh already finds the recorded report.
  engine.drop_cache(report.folder_id);
  emit(engine.events(), Level::Warning, "blok past niet bij zijn id; de eenheid is geblokkeerd");
  return SyncError::tamper(tamper);
}

}  // namespace kestrove::sync::engine
