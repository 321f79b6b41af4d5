// What a ceremony writes itself around the key's answer: the client data JSON and its relying party's origin,
// the attestation object encoded from the key's parts, and the relying party the app accepts for its server.
// The answer JSON sent to the server is the core's (AnswerBuilder; CoreAnswers builds it through the bindings).
// Pure functions and an interface; safe on every thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::app::webauthn {

using Bytes = std::vector<std::uint8_t>;

// Unpadded base64url.
std::string base64url(std::span<const std::uint8_t> bytes);

// {"type":…,"challenge":…,"origin":…}, compact, in that order; the challenge in unpadded base64url, the origin
// "https://" + the relying party's id. `type` is "webauthn.create" or "webauthn.get".
std::string client_data_json(std::string_view type, std::span<const std::uint8_t> challenge, std::string_view rp_id);
std::array<std::uint8_t, 32> client_data_hash(std::string_view client_data);

// The CBOR map {"fmt": format, "attStmt": statement, "authData": authenticator data}, keys in that (canonical)
// order; `statement` is already CBOR (an empty map when it is empty).
Bytes attestation_object(std::string_view format, std::span<const std::uint8_t> statement,
                         std::span<const std::uint8_t> authenticator_data);

// The relying-party id the app signs for, given the service's base address: its host name, lower-cased; a
// loopback address ("127.0.0.1", "[::1]", "localhost") is "localhost", which is what a relying party on this
// machine calls itself. Nothing when the address has no host.
std::optional<std::string> relying_party_for(std::string_view server_url);

// The core's builders of the answers the server reads.
class AnswerBuilder {
 public:
  virtual ~AnswerBuilder() = default;
  virtual std::string attestation(const Bytes& credential_id, const Bytes& client_data_json,
                                  const Bytes& attestation_object, const std::vector<std::string>& transports) = 0;
  // A missing user handle is passed as nothing (the answer then carries null).
  virtual std::string assertion(const Bytes& credential_id, const Bytes& client_data_json,
                                const Bytes& authenticator_data, const Bytes& signature,
                                const std::optional<Bytes>& user_handle) = 0;
};

}  // namespace kestrove::app::webauthn
