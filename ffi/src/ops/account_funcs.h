// The bodies of the free functions of the account layer: signing out, looking up an invitation, checking a typed
// recovery code, the two WebAuthn answers, and the hand-over to the web application. Keys arrive in wiping
// storage and are wiped once used; the hand-over's link, which carries a key, leaves in wiping storage.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrove/core/secret.h"
#include "kestrove/coreapi/error/core_error.h"
#include "records/account.h"

namespace kestrove::ffi::ops {

using Bytes = std::vector<std::uint8_t>;

std::expected<std::monostate, coreapi::CoreError> logout(std::string home, std::string db_path, core::SecretBuffer kek,
                                                         bool forget_device, bool discard_pending);
std::expected<records::Invitation, coreapi::CoreError> lookup_invitation(std::string server, std::string link);
std::expected<bool, coreapi::CoreError> verify_recovery_code(std::string home, core::SecretBuffer kek, Bytes check,
                                                             core::SecretBuffer input);
std::string webauthn_assertion_json(Bytes credential_id, Bytes client_data_json, Bytes authenticator_data,
                                    Bytes signature, std::optional<Bytes> user_handle);
std::string webauthn_attestation_json(Bytes credential_id, Bytes client_data_json, Bytes attestation_object,
                                      std::vector<std::string> transports);
std::expected<core::SecretBuffer, coreapi::CoreError> web_doorgeven(std::string home, core::SecretBuffer kek,
                                                                    std::string web_adres);

}  // namespace kestrove::ffi::ops
