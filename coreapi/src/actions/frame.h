// The frame every sharing action on one unit runs its step in, and the mapping of a failed step.
//
// in_unit runs the step through the engine's with_unlocked (the unit lease, the unlocked keys in line with the
// state database, the changed pins written back, the lease given back, the unit refreshed after success) and
// keeps the step's own client error aside: a refusal then reaches the application as its own case instead of
// as the engine's generic failure. After a failed step the unit is pulled once more, except after a refusal
// (other than the one that comes after a removal was committed) and after a fingerprint the user must compare:
// those changed nothing on the server. A failure of the frame itself (the lease in other hands, the state
// database) maps as the engine's asynchronous work does.
//
// The contact-key actions run in the pin frame instead (in_pins): no unit, no lease, no refresh; the pins they
// changed are written back.
//
// Blocking calls (network and state database) on the calling thread; one step runs at a time per core, as the
// engine's key mutex orders them.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include "kestrove/client/api/interfaces.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/unlock.h"
#include "kestrove/core/id16.h"
#include "kestrove/coreapi/engine/sync_core.h"
#include "kestrove/sync/keys.h"

#include "engine/core_state.h"

namespace kestrove::coreapi::actions {

using engine::CoreResult;

template <class T>
using Step = std::function<client::ClientResult<T>(client::api::FolderApi&, client::Unlocked&)>;

// The one mapping of a failed step's client error (`unit` absent for the contact-key actions): a repair the
// server asks for, a refusal by its kind, a fingerprint to compare, and every other case as the engine maps it,
// a refused session noted as this device's revocation.
CoreError action_failed(engine::SyncCore::State& state, const client::ClientError& error,
                        const std::optional<core::Id16>& unit);

// Whether a failed step calls for the unit to be pulled again.
bool refresh_after(const client::ClientError& error);

// Pulls the unit after a failed step; a failure is only reported as an event.
void refresh_after_failure(engine::SyncCore::State& state, const core::Id16& unit);

template <class T>
CoreResult<T> in_unit(engine::SyncCore::State& state, const core::Id16& unit, const Step<T>& step) {
  // The step's own failure; written by the step's wrapper, read after the engine's frame returned.
  std::optional<client::ClientError> slot;
  auto ran = sync::engine::with_unlocked(
      state.engine(), unit,
      [&](client::api::FolderApi& api, client::Unlocked& keys) -> client::ClientResult<T> {
        auto got = step(api, keys);
        if (!got) slot = got.error();
        return got;
      });
  if (ran) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*ran);
    }
  }
  if (!slot) return std::unexpected(state.failed(ran.error()));
  if (refresh_after(*slot)) refresh_after_failure(state, unit);
  return std::unexpected(action_failed(state, *slot, unit));
}

// Runs `step` with the stored pins and writes back those it changed; a failure of that frame maps as the
// engine's work does, the step's own failure by action_failed without a unit.
template <class T>
CoreResult<T> in_pins(engine::SyncCore::State& state, const Step<T>& step) {
  auto ran = sync::engine::with_pins(state.engine(),
                                     [&](client::api::FolderApi& api, client::Unlocked& keys) { return step(api, keys); });
  if (!ran) return std::unexpected(state.failed(ran.error()));
  if (!*ran) return std::unexpected(action_failed(state, ran->error(), std::nullopt));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**ran);
  }
}

}  // namespace kestrove::coreapi::actions
