#include "engine/moves/moves_lapsed.h"

#include <string>
#include <utility>

#include "engine/moves/moves_settle.h"
#include "store/outbox/chunks.h"
#include "store/sql_internal.h"

namespace kestrove::sync::engine::moves {
namespace {

using outbox::OpState;
using outbox::OutboxRow;
using store::Statement;
namespace sql = store::sql;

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

Result<std::vector<std::int64_t>> cancelled_moves(store::Connection& connection, const core::Id16& source,
                                                  const std::optional<core::Id16>& source_node,
                                                  const core::Id16& target) {
  auto statement = sql::prepare(connection,
                                       "SELECT move_id FROM moves WHERE source_folder = ?1 AND target_folder = ?2 "
                                       "AND outcome = 'cancelled' AND (?3 IS NULL OR source_node = ?3) ORDER BY move_id");
  if (!statement) return std::unexpected(statement.error());
  for (const auto& bound : {sql::bind_id(*statement, 1, source), sql::bind_id(*statement, 2, target),
                            sql::bind_opt_id(*statement, 3, source_node)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  return sql::read_all(*statement, [](const Statement& row) { return row.column_i64(0); });
}

Result<bool> content_in_source(store::Connection& connection, const core::Id16& source,
                               const outbox::Hash32& content_hash) {
  auto statement = sql::prepare(connection,
                                "SELECT EXISTS (SELECT 1 FROM nodes WHERE folder_id = ?1 AND content_hash = ?2)");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::bind_id(*statement, 1, source); !bound) return std::unexpected(bound.error());
  if (auto bound = sql::check(statement->bind_blob(2, content_hash)); !bound) return std::unexpected(bound.error());
  auto found = sql::read_first(*statement, [](const Statement& row) { return row.column_bool(0); });
  if (!found) return std::unexpected(found.error());
  return found->value_or(false);
}

Result<std::vector<std::string>> close_lapsed_creates(store::WriteTx& tx, const core::Id16& source,
                                                      const core::Id16& target, const EventSink& events) {
  auto move_ids = cancelled_moves(tx.connection(), source, std::nullopt, target);
  if (!move_ids) return std::unexpected(move_ids.error());
  std::vector<std::string> spool_names;
  for (const std::int64_t move_id : *move_ids) {
    auto creates = ops_of_move(tx.connection(), move_id);
    if (!creates) return std::unexpected(creates.error());
    for (const auto& create : *creates) {
      if (!lapsed_and_standing(create)) continue;
      if (create.spool_name) {
        bool in_source = false;
        if (create.content_hash) {
          auto found = content_in_source(tx.connection(), source, *create.content_hash);
          if (!found) return std::unexpected(found.error());
          in_source = *found;
        }
        if (!in_source) {
          emit_op(events, Level::Warning, "vervallen doelrij blijft staan: de inhoud is niet aantoonbaar uit de bron",
                  move_id, create.op_id);
          continue;
        }
      }
      auto statement = sql::prepare(tx.connection(),
                                    "UPDATE outbox SET state = 7, error = ?2 WHERE op_id = ?1 AND state IN (5, 6)");
      if (!statement) return std::unexpected(statement.error());
      if (auto bound = sql::all_bound({statement->bind_i64(1, create.op_id), statement->bind_message(2, kCancelledText)});
          !bound)
        return std::unexpected(bound.error());
      if (auto done = sql::run(*statement); !done) return std::unexpected(done.error());
      if (auto done = outbox::delete_upload_chunks(tx, create.op_id); !done) return std::unexpected(done.error());
      if (create.spool_name) spool_names.push_back(*create.spool_name);
      emit_op(events, Level::Debug, "vervallen doelrij gesloten", move_id, create.op_id);
    }
  }
  return spool_names;
}

Result<bool> has_lingering_lapsed_creates(store::Connection& connection, const ItemId& item, const core::Id16& target) {
  auto move_ids = cancelled_moves(connection, item.folder_id, item.node_id, target);
  if (!move_ids) return std::unexpected(move_ids.error());
  for (const std::int64_t move_id : *move_ids) {
    auto creates = ops_of_move(connection, move_id);
    if (!creates) return std::unexpected(creates.error());
    for (const auto& create : *creates) {
      if (lapsed_and_standing(create)) return true;
    }
  }
  return false;
}

Result<std::uint32_t> count_duplicate_moves_of(store::Connection& connection, const ItemId& item,
                                               const core::Id16& target, std::int64_t since_ms) {
  auto statement = sql::prepare(connection,
                                "SELECT count(*) FROM moves WHERE source_folder = ?1 AND source_node = ?2 "
                                "AND target_folder = ?3 AND outcome = 'duplicate' AND created_ms >= ?4");
  if (!statement) return std::unexpected(statement.error());
  for (const auto& bound : {sql::bind_id(*statement, 1, item.folder_id), sql::bind_id(*statement, 2, item.node_id),
                            sql::bind_id(*statement, 3, target), sql::check(statement->bind_i64(4, since_ms))}) {
    if (!bound) return std::unexpected(bound.error());
  }
  auto n = sql::read_first(*statement, [](const Statement& row) { return row.column_i64(0); });
  if (!n) return std::unexpected(n.error());
  return sql::count32(n->value_or(0));
}

}  // namespace kestrove::sync::engine::moves
