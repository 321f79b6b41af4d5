// Change-feed anchors and the full-scan flag: how the File Provider learns what changed since it last looked.
//
// Anchors. The engine appends a row to the change feed (store/tables/feed.h) whenever it changes what an item
// shows. An anchor names a place in that feed: the database's anchor generation (meta "anchor_generation",
// written once when the database was made), ":", and the feed cursor in decimal. An anchor fits only the
// database it came from, and only while the feed still covers it: a cursor below the highest feed floor (a
// unit reloaded in full since) or above the feed cursor, another generation, or text that does not parse is
// answered with AnchorExpired, upon which the caller enumerates everything again. When the rejection means the
// caller's view came from another state of the database (malformed, another generation, ahead of the feed),
// the full-scan flag is raised first; a cursor below the floor does not raise it.
//
// Full-scan flag. Meta "scan_may_touch_copies" present: raised. Meta "scan_flag_stamp": how often it was
// raised (never deleted, saturating). A full scan clears the flag only when it reports the stamp it read
// before it started, that stamp is still current, and no unit stalls the scan (shown by a live mount point,
// content never loaded, and neither unlisted nor released). States:
//   not raised ──raise_scan_flag──▶ raised (stamp n) ──raise_scan_flag──▶ raised (stamp n + 1)
//   raised (stamp n) ──scan_completed(n), no unit stalling──▶ not raised
//
// Synchronous, on the caller's thread; every read is a deferred read transaction of its own, raise and
// completion one write transaction each. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"
#include "kestrove/sync/sync.h"

#include "store/connection.h"
#include "store/tables/folders.h"

namespace kestrove::sync::engine {

class Engine;

inline constexpr std::string_view kMetaScanFlag = "scan_may_touch_copies";
inline constexpr std::string_view kMetaScanStamp = "scan_flag_stamp";
// The storage detail when the database has no anchor generation.
inline constexpr std::string_view kNoGenerationDetail = "geen ankergeneratie";
// One enumeration returns at most this many changes.
inline constexpr std::uint32_t kMaxBatch = 500;

// The answer to one enumeration.
struct ChangeBatch {
  std::vector<ItemChange> items;  // ascending cursor
  std::string anchor;             // of the last change, or of the given cursor when there is none
  bool more = false;              // changes follow after the last one returned
};

// What an enumeration inside a transaction found.
struct Enumerated {
  std::vector<ItemChange> items;
  std::uint64_t cursor = 0;
  bool more = false;
};

// The full-scan flag as the core reads it.
struct ScanFlag {
  bool may_touch_copies = false;
  std::uint64_t stamp = 0;

  bool operator==(const ScanFlag&) const = default;
};

// An unsigned 64-bit decimal: an optional "+", then one or more digits, no overflow; leading zeros allowed.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// --- Inside the caller's transaction ---

// The changes after `cursor`, at most `limit` (0 counts as 1, above kMaxBatch as kMaxBatch). AnchorExpired when
// the cursor lies below the highest feed floor or above the feed cursor.
[[nodiscard]] Result<Enumerated> enumerate_changes_in(store::Connection& connection, std::uint64_t cursor,
                                                      std::uint32_t limit);
// The stamp; absent or not a number reads as 0.
[[nodiscard]] Result<std::uint64_t> scan_flag_stamp(store::Connection& connection);
// Whether the unit keeps a full scan from being complete.
[[nodiscard]] Result<bool> stalls_scan(store::Connection& connection, const store::tables::FolderRow& row);

// --- Engine operations ---

// Meta "anchor_generation"; the Storage error of kNoGenerationDetail when it is absent.
[[nodiscard]] Result<std::string> anchor_generation(Engine& engine);
[[nodiscard]] Result<std::string> anchor_text(Engine& engine, std::uint64_t cursor);
// The cursor an anchor names; AnchorExpired for another generation or text that does not parse.
[[nodiscard]] Result<std::uint64_t> parse_anchor(Engine& engine, std::string_view anchor);
[[nodiscard]] Result<std::string> current_anchor_text(Engine& engine);
// One batch of changes after the anchor; see the file comment for AnchorExpired and the flag.
[[nodiscard]] Result<ChangeBatch> enumerate_changes_text(Engine& engine, std::string_view anchor, std::uint32_t limit);

[[nodiscard]] Result<ScanFlag> scan_may_touch_copies(Engine& engine);
[[nodiscard]] Result<void> raise_scan_flag(Engine& engine);
// True when the flag is not raised afterwards.
[[nodiscard]] Result<bool> scan_completed(Engine& engine, std::uint64_t stamp);
// The units that stall a full scan, by unit id; empty while the flag is not raised.
[[nodiscard]] Result<std::vector<core::Id16>> units_stalling_scan(Engine& engine);

}  // namespace kestrove::sync::engine
