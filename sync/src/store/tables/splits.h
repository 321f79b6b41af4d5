// The records of splits: table `splits`, one row per attempt to turn a folder into a unit of its own. A split
// spans many sync passes and both programs may carry it on, so its progress lives only in its row. The rules
// the updates keep are in their SQL, so that whichever process writes first decides:
//
//   (no row)  --insert_split-->      creating
//   creating, moving, finishing  --set_split_state-->  any state
//   done      nothing changes it any more
//   failed    --resume_split-->      creating (rounds 0, error cleared, a new created_ms)
//
// set_split_mount and bump_split_rounds change their column in every state. None of these functions opens,
// commits or rolls back a transaction (the engine's splits/splits.h has the split's steps over them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"

#include "store/connection.h"
#include "store/store.h"

namespace kestrove::sync::store::tables {

using model::SplitState;

// How often part of a split may be done again before the split gives up.
inline constexpr std::uint32_t SPLIT_MAX_ROUNDS = 10;

// The state texts of splits.state, stored as they stand.
inline constexpr std::string_view kSplitCreating = "creating";
inline constexpr std::string_view kSplitMoving = "moving";
inline constexpr std::string_view kSplitFinishing = "finishing";
inline constexpr std::string_view kSplitDone = "done";
inline constexpr std::string_view kSplitFailed = "failed";

// One splits row, fields in column order.
struct SplitRow {
  std::int64_t id = 0;  // 0 until inserted
  core::Id16 source_folder;
  core::Id16 source_node;
  core::Id16 unit;  // chosen before the unit exists
  std::optional<core::Id16> mount_node;
  std::vector<std::uint8_t> original_name;
  std::string state;
  std::uint32_t rounds = 0;
  std::optional<std::string> error;
  std::int64_t created_ms = 0;

  // A row not yet inserted, in "creating".
  static SplitRow make(const model::ItemId& source, const core::Id16& unit, std::vector<std::uint8_t> name,
                       std::int64_t created_ms);
  // The stored state and error as a SplitState (moving with counters 0); none for a text that is none of the five.
  std::optional<SplitState> split_state() const { return SplitState::from_code(state, error); }
  bool operator==(const SplitRow&) const = default;
};

// The state's text.
std::string_view split_state_text(const SplitState& state);

// Maps one result row of the ten columns in table order.
[[nodiscard]] store::DbResult<SplitRow> split_from(const store::Statement& row);

// The open splits (neither done nor failed), by id ascending; one row that does not map fails the list.
[[nodiscard]] Result<std::vector<SplitRow>> open_splits(store::Connection& connection);
// Inserts the row (its id is ignored) and answers the id the database assigned.
[[nodiscard]] Result<std::int64_t> insert_split(store::WriteTx& tx, const SplitRow& row);
[[nodiscard]] Result<std::optional<SplitRow>> get_split(store::Connection& connection, std::int64_t id);
// Of the rows for `unit`, the newest.
[[nodiscard]] Result<std::optional<SplitRow>> get_split_by_unit(store::Connection& connection, const core::Id16& unit);
// The newest split of the folder, whatever its state.
[[nodiscard]] Result<std::optional<SplitRow>> latest_split_of(store::Connection& connection,
                                                              const model::ItemId& source);
[[nodiscard]] Result<bool> has_open_split_of(store::Connection& connection, const model::ItemId& source);
// Stores the state (and the reason of failed, NULL otherwise) only while the stored state is open.
[[nodiscard]] Result<bool> set_split_state(store::WriteTx& tx, std::int64_t id, const SplitState& state);
// Back to creating with rounds 0, no error and `created_ms`, only from failed.
[[nodiscard]] Result<bool> resume_split(store::WriteTx& tx, std::int64_t id, std::int64_t created_ms);
// Records the last mount point queued for the split; a missing row is no error.
[[nodiscard]] Result<void> set_split_mount(store::WriteTx& tx, std::int64_t id, const core::Id16& node);
// Adds one round and answers the new count; a missing row is an error.
[[nodiscard]] Result<std::uint32_t> bump_split_rounds(store::WriteTx& tx, std::int64_t id);

}  // namespace kestrove::sync::store::tables
