// Second-factor answers. The application runs the passkey and security-key ceremonies with the operating
// system and gets raw byte fields back; the two functions here write them as the JSON answers the server
// reads: compact, keys in ascending byte order, every byte field unpadded base64url. A SecondFactor carries
// one answer (a TOTP code as typed, or such a JSON text) to a login, enrolment, password change or recovery
// finish, and wipes the text when it is released.
// Pure functions; a SecondFactor is move-only and used by one step at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove/core/secret.h"

namespace kestrove::client::account {

// A second factor the server offers: "totp" or "webauthn".
enum class FactorKind : std::uint8_t { Totp = 0, Webauthn = 1 };

class SecondFactor {
 public:
  SecondFactor(FactorKind kind, std::string_view answer)
      : kind_(kind), answer_(core::SecretBuffer::from_text(answer)) {}
  static SecondFactor totp(std::string_view code) { return SecondFactor(FactorKind::Totp, code); }
  static SecondFactor webauthn(std::string_view json) { return SecondFactor(FactorKind::Webauthn, json); }

  SecondFactor(SecondFactor&&) noexcept = default;
  SecondFactor& operator=(SecondFactor&&) noexcept = default;

  FactorKind kind() const { return kind_; }
  // Valid while this value lives; its memory is overwritten when the value is released.
  std::string_view answer() const { return answer_.text(); }

 private:
  FactorKind kind_;
  core::SecretBuffer answer_;
};

// A passkey answer as the server is sent it: read with the strict reader under a small record's budget, so that
// a huge or deeply nested text from the platform is refused; nullopt when it is not such JSON or
// holds text that is not UTF-8.
std::optional<nlohmann::json> read_webauthn_answer(std::string_view answer);

// {"extensions":{},"id":…,"rawId":…,"response":{"authenticatorData":…,"clientDataJSON":…,"signature":…,
// "userHandle":… or null},"type":"public-key"}. An empty user handle is "", a missing one null.
std::string webauthn_assertion_json(std::span<const std::uint8_t> credential_id,
                                    std::span<const std::uint8_t> client_data_json,
                                    std::span<const std::uint8_t> authenticator_data,
                                    std::span<const std::uint8_t> signature,
                                    std::optional<std::span<const std::uint8_t>> user_handle);

// {"extensions":{},"id":…,"rawId":…,"response":{"attestationObject":…,"clientDataJSON":…,"transports":[…] or
// null},"type":"public-key"}: null when there are no transports. A transport text that is not UTF-8 is written
// with U+FFFD in place of each bad sequence.
std::string webauthn_attestation_json(std::span<const std::uint8_t> credential_id,
                                      std::span<const std::uint8_t> client_data_json,
                                      std::span<const std::uint8_t> attestation_object,
                                      const std::vector<std::string>& transports);

}  // namespace kestrove::client::account
