/*
 * Passes values already decoded from the C surface to the account layer and turns what comes back
 * into records, secrets, strings or CoreErrors. The functions share no state and can be called in
 * any order. Those that take a key copy it out of its SecretBuffer into a plain byte array, lend
 * that array to the account call and wipe it before they return.
 */
#include "ops/account_funcs.h"

#include <span>
#include <utility>

#include "kestrove/coreapi/account/enrollment.h"
#include "kestrove/coreapi/account/logout.h"
#include "kestrove/coreapi/account/recovery.h"
#include "kestrove/coreapi/account/web_handover.h"
#include "kestrove/coreapi/account/webauthn.h"

namespace kestrove::ffi::ops {

namespace account = coreapi::account;

namespace {

// The account layer takes a key as a byte array it empties and zeroes itself.
Bytes key_bytes(const core::SecretBuffer& kek) { return Bytes(kek.view().begin(), kek.view().end()); }

}  // namespace

std::expected<std::monostate, coreapi::CoreError> logout(std::string home, std::string db_path, core::SecretBuffer kek,
                                                         bool forget_device, bool discard_pending) {
  Bytes key = key_bytes(kek);
  auto done = account::logout(std::move(home), std::move(db_path), key,
                              account::LogoutChoice{.forget_device = forget_device, .discard_pending = discard_pending});
  // A vector frees its memory without clearing it, so the copy is wiped by hand, and before the
  // error check so that a failed logout wipes it too. If the callee has already emptied the array,
  // size() is 0 and nothing is left to do.
  core::secure_zero(key.data(), key.size());
  if (!done) return std::unexpected(std::move(done.error()));
  return std::monostate{};
}

std::expected<records::Invitation, coreapi::CoreError> lookup_invitation(std::string server, std::string link) {
  // The link goes in as an lvalue, not moved like the server, so its characters are still in this
  // string to be wiped afterwards.
  auto found = account::lookup_invitation(std::move(server), link);
  core::secure_zero(link.data(), link.size());  // it carries the invitation's token
  if (!found) return std::unexpected(std::move(found.error()));
  return records::Invitation{std::move(found->user_id), std::move(found->email), std::move(found->role)};
}

std::expected<bool, coreapi::CoreError> verify_recovery_code(std::string home, core::SecretBuffer kek, Bytes check,
                                                             core::SecretBuffer input) {
  Bytes key = key_bytes(kek);
  auto verified = account::verify_recovery_code(std::move(home), key, check, std::move(input));
  core::secure_zero(key.data(), key.size());
  // Returned whole, so an answer of false stays distinct from a CoreError.
  return verified;
}

std::string webauthn_assertion_json(Bytes credential_id, Bytes client_data_json, Bytes authenticator_data,
                                    Bytes signature, std::optional<Bytes> user_handle) {
  // The span borrows from user_handle, a by-value parameter that outlives the call below. An
  // absent handle stays nullopt, while a present but empty one becomes a span of length 0.
  std::optional<std::span<const std::uint8_t>> handle;
  if (user_handle) handle = std::span<const std::uint8_t>(*user_handle);
  return account::webauthn_assertion_json(credential_id, client_data_json, authenticator_data, signature, handle);
}

std::string webauthn_attestation_json(Bytes credential_id, Bytes client_data_json, Bytes attestation_object,
                                      std::vector<std::string> transports) {
  return account::webauthn_attestation_json(credential_id, client_data_json, attestation_object, transports);
}

std::expected<core::SecretBuffer, coreapi::CoreError> web_doorgeven(std::string home, core::SecretBuffer kek,
                                                                    std::string web_adres) {
  Bytes key = key_bytes(kek);
  auto link = account::web_doorgeven(std::move(home), key, web_adres);
  core::secure_zero(key.data(), key.size());
  return link;
}

}  // namespace kestrove::ffi::ops
