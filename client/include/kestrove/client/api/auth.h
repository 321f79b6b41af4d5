// The account operations under "/api/v1/auth/": pre-login, the password and second-factor steps, device
// registration, logout, the password change and the replacement of the recovery code; and the records that
// the enrolment, recovery and re-authentication operations share with them (AccountInfo, SessionResponse,
// SecondFactorProof, the device object).
//
// Each operation is one POST over the given Api; nothing is retried and nothing is stored here: the caller
// keeps the tokens and keys it receives. Token texts are held in wiping memory. Plain functions and values;
// any thread that may use the Api.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/folder_records.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/secret.h"

namespace kestrove::client::api {

struct PasswordResponse {
  core::SecretBuffer challenge_token;              // required
  std::vector<std::string> factors;                // required; the server's order, unknown kinds kept
  std::optional<nlohmann::json> webauthn_options;  // absent or null: none
};

// The account as the server stores it.
struct AccountInfo {
  core::Id16 user_id;
  Bytes account_public_keys;
  Bytes wrapped_account_secret;
  Bytes kdf_params;
  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

// The second factor's answer for a device that has yet to register.
struct DeviceSetupResponse {
  core::SecretBuffer device_token;
  AccountInfo account;
};

// Every step that opens a session answers with this.
struct SessionResponse {
  core::SecretBuffer access_token;
  core::SecretBuffer refresh_token;
  AccountInfo account;
};

// The device a step registers: {"name": …, "writer_cert": base64url}.
struct NewDevice {
  std::string name;
  Bytes writer_cert;  // the device's encoded WriterCert
  nlohmann::json to_json() const;
};

// A second-factor proof as the client sends it.
class SecondFactorProof {
 public:
  struct Totp {
    Totp(std::string_view typed) : code(core::SecretBuffer::from_text(typed)) {}  // NOLINT: a typed code
    core::SecretBuffer code;  // as the user typed it, unchecked; a one-time secret, wiped with the proof
  };
  struct Webauthn {
    nlohmann::json response;  // the credential response of the passkey ceremony, embedded as JSON
  };
  // What the enrolment finish sends for this proof: its path, the key and the value: the code (a view of the
  // proof's wiping storage, valid while the proof lives) or the passkey's response.
  struct EnrollFinish {
    std::string_view path;
    std::string_view key;
    const core::SecretBuffer* code = nullptr;
    nlohmann::json response;
  };

  SecondFactorProof(Totp proof) : proof_(std::move(proof)) {}      // NOLINT: a case is a proof
  SecondFactorProof(Webauthn proof) : proof_(std::move(proof)) {}  // NOLINT

  // {"challenge_token": token, "totp_code": code} or {"challenge_token": token, "webauthn_response": value},
  // with "device" when `device` is given; written straight into wiping storage (it carries the token).
  // ApiFailure::invalid_text() when a text in it is not UTF-8.
  [[nodiscard]] ApiResult<core::SecretBuffer> body(std::string_view challenge_token,
                                                   const NewDevice* device = nullptr) const;
  EnrollFinish enroll_finish() const;

 private:
  std::variant<Totp, Webauthn> proof_;
};

// "/api/v1/auth/prelogin": the bytes of the reply's "kdf_params" (undecoded).
[[nodiscard]] ApiResult<Bytes> prelogin(Api& api, std::string_view email);
// "/api/v1/auth/password" with the 32-byte auth key of the password.
[[nodiscard]] ApiResult<PasswordResponse> password(Api& api, std::string_view email,
                                                   std::span<const std::uint8_t> auth_key);
// "/api/v1/auth/second-factor" without a device.
[[nodiscard]] ApiResult<DeviceSetupResponse> second_factor(Api& api, std::string_view challenge_token,
                                                           const SecondFactorProof& proof);
// "/api/v1/auth/second-factor" with the device: a session at once.
[[nodiscard]] ApiResult<SessionResponse> second_factor_with_device(Api& api, std::string_view challenge_token,
                                                                   const SecondFactorProof& proof,
                                                                   const NewDevice& device);
// "/api/v1/auth/device".
[[nodiscard]] ApiResult<SessionResponse> register_device(Api& api, std::string_view device_token,
                                                         const NewDevice& device);
// "/api/v1/auth/logout" with "{}"; any 2xx succeeds.
[[nodiscard]] ApiResult<void> logout(Api& api);
// "/api/v1/auth/password/change"; any 2xx succeeds.
[[nodiscard]] ApiResult<void> change_password(Api& api, std::span<const std::uint8_t> auth_key,
                                              std::span<const std::uint8_t> kdf_params,
                                              std::span<const std::uint8_t> new_auth_key,
                                              std::span<const std::uint8_t> wrapped_account_secret);
// "/api/v1/auth/recovery-code"; any 2xx succeeds.
[[nodiscard]] ApiResult<void> replace_recovery_code(Api& api, std::span<const std::uint8_t> recovery_auth,
                                                    std::span<const std::uint8_t> wrapped_recovery_secret);

[[nodiscard]] core::JsonResult<AccountInfo> read_account_info(const core::JsonDocument& document,
                                                              const nlohmann::json& value);
[[nodiscard]] core::JsonResult<SessionResponse> read_session_response(const core::JsonDocument& document,
                                                                      const nlohmann::json& value);
[[nodiscard]] core::JsonResult<PasswordResponse> read_password_response(const core::JsonDocument& document,
                                                                        const nlohmann::json& value);

}  // namespace kestrove::client::api
