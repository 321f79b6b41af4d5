/*
 * Brings the stored folder rows in line with the server's list and builds a summary from each row.
 * folders() makes the server call first, without the store, and then runs refresh_in in one write
 * transaction, so a merge and the summaries read after it belong together. The merge runs only
 * when a list was received; after a transient failure the summaries come from the rows as stored.
 * Row changes follow the column status, while the summaries show the status with the tamper layer
 * on top.
 */
#include "engine/core/units.h"

#include <set>
#include <utility>

#include "kestrove/core/utf8.h"
#include "kestrove/sync/names.h"

#include "engine/core/engine.h"
#include "engine/core/facts.h"
#include "engine/core/status.h"
#include "snapshot/snapshot.h"
#include "store/model/codecs.h"
#include "store/tables/mounts.h"
#include "store/tables/nodes.h"
#include "store/tables/rights.h"

namespace kestrove::sync::engine {

namespace tables = store::tables;

namespace {

// Encoded once and shared by the merge steps that pause a unit; initialisation of a function-local
// static is thread-safe.
const model::StoredStatus& unavailable() {
  static const model::StoredStatus stored =
      model::encode_status(model::FolderStatus::paused(model::PauseReason::Unavailable));
  return stored;
}

bool is_unavailable(const model::FolderStatus& status) {
  const auto* paused = std::get_if<model::FolderStatus::Paused>(&status.value);
  return paused != nullptr && paused->reason == model::PauseReason::Unavailable;
}

// The server failures after which the refresh goes on with the stored rows.
bool transient(const client::api::ApiFailure& failure) {
  if (failure.connection_failure() != nullptr) return true;
  const auto* server = failure.server();
  // A failure with a local part did not come from the server's own state, so it is not passed
  // over, even if its code reads "internal"; folders() returns it as an error.
  if (server == nullptr || server->local.has_value()) return false;
  return server->code == "internal" || server->code == "unavailable" || server->code == "too_many_attempts";
}

// Runs three passes: listed units, stored units that are not on the list, and mounted units with
// no row. With rows A and B stored (A not blocked or unavailable), a list of B and C, and a mount
// of D, C is counted as new, A as gone and D as denied. An error ends the merge midway, so the
// caller's transaction must not be committed then.
Result<void> merge_list(store::WriteTx& tx, const std::vector<client::api::FolderSummary>& listed,
                        const core::Id16& user_id, const EventSink& events) {
  const auto rule = read_only_rule();
  auto rows = tables::list_folders(tx);
  if (!rows) return std::unexpected(rows.error());
  // The rows as they stood before this merge. Later passes decide from this copy, so rows created
  // below do not appear in it.
  std::map<core::Id16, tables::FolderRow> before;
  for (auto& row : *rows) before.emplace(row.folder_id, std::move(row));

  RefreshCounts counts;
  counts.listed = static_cast<std::uint32_t>(listed.size());
  std::set<core::Id16> on_list;
  for (const auto& unit : listed) {
    on_list.insert(unit.folder_id);
    const auto found = before.find(unit.folder_id);
    if (found != before.end()) {
      const auto& row = found->second;
      if (row.unlisted) {
        if (auto set = tables::set_folder_unlisted(tx, unit.folder_id, false, rule); !set) {
          return std::unexpected(set.error());
        }
      }
      // Only the "unavailable" pause is lifted by being listed again; a block or a pause for
      // another reason stays. The columns are read without the tamper layer, which would hide this
      // pause behind its report.
      if (is_unavailable(column_status(row))) {
        if (auto set = tables::set_folder_status(tx, unit.folder_id, 0, std::nullopt, std::nullopt, rule); !set) {
          return std::unexpected(set.error());
        }
      }
    } else {
      // A unit listed twice is created once: the second entry finds the row made for the first.
      auto stored = tables::get_folder(tx, unit.folder_id);
      if (!stored) return std::unexpected(stored.error());
      if (!stored->has_value()) {
        if (auto put = tables::upsert_folder(tx, tables::FolderRow::fresh(unit.folder_id, unit.is_root)); !put) {
          return std::unexpected(put.error());
        }
        ++counts.added;
      }
    }
    // Ownership is checked as well as the root flag, so another user's root folder on the list
    // does not become this account's root.
    if (unit.is_root && unit.owner_id == user_id) {
      if (auto set = tables::set_meta(tx, kMetaRootFolder, unit.folder_id.to_uuid_text()); !set) {
        return std::unexpected(set.error());
      }
    }
  }

  for (const auto& [unit, row] : before) {
    if (on_list.contains(unit)) continue;
    if (!row.unlisted) {
      if (auto set = tables::set_folder_unlisted(tx, unit, true, rule); !set) return std::unexpected(set.error());
    }
    const auto status = column_status(row);
    // The unlisted flag above is set even for a blocked unit, but its columns are kept so that the
    // block's reason is not overwritten by a pause. A unit already paused "unavailable" is skipped
    // too, so repeated refreshes do not count it as gone again.
    if (std::holds_alternative<model::FolderStatus::Blocked>(status.value) || is_unavailable(status)) continue;
    if (auto set = tables::set_folder_status(tx, unit, unavailable().code, unavailable().detail, std::nullopt, rule);
        !set) {
      return std::unexpected(set.error());
    }
    ++counts.gone;
  }

  auto mounted = tables::mount_targets(tx);
  if (!mounted) return std::unexpected(mounted.error());
  for (const auto& unit : *mounted) {
    // A stored unit was dealt with by the pass above and a listed one by the first, so only mounts
    // that neither knows go on from here.
    if (before.contains(unit) || on_list.contains(unit)) continue;
    // A unit mounted by two nodes is read twice; the row made for the first stays.
    auto stored = tables::get_folder(tx, unit);
    if (!stored) return std::unexpected(stored.error());
    if (stored->has_value()) continue;
    auto row = tables::FolderRow::fresh(unit, false);
    row.unlisted = true;
    if (auto put = tables::upsert_folder(tx, row); !put) return std::unexpected(put.error());
    if (auto set = tables::set_folder_status(tx, unit, unavailable().code, unavailable().detail, std::nullopt, rule);
        !set) {
      return std::unexpected(set.error());
    }
    ++counts.denied;
  }

  const Field fields[] = {{"listed", std::to_string(counts.listed)},
                          {"new", std::to_string(counts.added)},
                          {"gone", std::to_string(counts.gone)},
                          {"denied", std::to_string(counts.denied)}};
  emit(events, Level::Info, "mappenlijst samengevoegd", fields);
  return {};
}

}  // namespace

// The name is taken from the node that the decoded snapshot gives as root. It stays empty, without
// an error, when there is no snapshot, no root in it or no stored row for that node.
Result<FolderSummaryLocal> summary_of(store::Connection& connection, const tables::FolderRow& row,
                                      const core::Id16& user_id, const std::map<core::Id16, std::string>& sharers) {
  FolderSummaryLocal out;
  out.folder_id = row.folder_id;
  out.is_root = row.is_root;
  out.known_seq = row.known_seq;
  if (!row.snapshot.empty()) {
    auto decoded = snapshot::decode(row.snapshot);
    if (decoded && decoded->root_node) {
      auto node = tables::get_node(connection, row.folder_id, *decoded->root_node);
      if (!node) return std::unexpected(node.error());
      if (node->has_value()) {
        const auto& name = (*node)->name;
        // Names are held as bytes and need not be valid UTF-8; the lossy decoding still yields
        // text to show.
        out.name = core::utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
      }
    }
  }
  out.status = status_of(row);
  // A unit waiting for its owner's confirmation may carry a name in the block itself. It goes
  // through safe_mount_name first, and is used only when the root node gave none. Since the status
  // includes the tamper layer, a tamper report hides this name.
  if (out.name.empty()) {
    if (const auto* blocked = std::get_if<model::FolderStatus::Blocked>(&out.status.value)) {
      const auto* waiting = std::get_if<model::BlockReason::NeedsOwnerConfirmation>(&blocked->reason.value);
      if (waiting != nullptr && waiting->unit_name) out.name = names::safe_mount_name(*waiting->unit_name);
    }
  }
  out.read_only = unit_read_only_in(row, user_id);
  if (const auto found = sharers.find(row.folder_id); found != sharers.end()) out.sharer = found->second;
  return out;
}

Result<std::vector<FolderSummaryLocal>> refresh_in(store::WriteTx& tx,
                                                   const std::optional<std::vector<client::api::FolderSummary>>& listed,
                                                   const core::Id16& user_id,
                                                   const std::map<core::Id16, std::string>& sharers,
                                                   const EventSink& events) {
  if (listed) {
    if (auto merged = merge_list(tx, *listed, user_id, events); !merged) return std::unexpected(merged.error());
  }
  // Read again after the merge, so that the summaries include the rows it made and the flags it
  // changed.
  auto rows = tables::list_folders(tx);
  if (!rows) return std::unexpected(rows.error());
  std::vector<FolderSummaryLocal> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto summary = summary_of(tx, row, user_id, sharers);
    if (!summary) return std::unexpected(summary.error());
    out.push_back(std::move(*summary));
  }
  return out;
}

