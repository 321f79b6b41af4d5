// The re-authentication of this session: the start keeps the server's challenge token in the core's one slot
// (wiping memory, its own mutex, held only to put the token in or take it out); a finish asks for the device
// list first, so a refused session is this device's revocation, then takes the token out and sends the proof
// with it: one attempt per start.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestrove/client/api/auth.h"
#include "kestrove/client/io.h"
#include "kestrove/sync/engine.h"

#include "actions/frame.h"

namespace kestrove::coreapi::engine {

using client::ClientError;

namespace {

// The finish's refusal of the proof.
constexpr std::string_view kRefusedProof = "unauthorized";

CoreResult<void> finish(SyncCore::State& state, const client::api::SecondFactorProof& proof) {
  auto& api = sync::engine::session_api(state.engine());
  // Its list is not used: the request proves the session before the token is spent.
  if (auto listed = api.own_devices(); !listed) {
    return std::unexpected(actions::action_failed(state, ClientError::from(listed.error()), std::nullopt));
  }
  std::optional<PendingReauth> taken;
  {
    std::scoped_lock lock(state.reauth_mutex);
    taken.swap(state.pending_reauth);
  }
  if (!taken) return std::unexpected(CoreError::of(CoreError::Kind::WrongCode));
  auto finished = api.reauth_finish(taken->token.text(), proof);
  // The token goes with `taken`, whatever the answer.
  if (finished) return {};
  const auto* server = finished.error().server();
  if (server != nullptr && server->code == kRefusedProof) return std::unexpected(CoreError::of(CoreError::Kind::WrongCode));
  return std::unexpected(actions::action_failed(state, ClientError::from(finished.error()), std::nullopt));
}

}  // namespace

CoreResult<actions::ReauthChallenge> SyncCore::reauth_start() {
  auto started = sync::engine::session_api(state_->engine()).reauth_start();
  if (!started) return std::unexpected(actions::action_failed(*state_, ClientError::from(started.error()), std::nullopt));
  {
    std::scoped_lock lock(state_->reauth_mutex);
    // An earlier token is wiped as it is replaced.
    state_->pending_reauth = PendingReauth{std::move(started->challenge_token)};
  }
  actions::ReauthChallenge challenge;
  for (const auto& name : started->factors) {
    if (name == "totp") challenge.factors.push_back(account::Factor::Totp);
    if (name == "webauthn") challenge.factors.push_back(account::Factor::WebAuthn);
  }
  if (started->webauthn_options) challenge.webauthn_request_json = started->webauthn_options->dump();
  return challenge;
}

CoreResult<void> SyncCore::reauth_finish_totp(core::SecretBuffer code) {
  // The proof copies the trimmed code into wiping memory of its own; `code` is wiped when it goes.
  const client::api::SecondFactorProof proof{client::api::SecondFactorProof::Totp{client::io::trim(code.text())}};
  return finish(*state_, proof);
}

CoreResult<void> SyncCore::reauth_finish_webauthn(core::SecretBuffer assertion_json) {
  auto parsed = nlohmann::json::parse(assertion_json.text(), nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(CoreError::internal("protocol"));
  const client::api::SecondFactorProof proof{client::api::SecondFactorProof::Webauthn{std::move(parsed)}};
  return finish(*state_, proof);
}

}  // namespace kestrove::coreapi::engine
