/*
 * Writes the outcomes of operations to the outbox, together with what they mean for later
 * operations on the same nodes. A whole link goes through to_settled and settle_link_in, a single
 * operation through settle_one_in, which first checks the lease. Both take the folder's pull count
 * into the encoded outcome and apply rebases in the transaction they are given, so outcomes and
 * rebases are kept or dropped together. back_to_uploading is the way back for operations that did
 * not land.
 */
#include "kestrove/sync/engine/settle.h"

#include <string>
#include <utility>
#include <variant>

#include "kestrove/sync/outbox/tables.h"
#include "kestrove/sync/store/tables/folders.h"
#include "kestrove/sync/store/tables/leases.h"
#include "store/sql_internal.h"

namespace kestrove::sync::engine {
namespace {

using outbox::OpKind;
using outbox::OpState;

// A folder without a row counts as 0 pulls instead of failing the settlement.
Result<std::uint64_t> pull_count_of(store::Connection& connection, const core::Id16& unit) {
  auto folder = store::tables::get_folder(connection, unit);
  if (!folder) return std::unexpected(folder.error());
  return *folder ? (*folder)->pull_count : 0;
}

Result<void> clear_read_only(store::WriteTx& tx, const core::Id16& unit) {
  auto statement = store::sql::prepare_cached(tx.connection(), "UPDATE folders SET read_only = 0 WHERE folder_id = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = store::sql::bind_id(*statement, 1, unit); !bound) return bound;
  auto ran = store::sql::run(*statement);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

// The excluded operation id keeps the operation that caused the rebase out of it.
Result<std::uint32_t> apply_rebase(store::WriteTx& tx, const core::Id16& unit, const Rebase& rebase,
                                   std::int64_t excluded) {
  return outbox::rebase_outbox(tx, unit, rebase.node_id, rebase.from_version, rebase.to_version,
                               rebase.content_hash, excluded);
}

void log_rebased(const EventSink& events, std::string_view message, std::uint32_t rebased) {
  if (rebased == 0) return;
  Field fields[] = {{"rebased", std::to_string(rebased)}};
  emit(events, Level::Debug, message, fields);
}

}  // namespace

// Only RemoteWins and Failed carry a text; other results give none.
std::optional<std::string> outcome_error(const model::OpResult& result) {
  if (const auto* wins = std::get_if<model::OpResult::RemoteWins>(&result.value)) return wins->reason;
  if (const auto* failed = std::get_if<model::OpResult::Failed>(&result.value)) return failed->message;
  return std::nullopt;
}

std::vector<Settled> to_settled(std::vector<LinkOutcome> outcomes) {
  std::vector<Settled> settled;
  settled.reserve(outcomes.size());
  for (auto& outcome : outcomes) {
    std::optional<std::pair<core::Id16, core::Id16>> redirect;
    // Later edits must follow the user's content to the copy. A Modify on node A that ends as
    // original A and copy B gives the redirect A to B; when both ids are equal, or the operation
    // is of another kind, there is none.
    if (const auto* copy = std::get_if<model::OpResult::ConflictCopy>(&outcome.result.value)) {
      if (outcome.row.kind == OpKind::Modify && copy->original.node_id != copy->copy.node_id) {
        redirect.emplace(outcome.row.node_id, copy->copy.node_id);
      }
    }
    // The redirect was copied out above, before the row is moved from here.
    settled.push_back(Settled{std::move(outcome.row), std::move(outcome.result), redirect, outcome.state});
  }
  return settled;
}

Result<LinkSettlement> settle_link_in(store::WriteTx& tx, const LinkSettle& link, const EventSink& events) {
  // Read once, before the loop, so all outcomes of one link carry the same count.
  auto pull_count = pull_count_of(tx.connection(), link.unit);
  if (!pull_count) return std::unexpected(pull_count.error());

  LinkSettlement settlement;
  for (const auto& one : link.settled) {
    const std::string outcome = model::encode_outcome_at(one.result, link.settle_seq, *pull_count);
    auto changed = outbox::settle_outbox(tx, one.row.op_id, one.state, outcome, std::nullopt);
    if (!changed) return std::unexpected(changed.error());
    // A row that settle_outbox did not change is reported as untouched and gets no redirect, while
    // the rest of the link carries on. Only errors stop the transaction.
    if (!*changed) {
      settlement.untouched.insert(one.row.op_id);
      continue;
    }
    settlement.changed.push_back(one.row.op_id);
    if (one.redirect) {
      auto moved = outbox::redirect_outbox_node(tx, link.unit, one.redirect->first, one.redirect->second,
                                                link.claimed_max + 1, one.row.op_id);
      if (!moved) return std::unexpected(moved.error());
    }
  }

  // Comes after all outcomes and redirects are written, so the rebases work on the outbox as the
  // settled link leaves it.
  for (const auto& rebase : link.rebases) {
    auto moved = apply_rebase(tx, link.unit, rebase.rebase, rebase.excluded_op_id);
    if (!moved) return std::unexpected(moved.error());
    settlement.rebased += *moved;
  }
  log_rebased(events, "R17: latere opdrachten herbaseerd", settlement.rebased);

  // Part of the same transaction, so the flag is cleared only if the outcomes are stored as well.
  if (auto cleared = clear_read_only(tx, link.unit); !cleared) return std::unexpected(cleared.error());
  return settlement;
}

Result<LinkSettlement> settle_link(Engine& engine, const LinkSettle& link) {
  return engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) { return settle_link_in(tx, link, engine.events()); });
  });
}

