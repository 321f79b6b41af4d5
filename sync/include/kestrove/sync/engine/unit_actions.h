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
// are never deleted. An action that took effect on the server returns its value even when a later local step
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
#include "kestrove/sync/engine/log.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/store/pin_row.h"
#include "kestrove/sync/store/store.h"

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

// Fills an empty pins table with the profile's pins and adds those the keys lack; the number written (0 when the
// table already held any pin).
[[nodiscard]] Result<std::size_t> seed_pins(Engine& engine, const client::PinMap& pins);

// An action: its server calls go through the given api; it may change the keys (pins above all).
using UnitAction = std::function<client::ClientResult<void>(client::api::FolderApi&, client::Unlocked&)>;
using PinsAction = std::function<void(client::api::FolderApi&, client::Unlocked&)>;

namespace detail {
[[nodiscard]] Result<void> run_unlocked(Engine& engine, const core::Id16& unit, const UnitAction& action);
[[nodiscard]] Result<void> run_with_pins(Engine& engine, const PinsAction& action);
}  // namespace detail

// Runs `action(api, keys) -> client::ClientResult<T>` on `unit` as the file comment says: its value, Busy when
// another process holds the unit, the action's own error (with the unit), or a store error from before it ran.
template <class Action>
auto with_unlocked(Engine& engine, const core::Id16& unit, Action&& action)
    -> Result<typename std::invoke_result_t<Action&, client::api::FolderApi&, client::Unlocked&>::value_type> {
  using Value = typename std::invoke_result_t<Action&, client::api::FolderApi&, client::Unlocked&>::value_type;
  if constexpr (std::is_void_v<Value>) {
    return detail::run_unlocked(engine, unit, std::forward<Action>(action));
  } else {
    std::optional<Value> value;
    auto ran = detail::run_unlocked(engine, unit,
                                    [&](client::api::FolderApi& api, client::Unlocked& keys) -> client::ClientResult<void> {
                                      auto got = action(api, keys);
                                      if (!got) return std::unexpected(std::move(got.error()));
                                      value.emplace(std::move(*got));
                                      return {};
                                    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    return std::move(*value);
  }
}

// Runs `action(api, keys) -> T` with the pins as stored and writes back those it changed; T passes through
// unchanged (the caller maps the action's own errors). Fails only when the pins could not be read before it.
template <class Action>
auto with_pins(Engine& engine, Action&& action)
    -> Result<std::invoke_result_t<Action&, client::api::FolderApi&, client::Unlocked&>> {
  using Output = std::invoke_result_t<Action&, client::api::FolderApi&, client::Unlocked&>;
  std::optional<Output> output;
  auto ran = detail::run_with_pins(
      engine, [&](client::api::FolderApi& api, client::Unlocked& keys) { output.emplace(action(api, keys)); });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return std::move(*output);
}

}  // namespace kestrove::sync::engine
