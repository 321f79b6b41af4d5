// ProfileApi: the server client of one signed-in device, the HTTPS client bound to the device's profile key
// store. It adds to the bare client: a token refresh coordinated with the profile file (a refresh the other
// program already did is adopted instead of spending the refresh token again; a new pair is written to the
// profile under the profile lock), and opening the server's event stream. The session layer wraps it.
//
// The Api is created without a profile store of its own, so it never writes the profile itself. Shared between
// threads as freely as the Api; the refresh runs inside the key store's refreshing state (begun when the caller
// read "refresh-token").
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "kestrove/client/api/api.h"
#include "kestrove/client/events.h"
#include "kestrove/client/key_store.h"
#include "kestrove/client/session.h"

namespace kestrove::client {

class ProfileApi final : public SessionTokens {
 public:
  ProfileApi(api::Api api, std::shared_ptr<ProfileKeyStore> store);

  std::optional<core::SecretBuffer> access_token() const override { return api_.access_token(); }
  void set_access_token(std::string_view token) override { api_.set_access_token(token); }
  // Adopts a pair another process stored since the caller began the refresh; otherwise asks the server and ends
  // the store's refresh with the outcome (the pair written and the profile lock released on every path).
  [[nodiscard]] ClientResult<std::optional<api::TokenPair>> refresh_with_token(
      const core::SecretBuffer& refresh_token) override;

  // GET "/api/v1/events" with the current token over the stream client; the response comes back unread.
  // `stop` (may be null) ends the wait for the reply headers early.
  [[nodiscard]] ApiResult<std::unique_ptr<api::EventStream>> open_events(const StopSignal* stop = nullptr) const;
  // A bare ProfileApi cannot renew the session for the stream: always User with the session-ended text.
  [[nodiscard]] ClientResult<void> refresh() const;

  api::Api& api() { return api_; }
  const api::Api& api() const { return api_; }
  std::optional<std::string> server_url() const { return api_.server_url(); }

 private:
  api::Api api_;
  // Constant after construction.
  const std::shared_ptr<ProfileKeyStore> store_;
};

}  // namespace kestrove::client
