/*
 * Finds and closes the creates that cancelled moves left standing in the target unit's outbox.
 * Both functions go from the cancelled moves to their creates and test each with
 * lapsed_and_standing. Closing turns a row cancelled, so a second run passes over it.
 */
#include "engine/moves/moves_lapsed.h"

#include <string>
#include <utility>

#include "engine/moves/moves_settle.h"
#include "store/outbox/chunks.h"

namespace kestrove::sync::engine::moves {
namespace {

using outbox::OpState;
using outbox::OutboxRow;
namespace tables = store::tables;

// create_status also calls a cancelled row lapsed, so the state test is what leaves out rows
// already closed. The status test in turn leaves out conflicts that did land, such as a conflict
// copy.
bool lapsed_and_standing(const OutboxRow& create) {
  return (create.state == OpState::Conflict || create.state == OpState::Failed) &&
         create_status(create) == CreateStatus::Lapsed;
}

void emit_op(const EventSink& events, Level level, std::string_view message, std::int64_t move_id,
             std::int64_t op_id) {
  const Field fields[] = {{"move_id", std::to_string(move_id)}, {"op_id", std::to_string(op_id)}};
  emit(events, level, message, fields);
}

}  // namespace

Result<std::vector<std::string>> close_lapsed_creates(store::WriteTx& tx, const core::Id16& source,
                                                      const core::Id16& target, const EventSink& events) {
  // No node is given, so cancelled moves of any item of the source unit count.
  auto move_ids = tables::cancelled_moves(tx.connection(), source, std::nullopt, target);
  if (!move_ids) return std::unexpected(move_ids.error());
  std::vector<std::string> spool_names;
  for (const std::int64_t move_id : *move_ids) {
    auto creates = tables::ops_of_move(tx.connection(), move_id);
    if (!creates) return std::unexpected(creates.error());
    for (const auto& create : *creates) {
      if (!lapsed_and_standing(create)) continue;
      if (create.spool_name) {
        // A spool copy without a content hash cannot be matched with the source, so this stays
        // false and the row is kept.
        bool in_source = false;
        if (create.content_hash) {
          auto found = tables::content_in_source(tx.connection(), source, *create.content_hash);
          if (!found) return std::unexpected(found.error());
          in_source = *found;
        }
        if (!in_source) {
          emit_op(events, Level::Warning, "vervallen doelrij blijft staan: de inhoud is niet aantoonbaar uit de bron",
                  move_id, create.op_id);
          // Skipping before the cancel keeps the row, its upload plan and its spool copy, which
          // may be the last copy of the content.
          continue;
        }
      }
      if (auto done = tables::cancel_op_if_standing(tx, create.op_id, kCancelled); !done)
        return std::unexpected(done.error());
      if (auto done = outbox::delete_upload_chunks(tx, create.op_id); !done) return std::unexpected(done.error());
      // The name is only collected: a rollback would bring the row back, and it would then still
      // need its file.
      if (create.spool_name) spool_names.push_back(*create.spool_name);
      emit_op(events, Level::Debug, "vervallen doelrij gesloten", move_id, create.op_id);
    }
  }
  return spool_names;
}

// Unlike closing, this asks for moves of the exact node and stops at the first standing row.
Result<bool> has_lingering_lapsed_creates(store::Connection& connection, const ItemId& item, const core::Id16& target) {
  auto move_ids = tables::cancelled_moves(connection, item.folder_id, item.node_id, target);
  if (!move_ids) return std::unexpected(move_ids.error());
  for (const std::int64_t move_id : *move_ids) {
    auto creates = tables::ops_of_move(connection, move_id);
    if (!creates) return std::unexpected(creates.error());
    for (const auto& create : *creates) {
      if (lapsed_and_standing(create)) return true;
    }
  }
  return false;
}

}  // namespace kestrove::sync::engine::moves
