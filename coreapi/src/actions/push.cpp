// Push registration of this device: the four texts checked in their order before anything is sent, the token
// sent in lower case; the withdrawal checks nothing. Both are one request of the engine's session.
#include <algorithm>
#include <string>

#include "kestrove/client/api/devices.h"
#include "kestrove/sync/engine.h"

#include "actions/frame.h"
#include "actions/push_checks.h"

namespace kestrove::coreapi::engine {

using client::ClientError;

CoreResult<void> SyncCore::register_push(std::string_view token_hex, std::string_view environment,
                                         std::string_view kind, std::string_view app) {
  if (const auto refused = actions::push_refusal(token_hex, environment, kind, app)) {
    return std::unexpected(actions::action_failed(*state_, ClientError::user(std::string(*refused)), std::nullopt));
  }
  std::string token(token_hex);
  std::ranges::transform(token, token.begin(), [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
  const client::api::PushRegistration registration{std::move(token), std::string(environment), std::string(kind),
                                                   std::string(app)};
  auto& engine = state_->engine();
  auto sent = sync::engine::session_api(engine).register_push(sync::engine::identity_of(engine).writer_id, registration);
  if (!sent) return std::unexpected(actions::action_failed(*state_, ClientError::from(sent.error()), std::nullopt));
  return {};
}

CoreResult<void> SyncCore::unregister_push() {
  auto& engine = state_->engine();
  auto sent = sync::engine::session_api(engine).unregister_push(sync::engine::identity_of(engine).writer_id);
  if (!sent) return std::unexpected(actions::action_failed(*state_, ClientError::from(sent.error()), std::nullopt));
  return {};
}

}  // namespace kestrove::coreapi::engine
