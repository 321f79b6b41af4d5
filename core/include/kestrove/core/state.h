// A folder's verified state: what its signed change chain says at its last change. Who owns the folder, its
// members and their roles, the writer keys that may sign changes, the writers ever revoked, the key
// generation, the append key and the hash of the key ring.
//
// States and transitions (every function here is pure: no I/O, no clock, no randomness):
//   (nothing) --genesis(first change, payload)--> state at seq 1
//   state at seq n --apply(change n+1, payload?, keys_of)--> state at seq n+1   (a new value; the given state
//                                                                                is never changed)
//   state --replay(run of changes)--> the state after the last one, or the first refusal
// A refusal is CryptoError::ChainBroken (continuity, hashes, generations) or CryptoError::NotAllowed
// (permission and identity), each with a fixed code that callers match on; nested verification errors pass
// through unchanged.
//
// Invariants that genesis establishes and every accepted change keeps:
//   - exactly one member has Role::Owner, and it is `owner`;
//   - `members` and `member_keys` have the same keys; the user of every `writers` key is a member;
//   - `revoked_writers` only grows, and no revoked pair is ever in `writers` again;
//   - `generation` starts at 1 and grows by exactly one per rotation; `append_key` is present from genesis on;
//   - `anchor_seq` grows by exactly one per applied change, and `anchor_hash` is that change's hash.
//
// The field names of FolderState and WriterEntry are a storage contract: the sync store keeps a state as JSON
// whose keys are these names, so they must not change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "kestrove/core/chain.h"
#include "kestrove/core/crypto/signing.h"
#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/genesis.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/membership.h"

namespace kestrove::core {

// (user, writer); ordered by user first, then writer.
using WriterId = std::pair<Id16, Id16>;

// What the state keeps of an admitted writer's certificate.
struct WriterEntry {
  // The folder an app-key certificate is bound to; absent for a device.
  std::optional<Id16> folder_id;
  // The certificate's scope code, 1 to 4.
  std::uint8_t scope = 0;
  // Verifies the changes the writer signs.
  crypto::Ed25519PublicKey ed25519{};

  friend bool operator==(const WriterEntry&, const WriterEntry&) = default;
};

struct FolderState {
  Id16 folder_id;
  std::uint64_t anchor_seq = 0;
  Hash32 anchor_hash{};
  Id16 owner;
  std::map<Id16, Role> members;
  std::map<Id16, Hash32> member_keys;
  std::map<WriterId, WriterEntry> writers;
  std::set<WriterId> revoked_writers;
  std::uint32_t generation = 0;
  std::optional<Hash32> append_key;
  Hash32 ring_hash{};

  friend bool operator==(const FolderState&, const FolderState&) = default;
};

// Whether an applied change's payload was checked against its hash. A content or append change may be
// applied without its payload; the caller must then treat that change's content as unreadable, not empty.
enum class PayloadCheck : std::uint8_t {
  Checked = 1,
  Absent = 2,
};

struct Applied {
  FolderState state;
  PayloadCheck payload = PayloadCheck::Checked;
};

// One change of a run, with its payload when the caller has it.
struct ChainLink {
  SignedChange change;
  std::optional<Bytes> payload;
};

namespace state {

// BLAKE3 of payload bytes: what a change's payload hash must be.
Hash32 payload_hash(ByteView payload);
[[nodiscard]] CryptoResult<void> check_payload_hash(const Change& change, ByteView payload);
// The ring blob the server returned must hash to the state's ring hash; else ChainBroken "ring".
[[nodiscard]] CryptoResult<void> verify_ring_blob(const FolderState& state, ByteView ring_blob);
// How many of the user's writers have scope 1.
std::size_t full_writer_count(const FolderState& state, const Id16& user);

// The state of a chain's first change.
[[nodiscard]] CryptoResult<FolderState> genesis(const SignedChange& change, ByteView payload);
// The state after one more change. `state` is never changed, whatever the outcome.
[[nodiscard]] CryptoResult<Applied> apply(const FolderState& state, const SignedChange& change,
                                          std::optional<ByteView> payload, const KeysOf& keys_of);
// Applies `links` in order; the first refusal is returned and everything else discarded. An empty run returns
// the given state.
[[nodiscard]] CryptoResult<FolderState> replay(FolderState state, std::span<const ChainLink> links,
                                               const KeysOf& keys_of);

}  // namespace state
}  // namespace kestrove::core
