/*
 * Turns a unit's folders row into the status shown for it, records tamper reports, maps API
 * failures to sync errors and counts work not yet settled. A tamper report is stored beside the
 * status columns, not in them: record_tamper writes it, status_of lets it outrank the columns, and
 * status_layers hands out both layers apart. The single-row questions share read_row, which gives
 * one treatment to a missing unit. unsent_count adds up three groups of outbox rows inside one
 * read transaction, so that they are counted against the same state.
 */
#include "engine/core/status.h"

#include <limits>
#include <variant>

#include "engine/core/engine.h"
#include "engine/core/facts.h"
#include "store/outbox/queries.h"
#include "store/tables/feed.h"
#include "store/tables/rights.h"

namespace kestrove::sync::engine {

namespace {

constexpr std::string_view kKeystoreCode = "keystore";

// Tests b against the room left above a, so the sum stops at the maximum instead of wrapping to a
// small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The finished create landed on its own node, and the unit's rows have not caught up with it: the outcome
// names exactly the row's unit and node, and the unit's known seq is below the outcome's version.
Result<bool> landed_without_row(store::Connection& connection, const outbox::OutboxRow& row) {
  if (!row.outcome_json) return false;
  const auto item = model::outcome_item(*row.outcome_json);
  // An outcome that names another unit or node is not this row's own landing and is not counted.
  if (!item || item->folder_id != row.folder_id || item->node_id != row.node_id) return false;
  auto folder = store::tables::get_folder(connection, row.folder_id);
  if (!folder) return std::unexpected(folder.error());
  // Without a folders row both counters are taken as 0, as for a unit of which nothing is known
  // yet.
  const std::uint64_t known_seq = folder->has_value() ? (*folder)->known_seq : 0;
  const std::uint64_t pull_count = folder->has_value() ? (*folder)->pull_count : 0;
  const auto stamps = model::outcome_stamps(*row.outcome_json);
  const auto version = model::outcome_version(*row.outcome_json);
  // Without stamps only the version can show that the row caught up: for version 7, a known seq of
  // 7 gives false and 6 gives true. With no version either, the create keeps counting.
  if (!stamps) return !(version && known_seq >= *version);
  // Strictly greater: with settled_seq 10, a known seq of 10 still counts the create and 11 ends
  // it.
  if (known_seq > stamps->settled_seq) return false;
  // The pull count decides only when the outcome has no version: with settled_pull 4, a fifth pull
  // ends the counting even if the known seq did not move.
  if (!version && pull_count > stamps->settled_pull) return false;
  return true;
}

// The row lives only inside the transaction's callback, so `read` must return a value of its own
// and no reference or view into the row.
template <class Read>
auto read_row(store::Store& store, const core::Id16& unit, Read read)
    -> Result<std::invoke_result_t<Read&, const store::tables::FolderRow&>> {
  return store.with_read(
      [&](store::Connection& connection) -> Result<std::invoke_result_t<Read&, const store::tables::FolderRow&>> {
        auto row = store::tables::get_folder(connection, unit);
        if (!row) return std::unexpected(row.error());
        if (!row->has_value()) return std::unexpected(SyncError::not_found());
        return read(**row);
      });
}

}  // namespace

model::FolderStatus column_status(const store::tables::FolderRow& row) {
  return model::decode_status(row.status, row.status_detail, row.folder_id);
}

// While a report stands the unit shows as blocked, whatever its status columns say.
model::FolderStatus status_of(const store::tables::FolderRow& row) {
  if (row.tamper) {
    return model::FolderStatus::blocked(model::BlockReason{model::decode_tamper(*row.tamper, row.folder_id)});
  }
  return column_status(row);
}

std::string_view tamper_kind(const model::Tamper& report) {
  // There is one overload per kind and no catch-all, so a new kind of report does not compile
  // until it gets a word here.
  struct Visitor {
    std::string_view operator()(const model::Tamper::Rollback&) const { return "rollback"; }
    std::string_view operator()(const model::Tamper::Fork&) const { return "fork"; }
    std::string_view operator()(const model::Tamper::ChainWithheld&) const { return "chain_withheld"; }
    std::string_view operator()(const model::Tamper::BlockMismatch&) const { return "block_mismatch"; }
    std::string_view operator()(const model::Tamper::Other&) const { return "other"; }
  };
  return std::visit(Visitor{}, report.report());
}

// Both writes use the caller's transaction: the log gets an entry with kind, text and time, and
// the folders row gets the encoded report that status_of reads back.
Result<void> record_tamper(store::WriteTx& tx, const core::Id16& unit, const model::Tamper& report,
                           std::int64_t now_ms) {
  if (auto logged = store::tables::insert_tamper(tx, unit, tamper_kind(report), report.text(), now_ms); !logged) {
    return std::unexpected(logged.error());
  }
  return store::tables::set_folder_tamper(tx, unit, model::encode_tamper(report), read_only_rule());
}

SyncError api_failure(const client::ApiFailure& failure, const std::optional<core::Id16>& unit) {
  // A failure can arrive in server form and yet have arisen on this machine; the local field or
  // the keystore code tells so, and it must not be reported as the server's answer.
  if (const auto* server = failure.server(); server != nullptr && (server->local || server->code == kKeystoreCode)) {
    // A keystore code without local detail is reported as a storage failure.
    return SyncError::from_local(server->message, server->local.value_or(core::LocalFailure::storage()));
  }
  return SyncError::from_api(failure, unit);
}

Result<model::FolderStatus> Engine::folder_status(const core::Id16& unit) {
  return read_row(*store_, unit, [](const store::tables::FolderRow& row) { return status_of(row); });
}

// The flag tells whether a report stands, while the status is the one from the columns, which
// folder_status would hide behind the block.
Result<std::pair<model::FolderStatus, bool>> Engine::status_layers(const core::Id16& unit) {
  return read_row(*store_, unit, [](const store::tables::FolderRow& row) {
    return std::pair<model::FolderStatus, bool>(column_status(row), row.tamper.has_value());
  });
}

Result<bool> Engine::folder_released(const core::Id16& unit) {
  return read_row(*store_, unit, [](const store::tables::FolderRow& row) { return row.released; });
}

Result<bool> Engine::folder_unlisted(const core::Id16& unit) {
  return read_row(*store_, unit, [](const store::tables::FolderRow& row) { return row.unlisted; });
}

Result<void> Engine::set_released(const core::Id16& unit, bool released) {
  return store_->with_tx([&](store::WriteTx& tx) -> Result<void> {
    auto found = store::tables::set_folder_released(tx, unit, released);
    if (!found) return std::unexpected(found.error());
    // The update itself tells whether the row exists, so no separate lookup is needed; an unknown
    // unit ends here, before the event is emitted.
    if (!*found) return std::unexpected(SyncError::not_found());
    const Field fields[] = {{"released", released ? "true" : "false"}};
    emit(events_, Level::Info, "eenheid losgelaten of teruggenomen", fields);
    return {};
  });
}

Result<std::map<core::Id16, std::uint64_t>> Engine::known_seqs() {
  return store_->with_read([](store::Connection& connection) -> Result<std::map<core::Id16, std::uint64_t>> {
    auto rows = store::tables::list_folders(connection);
    if (!rows) return std::unexpected(rows.error());
    std::map<core::Id16, std::uint64_t> seqs;
    for (const auto& row : *rows) seqs.emplace(row.folder_id, row.known_seq);
    return seqs;
  });
}

// Adds the unsent operations, the failed ones and the finished creates whose row is still behind:
// 3, 1 and 1 give 5.
Result<std::uint64_t> Engine::unsent_count() {
  return store_->with_read([](store::Connection& connection) -> Result<std::uint64_t> {
    auto count = outbox::count_unsent_outbox(connection);
    if (!count) return std::unexpected(count.error());
    std::uint64_t total = *count;
    auto pending = outbox::pending_outbox(connection, std::nullopt);
    if (!pending) return std::unexpected(pending.error());
    for (const auto& row : *pending) {
      // Pending rows in other states are skipped; only the failed ones are added to the first
      // count.
      if (row.state == outbox::OpState::Failed) total = saturating_add(total, 1);
    }
    auto done = outbox::done_creates_without_row(connection);
    if (!done) return std::unexpected(done.error());
    for (const auto& row : *done) {
      // The query only offers candidates; landed_without_row decides for each, and an error there
      // fails the whole count rather than giving one that is too low.
      auto landed = landed_without_row(connection, row);
      if (!landed) return std::unexpected(landed.error());
      if (*landed) total = saturating_add(total, 1);
    }
    return total;
  });
}

}  // namespace kestrove::sync::engine
