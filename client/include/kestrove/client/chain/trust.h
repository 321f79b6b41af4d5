// Which account keys a load may use for a unit, and how far each is trusted: the keys the server lists, the
// keys this account pinned before (trust on first use), the owner's keys from the genesis and this account's own
// keys. Refuses keys that contradict the chain or a pin, asks the user to confirm the owner or the user who
// granted the folder key, pins the other users the chain names, and opens the unit's key ring from the grant.
//
// Pins change only in the caller's work copy; only the caller's own Confirm answer ever confirms a pin.
// Synchronous; a value for one load at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kestrove/client/api/folder_records.h"
#include "kestrove/client/chain/verify.h"
#include "kestrove/client/chain/view.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/io.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/unlock.h"
#include "kestrove/core/account.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/share.h"
#include "kestrove/core/state.h"

namespace kestrove::client::chain {

using UserSet = std::set<core::Id16>;
// The keys this device knows for a user: its own, or a usable pin.
using KnownKeys = std::function<std::vector<core::AccountPublicKeys>(const core::Id16& user)>;

// The members' keys, then the past members', as the server lists them.
[[nodiscard]] ClientResult<MemberKeys> server_keys(const api::FolderInfo& info);
// The keys of share links and app keys.
[[nodiscard]] ClientResult<MemberKeys> pseudo_keys(const api::FolderInfo& info);
// KeyChanged when the server lists other keys for me or for the owner, or when I own the unit under other keys.
[[nodiscard]] ClientResult<void> check_listed_keys(const MemberKeys& listed, const core::Id16& me,
                                                   const core::AccountPublicKeys& mine,
                                                   const core::AccountPublicKeys& owner_keys,
                                                   const std::optional<std::string>& owner_email);
// The users whose pins differ from the listed keys and may change (trust_new_key); any other difference fails.
[[nodiscard]] ClientResult<UserSet> check_pins(const Unlocked& unlocked, const MemberKeys& listed, const PinMap& pins);
std::vector<core::AccountPublicKeys> known_keys(const Unlocked& unlocked, const PinMap& pins, const UserSet& changed,
                                                const core::Id16& user);
// Listed keys, then usable pins of unchanged users, then the owner keys, then my keys; later entries win.
MemberKeys lookup_from(const MemberKeys& listed, const PinMap& pins, const UserSet& changed,
                       const core::AccountPublicKeys& owner_keys, const core::Id16& me,
                       const core::AccountPublicKeys& mine);
std::string key_mismatch_message(const core::Id16& user);
// Every known, listed and pseudo key of a member with a recorded key hash must hash to it.
[[nodiscard]] ClientResult<void> check_member_keys(const core::FolderState& state, const MemberKeys& listed,
                                                   const MemberKeys& pseudo, const KnownKeys& known);

[[nodiscard]] ClientResult<void> confirm_owner(Io& io, const core::Id16& user, const core::AccountPublicKeys& keys,
                                               const Confirm& confirm);
[[nodiscard]] ClientResult<void> confirm_sharer(Io& io, PinMap& pins, const core::Id16& sharer,
                                                const MemberKeys& member_keys, const Confirm& confirm);

// What the chain says of the users it names.
struct ChainUsers {
  // Authors, and the users the membership payloads name.
  UserSet named;
  // The account-keys hash that each user's last member addition recorded (and, seeded by the caller, the hashes
  // of the state the links continue).
  std::map<core::Id16, Hash32> recorded;
  // The users the chain shows as people: they wrote a link, were added with a role other than read-only, hold or
  // held a writer, or were handed the unit. A share link or an app key does none of these.
  UserSet persons;
};
// Takes in what a run of links says of its users.
void add_chain_users(ChainUsers& users, std::span<const Link> links);
// Every listed key of a user the chain recorded a key hash for must hash to it (the key-mismatch integrity error).
// Then pins the chain's users on first sight (reported through io) and re-pins the changed users. A user the
// server lists as a share link or app key is left unpinned only when the chain bears that out: the listed pseudo
// keys hash to the chain's record and the chain never shows the user as a person.
[[nodiscard]] ClientResult<void> pin_chain_users(Io& io, PinMap& pins, const ChainUsers& chain_users,
                                                 const core::FolderState& state, const MemberKeys& listed,
                                                 const MemberKeys& pseudo, const core::Id16& owner,
                                                 const core::Id16& me, const UserSet& changed);

// Finding the grant through which this account opens the ring: the owner grant (for the founder) and the grants
// of member additions and rotations, the highest generation winning, the first at equal generations.
class GrantSearch {
 public:
  GrantSearch(const core::Id16& folder, const core::Id16& me) : folder_(folder), me_(me) {}

  // The owner grant takes part only for the owner, with generation 1 and a chain hash equal to `first_hash`.
  void offer_owner_grant(const api::FolderInfo& info, const core::Id16& owner, const Hash32& first_hash);
  void add(std::span<const Link> links);
  const std::optional<core::ShareGrant>& best() const { return best_; }

 private:
  void offer(core::ShareGrant grant);

  core::Id16 folder_;
  core::Id16 me_;
  std::optional<core::ShareGrant> best_;
};

struct OpenedRing {
  core::FolderKeyRing ring;
  core::Id16 sharer;
  core::ShareGrant grant;
};
// Accepts the chosen grant, checks its generation and the ring blob against the state and opens the ring.
[[nodiscard]] ClientResult<OpenedRing> open_ring(const GrantSearch& search, const core::FolderState& state,
                                                 const api::FolderInfo& info, const core::Id16& me,
                                                 const core::AccountSecret& secret, const MemberKeys& member_keys);

}  // namespace kestrove::client::chain
