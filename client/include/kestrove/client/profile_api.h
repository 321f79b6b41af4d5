// ProfileApi: the server client of one signed-in device, the HTTPS client bound to the device's profile key
// store, as a ClientApi. It adds to the bare client: a token refresh coordinated with the profile file (a refresh
// the other program already did is adopted instead of spending the refresh token again; a new pair is written
// to the profile under the profile lock), and opening the server's event stream. The folder operations pass
// through unchanged: one request each, no token handling, no retry; create_app_key is never sent.
//
// The Api never writes the profile itself: it hands each new pair to the key store (or, for the account flows'
// refresh_and_save, to their profile store). The session
// layer wraps a ProfileApi. Shared between threads as freely as the Api (std::shared_ptr); not movable, since
// the folder operations borrow its Api.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/direct_api.h"
#include "kestrove/client/api/forwarding_api.h"
#include "kestrove/client/api/interfaces.h"
#include "kestrove/client/events.h"
#include "kestrove/client/key_store.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/profile_store.h"

namespace kestrove::client {

inline constexpr std::string_view kNoProfile = "Geen profiel om de sessie mee te verversen.";

// The account flows' refresh, through the profile `store` they hold beside `api` (none: the user error
// kNoProfile, nothing sent): under the profile lock from start
// to end, merges the profile on disk into `secrets`, refreshes with the refresh token found there, saves the new
// pair, then gives `api` the new access token. True when refreshed and saved; false when there was no refresh
// token or the server refused it. When the save fails the new pair is kept (in `secrets`, the Api and the store)
// and the save error returned: the old refresh token no longer works, so the pair must survive to the next save.
[[nodiscard]] ClientResult<bool> refresh_and_save(api::Api& api, ProfileStore* store, Secrets& secrets);

class ProfileApi final : public api::ForwardingApi<ProfileApi, api::ClientApi> {
 public:
  ProfileApi(api::Api api, std::shared_ptr<ProfileKeyStore> store);
  ProfileApi(const ProfileApi&) = delete;
  ProfileApi& operator=(const ProfileApi&) = delete;

  // FolderApi: every other operation is passed to the Api (ForwardingApi). create_app_key is never sent: an
  // app key is made through a connection of the user's own, not by the sync engine.
  [[nodiscard]] ApiResult<core::SecretBuffer> create_app_key(const core::Id16&, const api::NewAppKey&) override {
    return std::unexpected(ApiFailure::unsupported());
  }
  std::optional<std::string> server_url() const override { return api_.server_url(); }

  // TokenApi.
  std::optional<core::SecretBuffer> access_token() const override { return api_.access_token(); }
  void set_access_token(std::string_view token) override { api_.set_access_token(token); }
  // Adopts a pair another process stored since the caller began the refresh (by reading "refresh-token");
  // otherwise asks the server and ends the store's refresh with the outcome: the pair written and the profile
  // lock released on every path.
  [[nodiscard]] ClientResult<std::optional<api::TokenPair>> refresh_with_token(
      const core::SecretBuffer& refresh_token, const core::CancelFlag* stop = nullptr) override;

  // EventApi. GET "/api/v1/events" with the current token over the stream client; the response comes back
  // unread. The wait for the reply headers also ends when `stop` (may be null) is raised.
  [[nodiscard]] ApiResult<std::unique_ptr<api::EventResponse>> open_events(const core::CancelFlag* stop) override;
  // A bare ProfileApi cannot renew the session for the stream: always User with the session-ended text.
  [[nodiscard]] ClientResult<void> refresh(const core::CancelFlag* stop) override;

  api::Api& api() { return api_; }

 private:
  friend class api::ForwardingApi<ProfileApi, api::ClientApi>;
  template <class Op>
  auto forward(Op&& op) {
    return op(direct_);
  }

  api::Api api_;
  api::DirectApi direct_{api_};
  // Constant after construction.
  const std::shared_ptr<ProfileKeyStore> store_;
};

}  // namespace kestrove::client
