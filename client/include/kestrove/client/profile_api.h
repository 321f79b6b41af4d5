// ProfileApi: the server client of one signed-in device, the HTTPS client bound to the device's profile key
// store, as a ClientApi. It adds to the bare client: a token refresh coordinated with the profile file (a refresh
// the other program already did is adopted instead of spending the refresh token again; a new pair is written
// to the profile under the profile lock), and opening the server's event stream. The folder operations pass
// through unchanged: one request each, no token handling, no retry; create_app_key is never sent.
//
// The Api is created without a profile store of its own, so it never writes the profile itself. The session
// layer wraps a ProfileApi. Shared between threads as freely as the Api (std::shared_ptr); not movable, since
// the folder operations borrow its Api.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/direct_api.h"
#include "kestrove/client/api/interfaces.h"
#include "kestrove/client/events.h"
#include "kestrove/client/key_store.h"

namespace kestrove::client {

class ProfileApi final : public api::ClientApi {
 public:
  ProfileApi(api::Api api, std::shared_ptr<ProfileKeyStore> store);
  ProfileApi(const ProfileApi&) = delete;
  ProfileApi& operator=(const ProfileApi&) = delete;

  // FolderApi: passed to the Api.
  ApiResult<std::vector<api::FolderSummary>> list_folders() override { return direct_.list_folders(); }
  ApiResult<api::FolderInfo> folder(const core::Id16& folder) override { return direct_.folder(folder); }
  ApiResult<api::ChangesPage> changes(const core::Id16& folder, std::uint64_t after, std::uint32_t limit) override {
    return direct_.changes(folder, after, limit);
  }
  ApiResult<api::CreatedFolder> create_folder(const api::NewFolder& request) override {
    return direct_.create_folder(request);
  }
  ApiResult<core::ChainAnchor> post_change(const core::Id16& folder, std::span<const std::uint8_t> signed_change,
                                           std::optional<std::span<const std::uint8_t>> payload,
                                           std::optional<std::span<const std::uint8_t>> ring_blob) override {
    return direct_.post_change(folder, signed_change, payload, ring_blob);
  }
  ApiResult<std::vector<api::HeadEntry>> heads(const core::Id16& folder) override { return direct_.heads(folder); }
  ApiResult<void> put_head(const core::Id16& folder, std::span<const std::uint8_t> signed_head) override {
    return direct_.put_head(folder, signed_head);
  }
  ApiResult<bool> has_block(const core::Id16& folder, const core::BlockId& block) override {
    return direct_.has_block(folder, block);
  }
  ApiResult<void> put_block(const core::Id16& folder, const core::BlockId& block,
                            std::span<const std::uint8_t> content) override {
    return direct_.put_block(folder, block, content);
  }
  ApiResult<std::vector<std::uint8_t>> get_block(const core::Id16& folder, const core::BlockId& block) override {
    return direct_.get_block(folder, block);
  }
  ApiResult<void> adopt_blocks(const core::Id16& source, const core::Id16& target,
                               std::span<const core::BlockId> blocks) override {
    return direct_.adopt_blocks(source, target, blocks);
  }
  ApiResult<std::vector<api::PurgedVersion>> purged(const core::Id16& folder) override {
    return direct_.purged(folder);
  }
  ApiResult<std::vector<api::LinkInfo>> links(const core::Id16& folder) override { return direct_.links(folder); }
  ApiResult<void> create_link(const core::Id16& folder, const api::NewLink& link) override {
    return direct_.create_link(folder, link);
  }
  ApiResult<void> update_link(const core::Id16& folder, const core::Id16& link,
                              const api::LinkUpdate& update) override {
    return direct_.update_link(folder, link, update);
  }
  ApiResult<void> revoke_link(const core::Id16& folder, const core::Id16& link) override {
    return direct_.revoke_link(folder, link);
  }
  ApiResult<std::vector<api::AppKeyInfo>> app_keys(const core::Id16& folder) override {
    return direct_.app_keys(folder);
  }
  // Never sent: an app key is made through a connection of the user's own, not by the sync engine.
  ApiResult<core::SecretBuffer> create_app_key(const core::Id16&, const api::NewAppKey&) override {
    return std::unexpected(ApiFailure::unsupported());
  }
  ApiResult<void> revoke_app_key(const core::Id16& folder, const core::Id16& key) override {
    return direct_.revoke_app_key(folder, key);
  }
  ApiResult<api::ContactInfo> contact(std::string_view email) override { return direct_.contact(email); }
  ApiResult<std::vector<api::OwnDevice>> own_devices() override { return direct_.own_devices(); }
  ApiResult<void> revoke_device(const core::Id16& device) override { return direct_.revoke_device(device); }
  ApiResult<void> register_push(const core::Id16& device, const api::PushRegistration& registration) override {
    return direct_.register_push(device, registration);
  }
  ApiResult<void> unregister_push(const core::Id16& device) override { return direct_.unregister_push(device); }
  ApiResult<api::ReauthStart> reauth_start() override { return direct_.reauth_start(); }
  ApiResult<void> reauth_finish(std::string_view challenge_token, const api::SecondFactorProof& proof) override {
    return direct_.reauth_finish(challenge_token, proof);
  }
  std::optional<std::string> server_url() const override { return api_.server_url(); }

  // TokenApi.
  std::optional<core::SecretBuffer> access_token() const override { return api_.access_token(); }
  void set_access_token(std::string_view token) override { api_.set_access_token(token); }
  // Adopts a pair another process stored since the caller began the refresh (by reading "refresh-token");
  // otherwise asks the server and ends the store's refresh with the outcome: the pair written and the profile
  // lock released on every path.
  [[nodiscard]] ClientResult<std::optional<api::TokenPair>> refresh_with_token(
      const core::SecretBuffer& refresh_token) override;

  // EventApi. GET "/api/v1/events" with the current token over the stream client; the response comes back
  // unread. The wait for the reply headers also ends when `stop` (may be null) is raised.
  [[nodiscard]] ApiResult<std::unique_ptr<api::EventStream>> open_events(const CancelFlag* stop) override;
  // A bare ProfileApi cannot renew the session for the stream: always User with the session-ended text.
  [[nodiscard]] ClientResult<void> refresh(const CancelFlag* stop) override;

  api::Api& api() { return api_; }

 private:
  api::Api api_;
  api::DirectApi direct_{api_};
  // Constant after construction.
  const std::shared_ptr<ProfileKeyStore> store_;
};

}  // namespace kestrove::client
