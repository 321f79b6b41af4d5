// The change feed as the File Provider reads it, and the full-scan flag. An anchor is the database's anchor
// generation, ":", and a feed cursor; it fits only the database it came from and only while the feed still
// covers it: otherwise AnchorExpired, upon which the caller enumerates everything again (for an anchor from
// another state of the database, after raising the full-scan flag). The flag tells a full scan that it may meet
// conflict copies; a scan clears it by handing back the stamp it read before it started, when no unit stalls it.
//
// Synchronous, on the caller's thread: each read one read transaction, raising and clearing the flag one write
// transaction. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"

namespace kestrove::sync::engine {

// One entry of the feed.
struct FeedChange {
  model::ItemId id;
  bool deleted = false;
  std::uint64_t version = 0;  // the node version the change reports
  std::uint64_t cursor = 0;
  friend bool operator==(const FeedChange&, const FeedChange&) = default;
};

struct FeedBatch {
  std::vector<FeedChange> items;  // ascending cursor
  std::string anchor;             // to continue from
  bool more = false;              // changes follow after the last one returned
  friend bool operator==(const FeedBatch&, const FeedBatch&) = default;
};

struct FullScanFlag {
  bool may_touch_copies = false;
  std::uint64_t stamp = 0;
  friend bool operator==(const FullScanFlag&, const FullScanFlag&) = default;
};

// The anchor of the current feed cursor.
[[nodiscard]] Result<std::string> current_anchor_text(Engine& engine);
// Up to `limit` changes after the anchor (0 counts as 1; at most 500).
[[nodiscard]] Result<FeedBatch> enumerate_feed(Engine& engine, std::string_view anchor, std::uint32_t limit);
[[nodiscard]] Result<FullScanFlag> full_scan_flag(Engine& engine);
// True when the flag is not raised afterwards.
[[nodiscard]] Result<bool> scan_completed(Engine& engine, std::uint64_t stamp);
// The units that keep a full scan from completing, by unit id; empty while the flag is not raised.
[[nodiscard]] Result<std::vector<core::Id16>> units_stalling_scan(Engine& engine);

}  // namespace kestrove::sync::engine
