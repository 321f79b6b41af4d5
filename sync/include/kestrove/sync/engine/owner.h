// The user's decisions on a unit blocked by key material this device does not trust yet: confirming the unit's
// sharer (owner confirmation), accepting a contact's new keys, and lifting a block by a forced reload. Each
// decision checks the unit's status, writes in one short transaction that re-checks that status (a unit that
// changed meanwhile gets SyncError::Blocked and nothing is written), then pulls the unit again; that pull stores
// the new status and, when forced, clears the tamper layer only if nothing changed while it loaded.
//
// A key is only ever trusted for the one user the block names and only when the fingerprint the user typed
// matches it; a forced reload never re-pins any other contact's changed keys, so those keep the unit blocked.
//
// Blocking calls (network and store); any thread. Locks as in engine.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/core/account.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

namespace kestrove::sync::engine {

class Engine;

inline constexpr std::string_view kNotWaitingForOwnerText = "Deze map wacht niet op een bevestiging van de deler.";
inline constexpr std::string_view kOwnerFingerprintMismatchText =
    "De opgegeven vingerafdruk komt niet overeen met die van de deler; er is niets gewijzigd.";
inline constexpr std::string_view kOwnerKeyNotListedText =
    "De server noemt geen sleutel van de deler die bij deze vingerafdruk past; er is niets gewijzigd.";
inline constexpr std::string_view kNotWaitingForNewKeyText = "Deze map wacht niet op een nieuwe controlecode.";
inline constexpr std::string_view kNewKeyMismatchText =
    "De opgegeven vingerafdruk komt niet overeen met de nieuwe sleutel; er is niets gewijzigd.";

// What trust_changed_key would accept for a unit blocked by a contact's changed keys.
struct ChangedKey {
  core::Id16 user_id;
  std::optional<std::string> email;  // from this user's stored pin
  std::string fingerprint;           // of the first key the server lists for the user
  friend bool operator==(const ChangedKey&, const ChangedKey&) = default;
};

// The keys under which the server's record of the unit lists `user`: members first, then chain keys; entries
// that do not decode, or decode to another user, are left out.
[[nodiscard]] Result<std::vector<core::AccountPublicKeys>> listed_keys(Engine& engine, const core::Id16& unit,
                                                                       const core::Id16& user);

// Confirms the sharer of a unit waiting for owner confirmation: the fingerprint must match the block's and a key
// the server lists for the sharer; then the sharer is pinned as confirmed, the unit set ok and taken back, and
// pulled. Refusals change nothing.
[[nodiscard]] Result<void> confirm_owner(Engine& engine, const core::Id16& unit, std::string_view fingerprint);

// Accepts the new keys of the contact a unit is blocked for: the fingerprint must match a key the server lists
// for that contact; the key is pinned as confirmed, the unit taken back and reloaded in full. The reload's
// status decides (another contact's changed key blocks it again).
[[nodiscard]] Result<void> trust_changed_key(Engine& engine, const core::Id16& unit, std::string_view fingerprint);

// The contact and new key a KeyChanged block waits for; none for any other status or when the server lists no
// key for the contact.
[[nodiscard]] Result<std::optional<ChangedKey>> changed_key(Engine& engine, const core::Id16& unit);

// Lifts a tamper block (or a tamper layer above a fine status) by a forced full reload. A KeyChanged block is
// lifted only with `trust_new_key` and the contact's new fingerprint, exactly as trust_changed_key does; other
// blocks are refused with their own error. Nothing to lift: success without a pull.
[[nodiscard]] Result<void> unblock(Engine& engine, const core::Id16& unit, bool trust_new_key,
                                   std::string_view fingerprint = {});

}  // namespace kestrove::sync::engine
