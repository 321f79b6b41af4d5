#include "kestrove/client/api/enroll.h"

#include <array>

#include "endpoint_internal.h"

namespace kestrove::client::api {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 3> kInvitationKeys = {"user_id", "email", "role"};
constexpr std::array<std::string_view, 2> kTotpStartKeys = {"registration_token", "otpauth_uri"};
constexpr std::array<std::string_view, 2> kWebauthnStartKeys = {"registration_token", "options"};
constexpr std::array<std::string_view, 3> kRecoveryFactorKeys = {"user_id", "wrapped_recovery_secret", "reset_token"};
constexpr detail::Key kEnrollmentTokenKey = {"enrollment_token"};
constexpr detail::Key kRecoveryTokenKey = {"recovery_token"};
constexpr detail::Key kWebauthnOptionsKey = {"webauthn_options"};

JsonResult<TotpEnrollStart> read_totp_start(const JsonDocument& document, const json& value) {
  TotpEnrollStart start;
  RecordReader in(document, value, "TotpEnrollStart", kTotpStartKeys);
  in.required(0, start.registration_token, detail::read_secret_text);
  in.required(1, start.otpauth_uri, detail::read_secret_text);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return start;
}

JsonResult<WebauthnEnrollStart> read_webauthn_start(const JsonDocument& document, const json& value) {
  WebauthnEnrollStart start;
  RecordReader in(document, value, "WebauthnEnrollStart", kWebauthnStartKeys);
  in.required(0, start.registration_token, detail::read_secret_text);
  in.required(1, start.options, detail::read_any);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return start;
}

JsonResult<RecoverySecondFactorResponse> read_recovery_factor(const JsonDocument& document, const json& value) {
  RecoverySecondFactorResponse reply;
  RecordReader in(document, value, "RecoverySecondFactorResponse", kRecoveryFactorKeys);
  in.required(0, reply.user_id, read_uuid);
  in.required(1, reply.wrapped_recovery_secret, read_bytes);
  in.required(2, reply.reset_token, detail::read_secret_text);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return reply;
}

// A reply whose one key holds a token.
auto token_under(const detail::Key& key) {
  return [&key](const JsonDocument& document, const json& value) {
    return detail::read_single(document, value, "R", key, detail::read_secret_text);
  };
}

json with_enrollment_token(std::string_view enrollment_token) {
  json body = json::object();
  body["enrollment_token"] = std::string(enrollment_token);
  return body;
}

}  // namespace

json RecoveryProofJson::body(std::string_view recovery_token) const {
  json out = json::object();
  out["recovery_token"] = std::string(recovery_token);
  if (const auto* email = std::get_if<EmailCode>(&proof_)) {
    out["email_code"] = email->code;
  } else if (const auto* totp = std::get_if<Totp>(&proof_)) {
    out["totp_code"] = totp->code;
  } else {
    out["webauthn_response"] = std::get<Webauthn>(proof_).response;
  }
  return out;
}

JsonResult<InvitationInfo> read_invitation_info(const JsonDocument& document, const json& value) {
  InvitationInfo info;
  RecordReader in(document, value, "InvitationInfo", kInvitationKeys);
  in.required(0, info.user_id, read_uuid);
  in.required(1, info.email, read_text);
  in.required(2, info.role, read_text);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return info;
}

ApiResult<InvitationInfo> invitation_lookup(Api& api, std::string_view token) {
  json body = json::object();
  body["token"] = std::string(token);
  return api.call(Method::Post, "/api/v1/invitations/lookup", body, read_invitation_info);
}

ApiResult<core::SecretBuffer> invitation_accept(Api& api, std::string_view token, const AcceptMaterial& material) {
  json body = json::object();
  body["token"] = std::string(token);
  body["kdf_params"] = detail::bytes(material.kdf_params);
  body["auth_key"] = detail::bytes(material.auth_key);
  body["account_public_keys"] = detail::bytes(material.account_public_keys);
  body["wrapped_account_secret"] = detail::bytes(material.wrapped_account_secret);
  body["wrapped_recovery_secret"] = detail::bytes(material.wrapped_recovery_secret);
  body["recovery_auth"] = detail::bytes(material.recovery_auth);
  return api.call(Method::Post, "/api/v1/invitations/accept", body, token_under(kEnrollmentTokenKey));
}

ApiResult<TotpEnrollStart> enroll_totp_start(Api& api, std::string_view enrollment_token) {
  return api.call(Method::Post, "/api/v1/enroll/totp/start", with_enrollment_token(enrollment_token), read_totp_start);
}

ApiResult<WebauthnEnrollStart> enroll_webauthn_start(Api& api, std::string_view enrollment_token) {
  return api.call(Method::Post, "/api/v1/enroll/webauthn/start", with_enrollment_token(enrollment_token),
                  read_webauthn_start);
}

ApiResult<SessionResponse> enroll_finish(Api& api, std::string_view enrollment_token,
                                         std::string_view registration_token, const SecondFactorProof& proof,
                                         std::string_view factor_name, const NewDevice& device) {
  auto finish = proof.enroll_finish();
  json body = with_enrollment_token(enrollment_token);
  body["registration_token"] = std::string(registration_token);
  body["name"] = std::string(factor_name);
  body["device"] = device.to_json();
  body[std::string(finish.key)] = std::move(finish.value);
  return api.call(Method::Post, finish.path, body, read_session_response);
}

ApiResult<core::SecretBuffer> recovery_start(Api& api, std::string_view email,
                                             std::span<const std::uint8_t> recovery_auth) {
  json body = json::object();
  body["email"] = std::string(email);
  body["recovery_auth"] = detail::bytes(recovery_auth);
  return api.call(Method::Post, "/api/v1/recovery/start", body, token_under(kRecoveryTokenKey));
}

ApiResult<json> recovery_webauthn_options(Api& api, std::string_view recovery_token) {
  json body = json::object();
  body["recovery_token"] = std::string(recovery_token);
  return api.call(Method::Post, "/api/v1/recovery/webauthn-options", body,
                  [](const JsonDocument& document, const json& value) {
                    return detail::read_single(document, value, "R", kWebauthnOptionsKey, detail::read_any);
                  });
}

ApiResult<RecoverySecondFactorResponse> recovery_second_factor(Api& api, std::string_view recovery_token,
                                                               const RecoveryProofJson& proof) {
  return api.call(Method::Post, "/api/v1/recovery/second-factor", proof.body(recovery_token), read_recovery_factor);
}

ApiResult<core::SecretBuffer> recovery_complete(Api& api, std::string_view reset_token,
                                                const RecoveryMaterial& material) {
  json body = json::object();
  body["reset_token"] = std::string(reset_token);
  body["kdf_params"] = detail::bytes(material.kdf_params);
  body["auth_key"] = detail::bytes(material.auth_key);
  body["wrapped_account_secret"] = detail::bytes(material.wrapped_account_secret);
  return api.call(Method::Post, "/api/v1/recovery/complete", body, token_under(kEnrollmentTokenKey));
}

}  // namespace kestrove::client::api
