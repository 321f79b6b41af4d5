// Key decisions and actions with the account's keys. A unit whose owner has not yet been confirmed, or whose
// member's key changed, waits for the user: the owner is confirmed or the new key trusted by its fingerprint
// (checked against the keys the server lists), after which the unit is pulled again. Sharing, membership, link,
// device and contact-key actions run through with_unlocked (one unit: under its lease, with the unlocked keys,
// changed pins written back, the unit refreshed afterwards) or with_pins (contact keys only: no unit, no lease).
// An action that took effect on the server returns its value even when a later local step fails: that failure
// is logged and left to the next pull, so a caller never repeats an action that happened.
//
// Blocking calls (network and state database); any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrove/client/api/interfaces.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/unlock.h"
#include "kestrove/core/account.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/error.h"

namespace kestrove::sync::engine {

// --- Owner and changed keys ---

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
// Whether the sharer a unit waits for (blocked for owner confirmation) owns the unit by the server's record of
// it, and is not this account. False without asking the server for any other status.
[[nodiscard]] Result<bool> sharer_owns_unit(Engine& engine, const core::Id16& unit);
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

// --- Actions with the unlocked keys ---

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

// Fills an empty pins table with the profile's pins and adds those the keys lack; the number written (0 when the
// table already held any pin).
[[nodiscard]] Result<std::size_t> seed_pins(Engine& engine, const client::PinMap& pins);

}  // namespace kestrove::sync::engine
