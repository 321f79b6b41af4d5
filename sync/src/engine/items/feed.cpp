/*
 * Serves the change feed by anchor and keeps the flag that asks for a full scan. An anchor text
 * goes through parse_anchor into enumerate_changes_in, and the cursor of the last change kept
 * becomes the next anchor. An expiry showing that the caller knew another state of the database
 * raises the flag on the way out. A scan reads flag and stamp first and hands the stamp back to
 * scan_completed, which clears the flag only while that stamp is still current.
 */
#include "engine/items/feed.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "kestrove/sync/log.h"

#include "engine/core/engine.h"
#include "snapshot/snapshot.h"
#include "store/model/codecs.h"
#include "store/tables/feed.h"
#include "store/tables/mounts.h"

namespace kestrove::sync::engine {
namespace tables = store::tables;

namespace {

constexpr std::string_view kRaisedDuringScan = "de vlag is tijdens de scan gezet; ze blijft staan";

Result<std::string> generation_in(store::Connection& connection) {
  auto text = tables::get_meta(connection, kMetaAnchorGeneration);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(SyncError::storage_kind(kNoGenerationDetail));
  return std::move(**text);
}

std::string text_of(std::string_view generation, std::uint64_t cursor) {
  // Generation "g1" and cursor 42 give "g1:42". parse_anchor splits at the first colon, so the
  // generation itself must not contain one.
  std::string out(generation);
  out += ':';
  out += std::to_string(cursor);
  return out;
}

bool is_expired(const SyncError& error) { return error.kind() == SyncError::Kind::AnchorExpired; }

// Raises the flag and gives AnchorExpired, or the raise's own error.
std::unexpected<SyncError> expire_raising(Engine& engine) {
  // The flag is written before the caller hears of the expiry. When that write fails its error is
  // given instead, so AnchorExpired from here means the flag is raised.
  if (auto raised = raise_scan_flag(engine); !raised) return std::unexpected(raised.error());
  return std::unexpected(SyncError::anchor_expired());
}

}  // namespace

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, digit 5 passes and gives exactly the maximum, while digit 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<Enumerated> enumerate_changes_in(store::Connection& connection, std::uint64_t cursor, std::uint32_t limit) {
  auto floor = tables::max_feed_floor(connection);
  if (!floor) return std::unexpected(floor.error());
  if (cursor < *floor) return std::unexpected(SyncError::anchor_expired());
  auto top = tables::feed_cursor(connection);
  if (!top) return std::unexpected(top.error());
  // Both ends are inclusive: a cursor equal to the floor is still covered, and one equal to the
  // feed cursor is up to date and gives an empty batch.
  if (cursor > *top) return std::unexpected(SyncError::anchor_expired());
  const std::uint32_t batch = std::clamp<std::uint32_t>(limit, 1, kMaxBatch);
  // One row more than the batch is asked for, only to learn whether changes follow; limit 0 makes
  // a batch of 1 and asks for 2 rows.
  auto rows = tables::feed_after(connection, cursor, batch + 1);
  if (!rows) return std::unexpected(rows.error());
  Enumerated out;
  out.cursor = cursor;
  out.more = rows->size() > batch;
  const std::size_t kept = std::min<std::size_t>(rows->size(), batch);
  out.items.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const auto& row = (*rows)[i];
    out.items.push_back(ItemChange{model::ItemId{row.folder_id, row.node_id},
                                   row.kind == tables::kFeedDeleted ? ItemChange::Kind::Deleted
                                                                    : ItemChange::Kind::Updated,
                                   row.seq, row.cursor});
    // Ends at the last row kept, not at the extra one. With a batch of 2 and rows at cursors 5, 6
    // and 9, the result ends at 6 with more set, and the next call starts with 9.
    out.cursor = row.cursor;
  }
  return out;
}

Result<std::uint64_t> scan_flag_stamp(store::Connection& connection) {
  auto text = tables::get_meta(connection, kMetaScanStamp);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::uint64_t{0};
  return parse_decimal(**text).value_or(0);
}

Result<bool> stalls_scan(store::Connection& connection, const tables::FolderRow& row) {
  if (row.unlisted || row.released) return false;
  // Decoding decides, so a snapshot that is present but unreadable counts as not loaded. Mount
  // points are read only for units that get past this line.
  if (!row.snapshot.empty() && snapshot::decode(row.snapshot).has_value()) return false;
  auto mounts = tables::mount_points_of(connection, row.folder_id);
  if (!mounts) return std::unexpected(mounts.error());
  return std::any_of(mounts->begin(), mounts->end(), [](const tables::NodeRow& mount) { return !mount.trashed; });
}

Result<std::string> anchor_generation(Engine& engine) {
  return engine.with_read([](store::Connection& connection) { return generation_in(connection); });
}

Result<std::string> anchor_text(Engine& engine, std::uint64_t cursor) {
  auto generation = anchor_generation(engine);
  if (!generation) return std::unexpected(generation.error());
  return text_of(*generation, cursor);
}

Result<std::uint64_t> parse_anchor(Engine& engine, std::string_view anchor) {
  auto generation = anchor_generation(engine);
  if (!generation) return std::unexpected(generation.error());
  const auto colon = anchor.find(':');
  if (colon == std::string_view::npos) return std::unexpected(SyncError::anchor_expired());
  if (anchor.substr(0, colon) != *generation) return std::unexpected(SyncError::anchor_expired());
  const auto cursor = parse_decimal(anchor.substr(colon + 1));
  if (!cursor) return std::unexpected(SyncError::anchor_expired());
  return *cursor;
}