Result<SettleAnswer> settle_one_in(store::WriteTx& tx, std::string_view holder, std::int64_t now_ms,
                                   const SettleOne& settle, const EventSink& events) {
  const core::Id16& unit = settle.row.folder_id;
  // Checked inside the transaction that writes the outcome, so the lease is judged against the
  // same state the write goes to. Without it nothing is written.
  auto held = store::tables::holds_lease(tx.connection(), unit, holder, now_ms);
  if (!held) return std::unexpected(held.error());
  if (!*held) return SettleAnswer::NotOurs;

  auto pull_count = pull_count_of(tx.connection(), unit);
  if (!pull_count) return std::unexpected(pull_count.error());
  const std::string outcome = model::encode_outcome_at(settle.result, settle.settled_seq, *pull_count);
  auto changed = outbox::settle_outbox(tx, settle.row.op_id, settle.state, outcome, outcome_error(settle.result));
  if (!changed) return std::unexpected(changed.error());
  // Returning here keeps an outcome that was not stored from clearing a source or rebasing later
  // operations.
  if (!*changed) return SettleAnswer::NotOurs;

  // The row in hand may have lost its source while the stored one still has it; a failure then
  // clears the stored source too, so both agree.
  if (settle.state == OpState::Failed && !settle.row.source) {
    if (auto cleared = outbox::clear_outbox_source(tx, settle.row.op_id); !cleared) {
      return std::unexpected(cleared.error());
    }
  }
  std::uint32_t rebased = 0;
  for (const auto& rebase : settle.rebases) {
    auto moved = apply_rebase(tx, unit, rebase, settle.row.op_id);
    if (!moved) return std::unexpected(moved.error());
    rebased += *moved;
  }
  log_rebased(events, "R17a: latere opdrachten herbaseerd", rebased);
  return SettleAnswer::Written;
}

Result<void> back_to_uploading(Engine& engine, const std::vector<std::int64_t>& op_ids) {
  return engine.with_store([&](store::Store& store) {
    // One transaction for all ids: an error on any of them undoes the moves before it. Naming
    // Committing as the state to leave limits the move to operations still in it.
    return store.with_tx([&](store::WriteTx& tx) -> Result<void> {
      for (std::int64_t op_id : op_ids) {
        auto moved = outbox::advance_outbox(tx, op_id, OpState::Committing, OpState::Uploading);
        if (!moved) return std::unexpected(moved.error());
      }
      return {};
    });
  });
}

}  // namespace kestrove::sync::engine
