/*
 * Sends client requests through a session that keeps the access token in step with the key store.
 * Most requests run as a lambda inside session_.call, which may run it twice, so what the lambda
 * uses must survive the first attempt. reauth_finish and refresh use the session's sync_token and
 * recover directly instead. inner_ and session_ share one api object, so a token set by the
 * session lands on the object that sends the requests.
 */
#include "kestrove/client/session_api.h"

#include <vector>

namespace kestrove::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes copy_of(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

// Keeps absent apart from empty: nullopt stays nullopt, while a span of zero bytes becomes a
// present, empty vector.
std::optional<Bytes> copy_of(std::optional<std::span<const std::uint8_t>> bytes) {
  if (!bytes) return std::nullopt;
  return copy_of(*bytes);
}

// The span borrows from `bytes`, so that vector must outlive the request the view is passed to.
std::optional<std::span<const std::uint8_t>> view_of(const std::optional<Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  return std::span<const std::uint8_t>(*bytes);
}

}  // namespace

// inner_ copies the pointer before session_ moves it away. This needs inner_ to be declared ahead
// of session_; otherwise inner_ would end up null.
SessionApi::SessionApi(std::shared_ptr<api::ClientApi> inner, std::shared_ptr<KeyStore> keys,
                       std::shared_ptr<RefreshLease> lease, std::string holder, session::Options options)
    : inner_(inner),
      session_(std::move(inner), std::move(keys), std::move(lease), std::move(holder), std::move(options)) {}

ApiResult<api::CreatedFolder> SessionApi::create_folder(const api::NewFolder& request) {
  return session_.call([&] {
    // Copied inside the lambda, so a second attempt starts from the caller's request again.
    const api::NewFolder copy = request;
    return inner_->create_folder(copy);
  });
}

ApiResult<core::ChainAnchor> SessionApi::post_change(const core::Id16& folder,
                                                     std::span<const std::uint8_t> signed_change,
                                                     std::optional<std::span<const std::uint8_t>> payload,
                                                     std::optional<std::span<const std::uint8_t>> ring_blob) {
  return session_.call([&] {
    const Bytes change_copy = copy_of(signed_change);
    const auto payload_copy = copy_of(payload);
    const auto ring_copy = copy_of(ring_blob);
    return inner_->post_change(folder, change_copy, view_of(payload_copy), view_of(ring_copy));
  });
}

ApiResult<void> SessionApi::put_head(const core::Id16& folder, std::span<const std::uint8_t> signed_head) {
  return session_.call([&] {
    const Bytes copy = copy_of(signed_head);
    return inner_->put_head(folder, copy);
  });
}

ApiResult<void> SessionApi::put_block(const core::Id16& folder, const core::BlockId& block,
                                      std::span<const std::uint8_t> content) {
  // A block is megabytes and the transport only reads it: both attempts send the caller's bytes as they are.
  return session_.call([&] { return inner_->put_block(folder, block, content); });
}

ApiResult<void> SessionApi::adopt_blocks(const core::Id16& source, const core::Id16& target,
                                         std::span<const core::BlockId> blocks) {
  const std::vector<core::BlockId> ids(blocks.begin(), blocks.end());
  return session_.call([&] {
    const std::vector<core::BlockId> copy = ids;
    return inner_->adopt_blocks(source, target, copy);
  });
}

ApiResult<core::SecretBuffer> SessionApi::create_app_key(const core::Id16&, const api::NewAppKey&) {
  return std::unexpected(ApiFailure::unsupported());
}

ApiResult<void> SessionApi::register_push(const core::Id16& device, const api::PushRegistration& registration) {
  return session_.call([&] {
    const api::PushRegistration copy = registration;
    return inner_->register_push(device, copy);
  });
}

ApiResult<void> SessionApi::reauth_finish(std::string_view challenge_token, const api::SecondFactorProof& proof) {
  // One request only: a refused proof is the caller's to handle, never sent a second time.
  if (auto token = session_.sync_token(); !token) return std::unexpected(std::move(token.error()));
  // Goes past session_.call, so an unauthorized answer reaches the caller without a recovery.
  return inner_->reauth_finish(challenge_token, proof);
}

ApiResult<std::unique_ptr<api::EventResponse>> SessionApi::open_events(const core::CancelFlag* stop) {
  return session_.call([&] { return inner_->open_events(stop); }, stop);
}

ClientResult<void> SessionApi::refresh(const core::CancelFlag* stop) {
  // Passed to recover as the refused token: a stored token that differs from it is adopted, an
  // equal one leads to a refresh. With no token in memory, a stored one counts as newer.
  const auto current = inner_->access_token();
  auto recovered = session_.recover(current, stop);
  if (!recovered) return std::unexpected(ClientError::from(recovered.error()));
  return {};
}

namespace events {

EventSource source_of(std::shared_ptr<api::EventApi> api) {
  // Each function holds its own shared_ptr, so the api lives as long as either of them.
  return EventSource{.open = [api](const core::CancelFlag& stop) { return api->open_events(&stop); },
                     .refresh = [api](const core::CancelFlag& stop) { return api->refresh(&stop); }};
}

}  // namespace events

}  // namespace kestrove::client