Result<std::string> current_anchor_text(Engine& engine) {
  // If the feed grows between the two reads, the anchor still names the earlier cursor, and the
  // newer changes come with the next enumeration.
  auto cursor = engine.with_read([](store::Connection& connection) { return tables::feed_cursor(connection); });
  if (!cursor) return std::unexpected(cursor.error());
  return anchor_text(engine, *cursor);
}

Result<ChangeBatch> enumerate_changes_text(Engine& engine, std::string_view anchor, std::uint32_t limit) {
  auto cursor = parse_anchor(engine, anchor);
  if (!cursor) {
    if (is_expired(cursor.error())) return expire_raising(engine);
    return std::unexpected(cursor.error());
  }
  // Expiry travels as a value here, because the error alone does not tell on which side of the
  // feed the cursor fell.
  struct Read {
    std::optional<Enumerated> found;  // none: expired
    bool ahead = false;               // expired with the cursor above the feed cursor
  };
  auto read = engine.with_read([&](store::Connection& connection) -> Result<Read> {
    auto found = enumerate_changes_in(connection, *cursor, limit);
    if (found) return Read{std::move(*found), false};
    if (!is_expired(found.error())) return std::unexpected(found.error());
    // Read in the same transaction as the enumeration, so both compare with the same feed cursor.
    // With floor 10 and feed cursor 20, cursor 25 is ahead and raises the flag; cursor 5 does not.
    auto top = tables::feed_cursor(connection);
    if (!top) return std::unexpected(top.error());
    return Read{std::nullopt, *cursor > *top};
  });
  if (!read) return std::unexpected(read.error());
  if (!read->found) {
    if (read->ahead) return expire_raising(engine);
    return std::unexpected(SyncError::anchor_expired());
  }
  auto text = anchor_text(engine, read->found->cursor);
  if (!text) return std::unexpected(text.error());
  return ChangeBatch{std::move(read->found->items), std::move(*text), read->found->more};
}

Result<ScanFlag> scan_may_touch_copies(Engine& engine) {
  // Flag and stamp come from one transaction; read apart, a raise in between could pair an old
  // flag with a newer stamp.
  return engine.with_read([](store::Connection& connection) -> Result<ScanFlag> {
    auto flag = tables::get_meta(connection, kMetaScanFlag);
    if (!flag) return std::unexpected(flag.error());
    auto stamp = scan_flag_stamp(connection);
    if (!stamp) return std::unexpected(stamp.error());
    return ScanFlag{flag->has_value(), *stamp};
  });
}

Result<void> raise_scan_flag(Engine& engine) {
  return engine.with_tx([](store::WriteTx& tx) -> Result<void> {
    auto stamp = scan_flag_stamp(tx);
    if (!stamp) return std::unexpected(stamp.error());
    // Raising a flag that is already up still counts, which is how scan_completed notices a raise
    // during the scan. At the maximum the stamp stays put instead of wrapping to 0.
    const std::uint64_t next = *stamp == std::numeric_limits<std::uint64_t>::max() ? *stamp : *stamp + 1;
    if (auto written = tables::set_meta(tx, kMetaScanStamp, std::to_string(next)); !written) return written;
    return tables::set_meta(tx, kMetaScanFlag, "1");
  });
}

Result<bool> scan_completed(Engine& engine, std::uint64_t stamp) {
  bool raised_again = false;
  auto cleared = engine.with_tx([&](store::WriteTx& tx) -> Result<bool> {
    auto flag = tables::get_meta(tx, kMetaScanFlag);
    if (!flag) return std::unexpected(flag.error());
    if (!*flag) return true;
    auto current = scan_flag_stamp(tx);
    if (!current) return std::unexpected(current.error());
    // A scan that read stamp 3 must not clear the raise that made it 4.
    if (*current != stamp) {
      raised_again = true;
      return false;
    }
    auto folders = tables::list_folders(tx);
    if (!folders) return std::unexpected(folders.error());
    for (const auto& row : *folders) {
      auto stalls = stalls_scan(tx, row);
      if (!stalls) return std::unexpected(stalls.error());
      if (*stalls) return false;
    }
    if (auto removed = tables::delete_meta(tx, kMetaScanFlag); !removed) return std::unexpected(removed.error());
    return true;
  });
  if (cleared && raised_again) emit(engine.events(), Level::Info, kRaisedDuringScan);
  return cleared;
}

Result<std::vector<core::Id16>> units_stalling_scan(Engine& engine) {
  return engine.with_read([](store::Connection& connection) -> Result<std::vector<core::Id16>> {
    auto flag = tables::get_meta(connection, kMetaScanFlag);
    if (!flag) return std::unexpected(flag.error());
    std::vector<core::Id16> units;
    if (!*flag) return units;
    auto folders = tables::list_folders(connection);
    if (!folders) return std::unexpected(folders.error());
    for (const auto& row : *folders) {
      // The same test scan_completed applies, so these are the units that make it answer false for
      // a current stamp.
      auto stalls = stalls_scan(connection, row);
      if (!stalls) return std::unexpected(stalls.error());
      if (*stalls) units.push_back(row.folder_id);
    }
    return units;
  });
}

}  // namespace kestrove::sync::engine
