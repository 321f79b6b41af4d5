// Rows of table `folders`: one per unit (a shared folder with its own change chain, the root unit included).
// Whole rows are read and written through kFolderColumns, so column positions equal FolderRow's field order.
// A row is written as an insert with ON CONFLICT DO UPDATE, never INSERT OR REPLACE: a replace deletes the row,
// which the link_hashes, nodes and versions that refer to it do not allow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "store/store.h"
#include "store/model/codecs.h"

namespace kestrove::sync::store::tables {

inline constexpr const char* kFolderColumns =
    "folder_id, known_seq, known_hash, snapshot, ring_blob, my_grant, info_json, status, status_detail, is_root, "
    "read_only, last_pull_ms, next_retry_ms, published_seq, feed_floor, tamper, pull_count, unlisted, released";

struct FolderRow {
  core::Id16 folder_id;
  std::uint64_t known_seq = 0;
  Hash32 known_hash{};
  std::vector<std::uint8_t> snapshot;
  std::vector<std::uint8_t> ring_blob;
  std::vector<std::uint8_t> my_grant;
  std::string info_json = "{}";
  std::int64_t status = 0;
  std::optional<std::string> status_detail;
  bool is_root = false;
  bool read_only = false;
  std::optional<std::int64_t> last_pull_ms;
  std::optional<std::int64_t> next_retry_ms;
  std::uint64_t published_seq = 0;
  std::uint64_t feed_floor = 0;
  std::optional<std::string> tamper;
  std::uint64_t pull_count = 0;
  bool unlisted = false;
  bool released = false;

  // A unit never pulled: head 0 with a zero hash, empty blobs, "{}" as info, status 0.
  static FolderRow fresh(const core::Id16& unit, bool is_root);
  bool operator==(const FolderRow&) const = default;
};

// Maps a result row whose columns are kFolderColumns in order; the first column that does not fit fails it.
[[nodiscard]] DbResult<FolderRow> folder_from(const Statement& row);
[[nodiscard]] Result<std::optional<FolderRow>> get_folder(Connection& connection, const core::Id16& unit);
// All rows in ascending byte order of the id; one bad row fails the whole list.
[[nodiscard]] Result<std::vector<FolderRow>> list_folders(Connection& connection);
// Writes every column of the row; nothing of a stored row survives. Unsigned fields above 2^63 - 1 are refused
// before anything runs.
[[nodiscard]] Result<void> upsert_folder(WriteTx& tx, const FolderRow& row);
// True when the unit has a row (even when the flag already had that value).
[[nodiscard]] Result<bool> set_folder_released(WriteTx& tx, const core::Id16& unit, bool released);

}  // namespace kestrove::sync::store::tables
