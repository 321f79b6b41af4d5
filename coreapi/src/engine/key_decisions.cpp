// SyncCore's key decisions: read the unit id text, call the engine's decision, convert; a failure maps with
// `failed`. The checks, the pins written and the reloads are the engine's (kestrove/sync/keys.h).
#include <utility>

#include "kestrove/sync/keys.h"

#include "engine/core_state.h"
#include "ids/ids.h"

namespace kestrove::coreapi::engine {
namespace {

namespace eng = sync::engine;

}  // namespace

CoreResult<bool> SyncCore::sharer_owns_unit(std::string_view folder_id) {
  auto unit = ids::parse_unit_id(folder_id);
  if (!unit) return std::unexpected(unit.error());
  auto owns = eng::sharer_owns_unit(state_->engine(), *unit);
  if (!owns) return std::unexpected(state_->failed(owns.error()));
  return *owns;
}

CoreResult<std::optional<CoreChangedKey>> SyncCore::changed_key(std::string_view folder_id) {
  auto unit = ids::parse_unit_id(folder_id);
  if (!unit) return std::unexpected(unit.error());
  auto changed = eng::changed_key(state_->engine(), *unit);
  if (!changed) return std::unexpected(state_->failed(changed.error()));
  if (!changed->has_value()) return std::optional<CoreChangedKey>{};
  auto& key = **changed;
  return CoreChangedKey{ids::unit_id_text(key.user_id), std::move(key.email), std::move(key.fingerprint)};
}

CoreResult<void> SyncCore::confirm_owner(std::string_view folder_id, std::string_view fingerprint) {
  auto unit = ids::parse_unit_id(folder_id);
  if (!unit) return std::unexpected(unit.error());
  auto confirmed = eng::confirm_owner(state_->engine(), *unit, fingerprint);
  if (!confirmed) return std::unexpected(state_->failed(confirmed.error()));
  return {};
}

CoreResult<void> SyncCore::trust_changed_key(std::string_view folder_id, std::string_view fingerprint) {
  auto unit = ids::parse_unit_id(folder_id);
  if (!unit) return std::unexpected(unit.error());
  auto trusted = eng::trust_changed_key(state_->engine(), *unit, fingerprint);
  if (!trusted) return std::unexpected(state_->failed(trusted.error()));
  return {};
}

CoreResult<void> SyncCore::unblock(std::string_view folder_id, bool /*trust_new_key*/) {
  auto unit = ids::parse_unit_id(folder_id);
  if (!unit) return std::unexpected(unit.error());
  // A changed key is accepted with its fingerprint alone (trust_changed_key): without one, the engine refuses
  // such a block with key_changed, as for a caller that does not trust the new key.
  auto lifted = eng::unblock(state_->engine(), *unit, false);
  if (!lifted) return std::unexpected(state_->failed(lifted.error()));
  return {};
}

}  // namespace kestrove::coreapi::engine
