/*
 * Passes the raw parts of a WebAuthn response to the client library, which builds the JSON text,
 * so that callers of this layer need no client header.
 */
#include "kestrove/coreapi/account/webauthn.h"

#include "kestrove/client/account/webauthn.h"

namespace kestrove::coreapi::account {

// For signing in with an existing credential; an absent user_handle is passed on as absent, not as
// empty bytes.
std::string webauthn_assertion_json(std::span<const std::uint8_t> credential_id,
                                    std::span<const std::uint8_t> client_data_json,
                                    std::span<const std::uint8_t> authenticator_data,
                                    std::span<const std::uint8_t> signature,
                                    std::optional<std::span<const std::uint8_t>> user_handle) {
  return client::account::webauthn_assertion_json(credential_id, client_data_json, authenticator_data, signature,
                                                  user_handle);
}

// For registering a new credential: an attestation object takes the place of the authenticator
// data and signature.
std::string webauthn_attestation_json(std::span<const std::uint8_t> credential_id,
                                      std::span<const std::uint8_t> client_data_json,
                                      std::span<const std::uint8_t> attestation_object,
                                      const std::vector<std::string>& transports) {
  return client::account::webauthn_attestation_json(credential_id, client_data_json, attestation_object, transports);
}

}  // namespace kestrove::coreapi::account
