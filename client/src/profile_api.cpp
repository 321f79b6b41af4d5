#include "kestrove/client/profile_api.h"

#include "kestrove/client/profile_lock.h"

namespace kestrove::client {

ClientResult<bool> refresh_and_save(api::Api& api, ProfileStore* store, Secrets& secrets) {
  if (store == nullptr) return std::unexpected(ClientError::user(std::string(kNoProfile)));
  // Held across the request: a refresh elsewhere waits, then merges the pair this one saved.
  auto lock = ProfileLock::acquire(store->home());
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto merged = store->merge_from_disk(secrets); !merged) return std::unexpected(std::move(merged.error()));
  if (secrets.refresh_token.empty()) return false;

  const auto sent = secrets.refresh_token.clone();
  return api.refresh_into(sent, [&](const api::TokenPair& pair, const core::SecretBuffer& spent) -> ClientResult<void> {
    secrets.refresh_token = pair.refresh_token.clone();
    secrets.access_token = pair.access_token.clone();
    if (auto saved = store->save_locked(secrets); !saved) {
      // The server has already retired `spent`: losing the new pair now would sign the device out.
      store->remember_unsaved(spent, pair.refresh_token, pair.access_token);
      return std::unexpected(std::move(saved.error()));
    }
    return {};
  });
}

ProfileApi::ProfileApi(api::Api api, std::shared_ptr<ProfileKeyStore> store)
    : api_(std::move(api)), store_(std::move(store)) {}

ClientResult<std::optional<api::TokenPair>> ProfileApi::refresh_with_token(const core::SecretBuffer& refresh_token,
                                                                           const core::CancelFlag* stop) {
  // Armed until the refresh has ended in the store, so that no path out of here leaves "profiel.lock" held.
  RefreshGuard guard(*store_);
  const auto in_memory = api_.access_token();
  if (auto adopted = store_->adopt_refreshed(in_memory)) {
    guard.disarm();  // adopt_refreshed released the lock
    api_.set_access_token(adopted->access_token.text());
    return std::optional<api::TokenPair>(
        api::TokenPair{std::move(adopted->access_token), std::move(adopted->refresh_token)});
  }
  // The new pair is written before the Api takes the access token; without one the refresh ends all the same.
  std::optional<api::TokenPair> taken;
  auto refreshed = api_.refresh_into(
      refresh_token,
      [&](const api::TokenPair& pair, const core::SecretBuffer& sent) -> ClientResult<void> {
        store_->finish_refresh(ProfileKeyStore::NewPair{pair.access_token.clone(), pair.refresh_token.clone()}, &sent);
        taken = api::TokenPair{pair.access_token.clone(), pair.refresh_token.clone()};
        return {};
      },
      stop);
  if (!taken) store_->finish_refresh(std::nullopt, &refresh_token);
  guard.disarm();
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  return taken;
}

ApiResult<std::unique_ptr<api::EventResponse>> ProfileApi::open_events(const core::CancelFlag* stop) {
  api::ClientSettings settings = api::stream_client_settings();
  settings.test_trust_pem = api_.client().settings().test_trust_pem;
  const auto token = api_.access_token();
  return api::open_event_stream(settings, api_.server_url(), token ? &*token : nullptr, stop);
}

ClientResult<void> ProfileApi::refresh(const core::CancelFlag*) {
  return std::unexpected(ClientError::user(std::string(events::kSessionEnded)));
}

}  // namespace kestrove::client
