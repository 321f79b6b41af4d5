// The identity and key checks of a folder's chain rules: whose account keys the state trusts, and whether a
// share grant or a signed append key fits the folder, the member and the key generation.
//
// The membership rules (apply_membership) decide what a membership change may do: who may add and remove
// members, rotate the key, hand over ownership, admit and revoke writers and replace the append key.
//
// Trust: a member's account keys come from the caller (KeysOf: this account's own keys and the pinned keys of
// other members), but the state trusts them only when they hash to the member's recorded key hash, which the
// owner vouched for when the member joined (account keys hash, 32 bytes: BLAKE3 of label
// "kestrove/v1/account-keys-hash" (4 + 29) | the 123-byte AccountPublicKeys record as a byte string).
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "kestrove/core/account.h"
#include "kestrove/core/append.h"
#include "kestrove/core/crypto_error.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/share.h"

namespace kestrove::core {

using Hash32 = std::array<std::uint8_t, 32>;

// A member's role in a folder. The values are written in payloads and stored states.
enum class Role : std::uint8_t {
  Owner = 1,
  Editor = 2,
  Viewer = 3,
};

// The account keys the caller trusts for a user, or nothing. Called synchronously, at most once per change.
using KeysOf = std::function<std::optional<AccountPublicKeys>(const Id16& user)>;

struct FolderState;
struct MembershipPayload;

namespace state {

Hash32 account_keys_hash(const AccountPublicKeys& keys);

// The user's keys from `keys_of`, checked against `member_keys`. No keys, or keys of another user: NotAllowed
// "account"; no recorded hash, or keys that do not hash to it: NotAllowed "account-keys".
[[nodiscard]] CryptoResult<AccountPublicKeys> lookup_account(const std::map<Id16, Hash32>& member_keys,
                                                             const KeysOf& keys_of, const Id16& user);

// In order: "grant-folder", "recipient", "sharer", "grant-generation" (all NotAllowed), then
// ShareGrant::verify's own error.
[[nodiscard]] CryptoResult<void> check_grant(const ShareGrant& grant, const Id16& folder_id,
                                             const AccountPublicKeys& sharer_keys, std::uint32_t generation,
                                             const Id16& expected_recipient);

// In order: SignedAppendPublicKey::verify's error, then ChainBroken "append-key-folder" and
// "append-key-generation".
[[nodiscard]] CryptoResult<void> check_append_key(const SignedAppendPublicKey& append_key, const Id16& folder_id,
                                                  std::uint32_t generation, const AccountPublicKeys& owner_keys);

// Carries out a membership change (kinds 2 to 8) on `state`, a copy that state::apply made after checking the
// chain position, signature, membership, generation, payload hash, permission table and tag. Every check of the
// action runs before any effect; on a refusal the copy is to be discarded. Consumes the payload.
[[nodiscard]] CryptoResult<void> apply_membership(FolderState& state, const Id16& author, Role author_role,
                                                  MembershipPayload&& payload, const KeysOf& keys_of);

}  // namespace state
}  // namespace kestrove::core
