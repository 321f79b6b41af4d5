/*
 * Sorts a step's client error into the application's error and decides whether the unit is pulled
 * again. On a failed step in_unit asks refresh_after first, pulls if told to, and calls
 * action_failed last. A failed pull therefore ends as a debug event and never replaces the step's
 * own error.
 */
#include "actions/frame.h"

#include "kestrove/client/chain/share/share.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/log.h"
#include "kestrove/sync/sync.h"

namespace kestrove::coreapi::actions {
namespace {

constexpr std::string_view kRefusedSession = "unauthorized";

}  // namespace

CoreError action_failed(engine::SyncCore::State& state, const client::ClientError& error,
                        const std::optional<core::Id16>& unit) {
  using client::ClientError;
  // Asked before the kinds below, so a repair request is not handed on as a plain refusal.
  if (client::chain::share::needs_repair(error)) return CoreError::of(CoreError::Kind::RepairNeeded);
  if (error.kind() == ClientError::Kind::User || error.kind() == ClientError::Kind::NeedsConfirmation) {
    return CoreError::from(error);
  }
  const auto mapped = sync::SyncError::from_client(error, unit);
  if (mapped.kind() == sync::SyncError::Kind::Api && mapped.code() == kRefusedSession) {
    state.note_revoked();
    return CoreError::of(CoreError::Kind::DeviceRevoked);
  }
  // The unit-bound server codes (read only, quota, rotation) map the same with or without a unit.
  return CoreError::from(mapped);
}

bool refresh_after(const client::ClientError& error) {
  using client::ClientError;
  if (error.kind() == ClientError::Kind::NeedsConfirmation) return false;
  const auto* user = error.get_if<ClientError::User>();
  // Any other kind may have failed halfway, after the server had already changed.
  if (user == nullptr) return true;
  // A user error without a named refusal also pulls: None gives true, AlreadyMember gives false.
  return user->refusal == client::Refusal::None || user->refusal == client::Refusal::DeletedMemberFirst;
}

void refresh_after_failure(engine::SyncCore::State& state, const core::Id16& unit) {
  auto pulled = sync::engine::pull_with(state.engine(), unit, {.ignore_retry_wait = true});
  if (pulled) return;
  const sync::engine::Field fields[] = {{"kind", std::to_string(static_cast<int>(pulled.error().kind()))}};
  sync::engine::emit(state.events, sync::engine::Level::Debug, "eenheid na een mislukte actie niet opgehaald",
                     fields);
}

}  // namespace kestrove::coreapi::actions
