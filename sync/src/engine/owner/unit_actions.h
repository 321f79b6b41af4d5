// Sharing, membership, link, device and contact-key actions on the server, run with the account's unlocked keys.
//
// with_unlocked runs an action on one unit: it takes the unit's lease (another process's live lease refuses the
// action as Busy before anything happens), brings the keys' pins, the unit's known head and the root folder in
// line with the store, runs the action under the key mutex, writes back the pins the action changed, releases
// the lease and refreshes the unit. While the action runs, the lease is taken again around its server calls
// once kLeaseRenewEveryMs have passed, so a long action keeps the unit. with_pins does the same for actions that
// only touch pinned contact keys: no unit, no lease, no refresh.
//
// Pin write-back never overwrites another process's decision: a changed pin is written only when the stored row
// still carries the account keys it carried when the action began (or there was none then and none now); pins
// are never deleted. Written over a row with the same keys, a confirmation either side made stays, and so does
// a stored address the action's row lacks. An action that took effect on the server returns its value even when a later local step
// (the write-back, the lease release, the refresh) fails: that failure is logged and left to the next pull, so a
// caller never repeats an action that happened.
//
// Blocking calls (network and store); any thread. Locks as in engine.h: the lease, then the key mutex, then the
// connection for one transaction at a time; no transaction is held across the action.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrove/client/api/interfaces.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/unlock.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/keys.h"
#include "kestrove/sync/log.h"

#include "store/pin_row.h"
#include "store/store.h"

namespace kestrove::sync::engine {

class Engine;

// The pins the action changed: every pin of the keys whose row is new or differs from the row read before in
// any column, in user id order. A pin the keys no longer hold yields nothing.
std::vector<store::PinRow> changed_pins(const client::Unlocked& keys,
                                        const std::map<core::Id16, store::PinRow>& before);

// Writes each changed row unless another process set that user's pin meanwhile (a row appeared, disappeared or
// got other account keys since `before` was read): such a user is skipped with a warning. Read and write errors
// end the call.
[[nodiscard]] Result<void> write_back_pins(store::WriteTx& tx, const std::vector<store::PinRow>& changed,
                                           const std::map<core::Id16, store::PinRow>& before,
                                           const EventSink& events);

}  // namespace kestrove::sync::engine
