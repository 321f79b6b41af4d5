/*
 * Holds the engine calls that need more than a plain forward: opening the engine and translating
 * the core's records into the surface's own. Each body returns the core's error before it touches
 * the value. The translations then move the strings out of the core's result, which is a local
 * about to end.
 */
#include "ops/synccore.h"

#include <utility>

namespace kestrove::ffi::ops {

CoreResult<Core> synccore_open(records::ConfigArg config) {
  auto opened = engine::SyncCore::open(records::into_config(std::move(config)));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return Core::make(std::move(*opened));
}

// The challenge's factors in the surface's own enumeration.
CoreResult<records::ReauthChallenge> synccore_reauth_start(Core self) {
  auto started = (*self)->reauth_start();
  if (!started) return std::unexpected(std::move(started.error()));
  records::ReauthChallenge out;
  for (const auto factor : started->factors) {
    // Two-way choice: whatever is not Totp becomes WebAuthn, so a further core factor needs its
    // own case here. The order of the factors is kept.
    out.factors.push_back(factor == coreapi::account::Factor::Totp ? records::Factor::Totp : records::Factor::WebAuthn);
  }
  out.webauthn_request_json = std::move(started->webauthn_request_json);
  return out;
}

CoreResult<records::CoreLink> synccore_link_create(Core self, std::string folder_id, std::optional<std::string> node_id,
                                                   std::optional<core::SecretBuffer> password,
                                                   std::optional<std::int64_t> expires_at_ms) {
  auto made = (*self)->link_create(folder_id, node_id, std::move(password), expires_at_ms);
  if (!made) return std::unexpected(std::move(made.error()));
  return records::CoreLink{std::move(made->link_id), records::SecretText{std::move(made->url)}};
}

CoreResult<std::vector<records::CoreLinkInfo>> synccore_link_list(Core self, std::string folder_id) {
  auto listed = (*self)->link_list(folder_id);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<records::CoreLinkInfo> out;
  out.reserve(listed->size());
  for (auto& link : *listed) {
    // Filled by position, so the values must stay in the order of the record's fields;
    // has_password, revoked and expired are flags the compiler would not tell apart if swapped.
    out.push_back(records::CoreLinkInfo{
        std::move(link.link_id),
        link.kind == coreapi::actions::CoreLinkKind::File ? records::CoreLinkKind::File : records::CoreLinkKind::Folder,
        std::move(link.node_id), link.has_password, link.expires_at_ms, link.created_at_ms, link.revoked,
        link.expired});
  }
  return out;
}

}  // namespace kestrove::ffi::ops
