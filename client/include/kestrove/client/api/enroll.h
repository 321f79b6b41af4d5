// The enrolment and recovery operations under "/api/v1/invitations/", "/api/v1/enroll/" and "/api/v1/recovery/":
// looking an invitation up and accepting it, setting up a second factor and finishing with a session; starting
// a recovery with the recovery code, proving a second factor, and completing it with a new password.
//
// Each operation is one POST over the given Api; nothing is retried or stored here. Token texts and the TOTP
// set-up link (it holds the factor's secret) are kept in wiping memory. Plain functions and values; any thread
// that may use the Api.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/auth.h"
#include "kestrove/client/api/folder_records.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/secret.h"

namespace kestrove::client::api {

// The invitation as the lookup answers it; all three keys required. The enrolment flow owns its meaning.
struct InvitationInfo {
  core::Id16 user_id;
  std::string email;
  std::string role;
  friend bool operator==(const InvitationInfo&, const InvitationInfo&) = default;
};

// The key material of a new account that accepting an invitation sends.
struct AcceptMaterial {
  std::span<const std::uint8_t> kdf_params;               // the KdfParams record
  std::span<const std::uint8_t> auth_key;                 // 32 bytes, from the chosen password
  std::span<const std::uint8_t> account_public_keys;      // the AccountPublicKeys record
  std::span<const std::uint8_t> wrapped_account_secret;   // under the password's key-encryption key
  std::span<const std::uint8_t> wrapped_recovery_secret;  // for the new recovery code
  std::span<const std::uint8_t> recovery_auth;            // 32 bytes, the recovery code's auth key
};

// The key material of the new password that completing a recovery sends.
struct RecoveryMaterial {
  std::span<const std::uint8_t> kdf_params;
  std::span<const std::uint8_t> auth_key;
  std::span<const std::uint8_t> wrapped_account_secret;
};

struct TotpEnrollStart {
  core::SecretBuffer registration_token;
  core::SecretBuffer otpauth_uri;  // "otpauth://…", shown as text and QR code
};

struct WebauthnEnrollStart {
  core::SecretBuffer registration_token;
  nlohmann::json options;  // required; any JSON value, null included
};

struct RecoverySecondFactorResponse {
  core::Id16 user_id;
  Bytes wrapped_recovery_secret;
  core::SecretBuffer reset_token;
};

// The proof of a recovery's second step.
class RecoveryProofJson {
 public:
  // The typed codes are one-time secrets: kept in wiping storage, wiped with the proof.
  struct EmailCode {
    EmailCode(std::string_view typed) : code(core::SecretBuffer::from_text(typed)) {}  // NOLINT: a typed code
    core::SecretBuffer code;
  };
  struct Totp {
    Totp(std::string_view typed) : code(core::SecretBuffer::from_text(typed)) {}  // NOLINT: a typed code
    core::SecretBuffer code;
  };
  struct Webauthn {
    nlohmann::json response;  // the assertion response, embedded as JSON
  };

  RecoveryProofJson(EmailCode proof) : proof_(std::move(proof)) {}  // NOLINT: a case is a proof
  RecoveryProofJson(Totp proof) : proof_(std::move(proof)) {}       // NOLINT
  RecoveryProofJson(Webauthn proof) : proof_(std::move(proof)) {}   // NOLINT

  // {"recovery_token": token} and one of "email_code", "totp_code", "webauthn_response"; written straight into
  // wiping storage (it carries the token). ApiFailure::invalid_text() when a text in it is not UTF-8.
  [[nodiscard]] ApiResult<core::SecretBuffer> body(std::string_view recovery_token) const;

 private:
  std::variant<EmailCode, Totp, Webauthn> proof_;
};

// "/api/v1/invitations/lookup" with the token text exactly as given.
[[nodiscard]] ApiResult<InvitationInfo> invitation_lookup(Api& api, std::string_view token);
// "/api/v1/invitations/accept": the reply's "enrollment_token".
[[nodiscard]] ApiResult<core::SecretBuffer> invitation_accept(Api& api, std::string_view token,
                                                              const AcceptMaterial& material);
[[nodiscard]] ApiResult<TotpEnrollStart> enroll_totp_start(Api& api, std::string_view enrollment_token);
[[nodiscard]] ApiResult<WebauthnEnrollStart> enroll_webauthn_start(Api& api, std::string_view enrollment_token);
// The finish path of the proof's kind, with the factor's name and the device.
[[nodiscard]] ApiResult<SessionResponse> enroll_finish(Api& api, std::string_view enrollment_token,
                                                       std::string_view registration_token,
                                                       const SecondFactorProof& proof, std::string_view factor_name,
                                                       const NewDevice& device);
// "/api/v1/recovery/start": the reply's "recovery_token".
[[nodiscard]] ApiResult<core::SecretBuffer> recovery_start(Api& api, std::string_view email,
                                                           std::span<const std::uint8_t> recovery_auth);
// "/api/v1/recovery/webauthn-options": the reply's "webauthn_options" (any JSON value).
[[nodiscard]] ApiResult<nlohmann::json> recovery_webauthn_options(Api& api, std::string_view recovery_token);
[[nodiscard]] ApiResult<RecoverySecondFactorResponse> recovery_second_factor(Api& api, std::string_view recovery_token,
                                                                             const RecoveryProofJson& proof);
// "/api/v1/recovery/complete": the reply's "enrollment_token".
[[nodiscard]] ApiResult<core::SecretBuffer> recovery_complete(Api& api, std::string_view reset_token,
                                                              const RecoveryMaterial& material);

[[nodiscard]] core::JsonResult<InvitationInfo> read_invitation_info(const core::JsonDocument& document,
                                                                    const nlohmann::json& value);

}  // namespace kestrove::client::api
