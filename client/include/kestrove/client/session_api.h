// SessionApi: the server access of the sync engine and the folder actions. Each operation of the folder and
// event interfaces passes its arguments unchanged to the same operation of the wrapped ClientApi (the
// profile-backed client) through Session::call: the stored token is adopted before the request, and after a
// refusal with "unauthorized" the session recovers once and the request is sent once more. Requests whose bodies
// are sent get a fresh copy of them per request, so both attempts send identical bytes; a block upload sends the
// caller's (read-only) bytes on both attempts without a copy.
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

#include "kestrove/client/api/forwarding_api.h"
#include "kestrove/client/api/interfaces.h"
#include "kestrove/client/events.h"
#include "kestrove/client/key_store.h"
#include "kestrove/client/session.h"

namespace kestrove::client {

class SessionApi final : public api::ForwardingApi<SessionApi, api::FolderApi, api::EventApi> {
 public:
  SessionApi(std::shared_ptr<api::ClientApi> inner, std::shared_ptr<KeyStore> keys, std::shared_ptr<RefreshLease> lease,
             std::string holder, session::Options options = {});

  // FolderApi: every other operation through Session::call (ForwardingApi). These copy their request bodies per
  // attempt (put_block excepted):
  [[nodiscard]] ApiResult<api::CreatedFolder> create_folder(const api::NewFolder& request) override;
  [[nodiscard]] ApiResult<core::ChainAnchor> post_change(
      const core::Id16& folder, std::span<const std::uint8_t> signed_change,
      std::optional<std::span<const std::uint8_t>> payload,
      std::optional<std::span<const std::uint8_t>> ring_blob) override;
  [[nodiscard]] ApiResult<void> put_head(const core::Id16& folder, std::span<const std::uint8_t> signed_head) override;
  [[nodiscard]] ApiResult<void> put_block(const core::Id16& folder, const core::BlockId& block,
                                          std::span<const std::uint8_t> content) override;
  [[nodiscard]] ApiResult<void> adopt_blocks(const core::Id16& source, const core::Id16& target,
                                             std::span<const core::BlockId> blocks) override;
  [[nodiscard]] ApiResult<void> register_push(const core::Id16& device,
                                              const api::PushRegistration& registration) override;
  // Handled differently, as above.
  [[nodiscard]] ApiResult<core::SecretBuffer> create_app_key(const core::Id16& folder,
                                                             const api::NewAppKey& key) override;
  [[nodiscard]] ApiResult<void> reauth_finish(std::string_view challenge_token,
                                              const api::SecondFactorProof& proof) override;
  std::optional<std::string> server_url() const override { return inner_->server_url(); }

  // Opens with one recovery after a refusal; `stop` ends the wait for the headers and for the lease.
  [[nodiscard]] ApiResult<std::unique_ptr<api::EventResponse>> open_events(const core::CancelFlag* stop) override;
  // Recovers with the in-memory token as the refused one; failures as client errors.
  [[nodiscard]] ClientResult<void> refresh(const core::CancelFlag* stop) override;

  const Session& session() const { return session_; }

 private:
  friend class api::ForwardingApi<SessionApi, api::FolderApi, api::EventApi>;
  template <class Op>
  auto forward(Op&& op) {
    return session_.call([&] { return op(*inner_); });
  }

  // Constant after construction.
  const std::shared_ptr<api::ClientApi> inner_;
  Session session_;
};

namespace events {
// The event source of an EventApi (a SessionApi in the core); the api is shared with the source.
EventSource source_of(std::shared_ptr<api::EventApi> api);
}  // namespace events

}  // namespace kestrove::client
