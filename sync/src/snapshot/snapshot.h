// The unit snapshot: a compact JSON record in folders.snapshot of a unit's verified FolderState at the head this
// device knows, with five facts of its tree view (root node, ever-shared flag, owners, authors, purged
// versions). Engine queries answer from it without loading the chain, and an incremental pull starts from it.
//
// Layout (keys always present, in this order when written; optional values are null, bytes are base64url
// without padding):
//   {"v":1,"state":{"folder_id","anchor_seq","anchor_hash","owner","members":[[id,role]…],
//    "member_keys":[[id,h32]…],"writers":[{"user","writer","ed25519","scope","folder_id"}…],
//    "revoked_writers":[[id,id]…],"generation","append_key","ring_hash"},
//    "root_node","ever_shared","owners":[id…],"authors":[id…],"purged":[[id,seq]…]}
// Reading is strict: every object carries exactly its keys, once each (in any order); numbers are
// non-negative integers within their field's width; ids are 16 bytes, hashes and keys 32; roles 1 to 3; scopes
// 1 to 4; "v" is 1. Every fault is the one Storage error kUnreadableSnapshot. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/client/profile.h"
#include "kestrove/core/account.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/state.h"
#include "kestrove/sync/error.h"

namespace kestrove::sync::snapshot {

inline constexpr std::string_view kUnreadableSnapshot = "De momentopname van een map is onleesbaar.";
inline constexpr std::uint32_t kVersion = 1;

struct Snapshot {
  core::FolderState state;
  std::optional<core::Id16> root_node;
  bool ever_shared = false;
  std::vector<core::Id16> owners;  // in stored order
  std::set<core::Id16> authors;
  std::set<std::pair<core::Id16, std::uint64_t>> purged;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The record's bytes; empty only if writing the JSON failed, which reads back as unreadable.
std::vector<std::uint8_t> encode(const core::FolderState& state, const std::optional<core::Id16>& root_node,
                                 bool ever_shared, std::span<const core::Id16> owners,
                                 const std::set<core::Id16>& authors,
                                 const std::set<std::pair<core::Id16, std::uint64_t>>& purged);
std::vector<std::uint8_t> encode(const Snapshot& snapshot);
[[nodiscard]] Result<Snapshot> decode(std::span<const std::uint8_t> bytes);

// Opens the unit's key ring with this account's grant: the grant must decode, be for `user_id` and `unit`,
// come from this account or from a sharer whose keys are pinned, open, and carry `generation`; the ring must
// open with the granted key. Nothing otherwise.
std::optional<core::FolderKeyRing> open_ring(const core::Id16& unit, std::uint32_t generation,
                                             std::span<const std::uint8_t> grant, std::span<const std::uint8_t> ring,
                                             const core::AccountSecret& account, const core::Id16& user_id,
                                             const client::PinMap& pins);

}  // namespace kestrove::sync::snapshot
