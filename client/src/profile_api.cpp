#include "kestrove/client/profile_api.h"

namespace kestrove::client {

ProfileApi::ProfileApi(api::Api api, std::shared_ptr<ProfileKeyStore> store)
    : api_(std::move(api)), store_(std::move(store)) {}

ClientResult<std::optional<api::TokenPair>> ProfileApi::refresh_with_token(const core::SecretBuffer& refresh_token,
                                                                           const CancelFlag* stop) {
  // Armed until the refresh has ended in the store, so that no path out of here leaves "profiel.lock" held.
  RefreshGuard guard(*store_);
  const auto in_memory = api_.access_token();
  if (auto adopted = store_->adopt_refreshed(in_memory)) {
    guard.disarm();  // adopt_refreshed released the lock
    api_.set_access_token(adopted->access_token.text());
    return std::optional<api::TokenPair>(
        api::TokenPair{std::move(adopted->access_token), std::move(adopted->refresh_token)});
  }
  auto result = api_.refresh_with_token(refresh_token, stop);
  std::optional<ProfileKeyStore::NewPair> outcome;
  if (result && result->has_value()) {
    outcome = ProfileKeyStore::NewPair{(*result)->access_token.clone(), (*result)->refresh_token.clone()};
  }
  store_->finish_refresh(std::move(outcome), &refresh_token);
  guard.disarm();
  return result;
}

ApiResult<std::unique_ptr<api::EventResponse>> ProfileApi::open_events(const CancelFlag* stop) {
  api::ClientSettings settings = api::stream_client_settings();
  settings.test_trust_pem = api_.client().settings().test_trust_pem;
  const auto token = api_.access_token();
  return api::open_event_stream(settings, api_.server_url(), token ? &*token : nullptr, stop);
}

ClientResult<void> ProfileApi::refresh(const CancelFlag*) {
  return std::unexpected(ClientError::user(std::string(events::kTextSessionEnded)));
}

}  // namespace kestrove::client
