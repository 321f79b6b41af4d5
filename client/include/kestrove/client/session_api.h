// SessionApi: the server access of the sync engine and the folder actions. Each operation of the folder and
// event interfaces passes its arguments unchanged to the same operation of the wrapped ClientApi (the
// profile-backed client) through Session::call: the stored token is adopted before the request, and after a
// refusal with "unauthorized" the session recovers once and the request is sent once more. Requests whose bodies
// are sent get a fresh copy of them per request, so both attempts send identical bytes.
//
// Handled differently: create_app_key is refused at once (no key store, no request); reauth_finish adopts the
// token and sends exactly one request (a second-factor proof is never replayed); server_url passes through
// without touching the key store; refresh (for the event stream) recovers with the current in-memory token.
//
// SessionApi does not implement TokenApi: the token is handled only inside the session layer. No state of its
// own; shared between threads (std::shared_ptr), any number of operations may run at once.
#pragma once

#include <memory>
#include <string>

#include "kestrove/client/api/interfaces.h"
#include "kestrove/client/events.h"
#include "kestrove/client/key_store.h"
#include "kestrove/client/session.h"

namespace kestrove::client {

class SessionApi final : public api::FolderApi, public api::EventApi {
 public:
  SessionApi(std::shared_ptr<api::ClientApi> inner, std::shared_ptr<KeyStore> keys, std::shared_ptr<RefreshLease> lease,
             std::string holder, session::Options options = {});

  ApiResult<std::vector<api::FolderSummary>> list_folders() override;
  ApiResult<api::FolderInfo> folder(const core::Id16& folder) override;
  ApiResult<api::ChangesPage> changes(const core::Id16& folder, std::uint64_t after, std::uint32_t limit) override;
  ApiResult<api::CreatedFolder> create_folder(const api::NewFolder& request) override;
  ApiResult<core::ChainAnchor> post_change(const core::Id16& folder, std::span<const std::uint8_t> signed_change,
                                           std::optional<std::span<const std::uint8_t>> payload,
                                           std::optional<std::span<const std::uint8_t>> ring_blob) override;
  ApiResult<std::vector<api::HeadEntry>> heads(const core::Id16& folder) override;
  ApiResult<void> put_head(const core::Id16& folder, std::span<const std::uint8_t> signed_head) override;
  ApiResult<bool> has_block(const core::Id16& folder, const core::BlockId& block) override;
  ApiResult<void> put_block(const core::Id16& folder, const core::BlockId& block,
                            std::span<const std::uint8_t> content) override;
  ApiResult<std::vector<std::uint8_t>> get_block(const core::Id16& folder, const core::BlockId& block) override;
  ApiResult<void> adopt_blocks(const core::Id16& source, const core::Id16& target,
                               std::span<const core::BlockId> blocks) override;
  ApiResult<std::vector<api::PurgedVersion>> purged(const core::Id16& folder) override;
  ApiResult<std::vector<api::LinkInfo>> links(const core::Id16& folder) override;
  ApiResult<void> create_link(const core::Id16& folder, const api::NewLink& link) override;
  ApiResult<void> update_link(const core::Id16& folder, const core::Id16& link, const api::LinkUpdate& update) override;
  ApiResult<void> revoke_link(const core::Id16& folder, const core::Id16& link) override;
  ApiResult<std::vector<api::AppKeyInfo>> app_keys(const core::Id16& folder) override;
  ApiResult<core::SecretBuffer> create_app_key(const core::Id16& folder, const api::NewAppKey& key) override;
  ApiResult<void> revoke_app_key(const core::Id16& folder, const core::Id16& key) override;
  ApiResult<api::ContactInfo> contact(std::string_view email) override;
  ApiResult<std::vector<api::OwnDevice>> own_devices() override;
  ApiResult<void> revoke_device(const core::Id16& device) override;
  ApiResult<void> register_push(const core::Id16& device, const api::PushRegistration& registration) override;
  ApiResult<void> unregister_push(const core::Id16& device) override;
  ApiResult<api::ReauthStart> reauth_start() override;
  ApiResult<void> reauth_finish(std::string_view challenge_token, const api::SecondFactorProof& proof) override;
  std::optional<std::string> server_url() const override { return inner_->server_url(); }

  // Opens with one recovery after a refusal; `stop` ends the wait for the headers and for the lease.
  ApiResult<std::unique_ptr<api::EventStream>> open_events(const CancelFlag* stop) override;
  // Recovers with the in-memory token as the refused one; failures as client errors.
  ClientResult<void> refresh(const CancelFlag* stop) override;

  const Session& session() const { return session_; }

 private:
  // Constant after construction.
  const std::shared_ptr<api::ClientApi> inner_;
  Session session_;
};

namespace events {
// The event source of an EventApi (a SessionApi in the core); the api is shared with the source.
EventSource source_of(std::shared_ptr<api::EventApi> api);
}  // namespace events

}  // namespace kestrove::client
