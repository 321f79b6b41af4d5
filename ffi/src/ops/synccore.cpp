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
    out.factors.push_back(factor == coreapi::account::Factor::Totp ? records::Factor::Totp : records::Factor::WebAuthn);
  }
  out.webauthn_request_json = std::move(started->webauthn_request_json);
  return out;
}

}  // namespace kestrove::ffi::ops
