// Link hashes and pins.
// link_hashes holds the hash of every link 1 to known_seq of each unit's chain. A stored hash is never
// overwritten (only a full reload deletes a unit's set first); a different hash for a known link is tampering.
// pins holds the pinned account keys of other users, one row per user, read and written through kPinColumns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "store/pin_row.h"
#include "store/store.h"
#include "store/model/codecs.h"

namespace kestrove::sync::store::tables {

inline constexpr const char* kPinColumns = "user_id, account_public_keys, fingerprint, email, first_seen_ms, confirmed";

struct LinkHashes {
  std::map<std::uint64_t, Hash32> hashes;
  // True only when every stored row was usable (seq in 1..known_seq, a 32-byte hash) and there are known_seq.
  bool complete = true;
};

[[nodiscard]] Result<LinkHashes> link_hashes(Connection& connection, const core::Id16& unit, std::uint64_t known_seq);
// Stores the hashes in ascending order; a hash that contradicts a stored one is SyncError::Tamper. Entries
// before a failing one are written; the caller's transaction rolls them back.
[[nodiscard]] Result<void> put_link_hashes(WriteTx& tx, const core::Id16& unit,
                                           const std::map<std::uint64_t, Hash32>& hashes);
[[nodiscard]] Result<void> delete_link_hashes(WriteTx& tx, const core::Id16& unit);

[[nodiscard]] DbResult<PinRow> pin_from(const Statement& row);
[[nodiscard]] Result<std::optional<PinRow>> get_pin(Connection& connection, const core::Id16& user_id);
// All pins in ascending byte order of the user id; one bad row fails the whole list.
[[nodiscard]] Result<std::vector<PinRow>> list_pins(Connection& connection);
// Writes every column, first_seen_ms included: a caller that keeps the first-seen time passes the stored one.
[[nodiscard]] Result<void> put_pin(WriteTx& tx, const PinRow& row);

}  // namespace kestrove::sync::store::tables
