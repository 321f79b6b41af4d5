// The change feed and the tamper log: two append-only tables whose keys only grow.
//
// changes_feed holds one row per change to an item that the File Provider must enumerate again (written, gone,
// marked corrupt, its policy or its unit's rights changed), appended in the same transaction as the change.
// Its cursor is one counter over all units. tamper_log holds one row per tamper finding; the pull compares a
// unit's highest id before and after loading to notice a finding recorded meanwhile.
//
// Invariant: cursors and tamper ids come from SQLite's AUTOINCREMENT sequence, never from memory, so two
// processes never hand out one value twice and a value is never reused after its row was removed by hand.
// A unit's folder row carries feed_floor, the cursor from which its entries are complete; an anchor below the
// highest floor can no longer be answered from the feed. Old rows are never pruned.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "store/connection.h"
#include "store/store.h"

namespace kestrove::sync::store::tables {

// Kinds of a feed row; stored as the code.
inline constexpr std::uint8_t kFeedUpdated = 1;
inline constexpr std::uint8_t kFeedDeleted = 2;

struct FeedRow {
  std::uint64_t cursor = 0;
  core::Id16 folder_id;
  core::Id16 node_id;
  std::uint8_t kind = kFeedUpdated;
  std::uint64_t seq = 0;  // the node's version; 0 for an item reported gone
  bool operator==(const FeedRow&) const = default;
};

// Appends one row and gives its cursor. seq above 2^63 - 1 is refused before anything runs.
[[nodiscard]] Result<std::uint64_t> append_feed(WriteTx& tx, const core::Id16& unit, const core::Id16& node,
                                                std::uint8_t kind, std::uint64_t seq);
// One row of append_feed_rows.
struct FeedAppend {
  core::Id16 node;
  std::uint8_t kind = kFeedUpdated;
  std::uint64_t seq = 0;
};
// Appends the rows in their order, as append_feed one after the other would, several to a statement, and gives
// their cursors in the same order. A seq above 2^63 - 1 is refused before its statement runs.
[[nodiscard]] Result<std::vector<std::uint64_t>> append_feed_rows(WriteTx& tx, const core::Id16& unit,
                                                                  std::span<const FeedAppend> rows);
// At most `limit` rows with a cursor above `after`, ascending; one row that does not fit fails the page.
[[nodiscard]] Result<std::vector<FeedRow>> feed_after(Connection& connection, std::uint64_t after, std::uint32_t limit);
// The highest cursor ever assigned (also when that row is gone); 0 before the first append.
[[nodiscard]] Result<std::uint64_t> feed_cursor(Connection& connection);
// The highest feed_floor of all units; 0 without units or when every floor is below 1.
[[nodiscard]] Result<std::uint64_t> max_feed_floor(Connection& connection);

// Appends one finding (kind: "rollback", "fork", "chain_withheld", "block_mismatch" or "other"; detail: the
// user's text of the report, without names or paths) and gives its id.
[[nodiscard]] Result<std::uint64_t> insert_tamper(WriteTx& tx, const core::Id16& unit, std::string_view kind,
                                                  std::string_view detail, std::int64_t at_ms);
// The unit's highest tamper id; 0 without findings.
[[nodiscard]] Result<std::uint64_t> max_tamper_id(Connection& connection, const core::Id16& unit);

}  // namespace kestrove::sync::store::tables