Result<std::vector<FolderSummaryLocal>> folders(Engine& engine) {
  // No list and an empty list mean different things: without a list the merge is skipped, while a
  // list with no entries leaves every stored row flagged unlisted.
  std::optional<std::vector<client::api::FolderSummary>> listed;
  auto answer = engine.api().list_folders();
  if (answer) {
    std::map<core::Id16, std::string> sharers;
    for (const auto& unit : *answer) {
      // Only units of other owners get a sharer, and only when the server gave an address.
      if (unit.owner_id != engine.identity().user_id && unit.owner_email) {
        sharers.insert_or_assign(unit.folder_id, *unit.owner_email);
      }
    }
    // Replaces the whole map, so a unit that has left the list loses its sharer. A failed call
    // does not come here and leaves the earlier map in use.
    engine.replace_sharers(std::move(sharers));
    listed = std::move(*answer);
  } else if (transient(answer.error())) {
    const bool offline = answer.error().connection_failure() != nullptr;
    emit(engine.events(), Level::Debug,
         offline ? "mappenlijst niet opgehaald: offline" : "mappenlijst niet opgehaald: tijdelijke serverfout");
  } else {
    // Returns before the store is opened, so a failure that is not transient changes no row and
    // gives no summaries.
    return std::unexpected(api_failure(answer.error()));
  }
  const auto sharers = engine.sharers_now();
  const auto user_id = engine.identity().user_id;
  return engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) { return refresh_in(tx, listed, user_id, sharers, engine.events()); });
  });
}

}  // namespace kestrove::sync::engine
