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
#include "kestrove/sync/keys.h"

namespace kestrove::sync::engine {

class Engine;

inline constexpr std::string_view kNotWaitingForOwner = "Deze map wacht niet op een bevestiging van de deler.";
inline constexpr std::string_view kOwnerFingerprintMismatch =
    "De opgegeven vingerafdruk komt niet overeen met die van de deler; er is niets gewijzigd.";
inline constexpr std::string_view kOwnerKeyNotListed =
    "De server noemt geen sleutel van de deler die bij deze vingerafdruk past; er is niets gewijzigd.";
inline constexpr std::string_view kNotWaitingForNewKey = "Deze map wacht niet op een nieuwe controlecode.";
inline constexpr std::string_view kNewKeyMismatch =
    "De opgegeven vingerafdruk komt niet overeen met de nieuwe sleutel; er is niets gewijzigd.";

}  // namespace kestrove::sync::engine
