// The few members of the server's WebAuthn options that a passkey or security-key ceremony needs. The core
// hands the options over as JSON text: the W3C JSON form wrapped in an object under "publicKey", raw bytes
// as base64url text. Creation options register a new credential (sign-up); request options use one (login,
// recovery, step-ups). Everything else in the options is not read. The answer to the server is made by the
// core, not here.
//
// Pure functions; safe on every thread. Every problem is the one error UnreadableOptions; a credential
// entry that cannot be used is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/appshared/flows/error.h"

namespace kestrove::appshared::webauthn {

using Bytes = std::vector<std::uint8_t>;

struct Creation {
  std::string rp_id;          // publicKey.rp.id
  Bytes challenge;            // publicKey.challenge
  Bytes user_id;              // publicKey.user.id
  std::string user_name;      // publicKey.user.name
  std::string display_name;   // publicKey.user.displayName when a text, else user_name
  std::vector<Bytes> excluded;  // the ids of publicKey.excludeCredentials
  friend bool operator==(const Creation&, const Creation&) = default;
};

struct Request {
  std::string rp_id;          // publicKey.rpId
  Bytes challenge;            // publicKey.challenge
  std::vector<Bytes> allowed;   // the ids of publicKey.allowCredentials
  friend bool operator==(const Request&, const Request&) = default;
};

[[nodiscard]] flows::FlowResult<Creation> creation(std::string_view json);
[[nodiscard]] flows::FlowResult<Request> request(std::string_view json);

// "-" read as "+", "_" as "/", "=" appended up to a multiple of four, then strict base64: no white space, no
// other characters, "=" only at the end. Nothing when it does not decode.
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace kestrove::appshared::webauthn
