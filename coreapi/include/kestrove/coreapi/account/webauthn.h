// The JSON answers of the platform's passkey ceremonies, as the server reads them: one compact object, keys in
// ascending order, every byte field unpadded base64url. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrove::coreapi::account {

// {"extensions":{},"id":…,"rawId":…,"response":{"authenticatorData":…,"clientDataJSON":…,"signature":…,
// "userHandle":… or null when absent},"type":"public-key"}; "id" and "rawId" are both the credential id.
std::string webauthn_assertion_json(std::span<const std::uint8_t> credential_id,
                                    std::span<const std::uint8_t> client_data_json,
                                    std::span<const std::uint8_t> authenticator_data,
                                    std::span<const std::uint8_t> signature,
                                    std::optional<std::span<const std::uint8_t>> user_handle);

// The same outer object, "response" holding "attestationObject", "clientDataJSON" and "transports" (the names in
// the given order, or null when there are none).
std::string webauthn_attestation_json(std::span<const std::uint8_t> credential_id,
                                      std::span<const std::uint8_t> client_data_json,
                                      std::span<const std::uint8_t> attestation_object,
                                      const std::vector<std::string>& transports);

}  // namespace kestrove::coreapi::account
