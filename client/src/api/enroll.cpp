/*
 * Sends the requests that accept an invitation, enrol a second factor and recover an account, and
 * reads the replies into typed records. Tokens tie the calls together: invitation_accept and
 * recovery_complete both return an enrollment token, a start call answers it with a registration
 * token, and enroll_finish sends the two with a proof to get a session. Recovery goes from
 * recovery_start's token through recovery_second_factor, which returns the reset token that
 * recovery_complete takes. A body that could not be built is returned as the error before a
 * request goes out.
 */
#include "kestrove/client/api/enroll.h"

#include <array>

#include "endpoint_internal.h"

namespace kestrove::client::api {
namespace {

using nlohmann::json;

// The position of a name in these tables is the index its reader passes to RecordReader, so index
// 1 in read_invitation_info means "email". Reordering a table means renumbering the reader.
constexpr std::array<std::string_view, 3> kInvitationKeys = {"user_id", "email", "role"};
constexpr std::array<std::string_view, 2> kTotpStartKeys = {"registration_token", "otpauth_uri"};
constexpr std::array<std::string_view, 2> kWebauthnStartKeys = {"registration_token", "options"};
constexpr std::array<std::string_view, 3> kRecoveryFactorKeys = {"user_id", "wrapped_recovery_secret", "reset_token"};
constexpr detail::Key kEnrollmentTokenKey = {"enrollment_token"};
constexpr detail::Key kRecoveryTokenKey = {"recovery_token"};
constexpr detail::Key kWebauthnOptionsKey = {"webauthn_options"};

// The results of the single field reads are not looked at here; a missing or malformed field
// surfaces in finish(), so `start` may go out only after that check.
core::JsonResult<TotpEnrollStart> read_totp_start(const core::JsonDocument& document, const json& value) {
  TotpEnrollStart start;
  core::RecordReader in(document, value, "TotpEnrollStart", kTotpStartKeys);
  in.required(0, start.registration_token, detail::read_token);
  in.required(1, start.otpauth_uri, detail::read_secret_text);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return start;
}

core::JsonResult<WebauthnEnrollStart> read_webauthn_start(const core::JsonDocument& document, const json& value) {
  WebauthnEnrollStart start;
  core::RecordReader in(document, value, "WebauthnEnrollStart", kWebauthnStartKeys);
  in.required(0, start.registration_token, detail::read_token);
  in.required(1, start.options, detail::read_any);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return start;
}

core::JsonResult<RecoverySecondFactorResponse> read_recovery_factor(const core::JsonDocument& document,
                                                                    const json& value) {
  RecoverySecondFactorResponse reply;
  core::RecordReader in(document, value, "RecoverySecondFactorResponse", kRecoveryFactorKeys);
  in.required(0, reply.user_id, core::read_uuid);
  in.required(1, reply.wrapped_recovery_secret, core::read_bytes);
  in.required(2, reply.reset_token, detail::read_token);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return reply;
}

// Keys passed to detail::secret_reply for the matching reply. They repeat names from the reader
// tables above, so a renamed key has to change in both places. The TOTP reply lists both of its
// keys, the WebAuthn one just the token and not the options.
constexpr std::array<std::string_view, 2> kTotpStartSecrets = {"registration_token", "otpauth_uri"};
constexpr std::array<std::string_view, 1> kRegistrationSecret = {"registration_token"};
constexpr std::array<std::string_view, 1> kResetSecret = {"reset_token"};

// A reply whose one key holds a token.
auto token_under(const detail::Key& key) {
  // The lambda holds `key` by reference, so the key must outlive the call. The callers in this
  // file pass constants at namespace scope, which last as long as the program; a temporary would
  // dangle.
  return [&key](const core::JsonDocument& document, const json& value) {
    return detail::read_single(document, value, "R", key, detail::read_token);
  };
}

// Sends `body` and reads the token under the reply's one key, never outside wiping storage.
ApiResult<core::SecretBuffer> call_for_token(Api& api, std::string_view path,
                                             const ApiResult<core::SecretBuffer>& body, const detail::Key& key) {
  // Takes the build result unopened, so callers can pass a body on without checking it first; a
  // failed one stops here and nothing is posted.
  if (!body) return std::unexpected(body.error());
  return api.call(Method::Post, path, *body, token_under(key), detail::secret_reply(key));
}

ApiResult<core::SecretBuffer> with_enrollment_token(std::string_view enrollment_token) {
  return detail::SecretBody().text("enrollment_token", enrollment_token).finish();
}

}  // namespace

// The alternative held in proof_ decides which field joins the recovery token. Fields are appended
// in byte order of their names, which is why email_code goes before recovery_token while totp_code
// and webauthn_response go after it: e < r < t < w.
ApiResult<core::SecretBuffer> RecoveryProofJson::body(std::string_view recovery_token) const {
  detail::SecretBody out;
  if (const auto* email = std::get_if<EmailCode>(&proof_)) {
    out.text("email_code", email->code.text()).text("recovery_token", recovery_token);
  } else if (const auto* totp = std::get_if<Totp>(&proof_)) {
    out.text("recovery_token", recovery_token).text("totp_code", totp->code.text());
  } else {
    // std::get throws if proof_ holds something else, so a further alternative needs its own
    // branch before this one.
    out.text("recovery_token", recovery_token).value("webauthn_response", std::get<Webauthn>(proof_).response);
  }
  return out.finish();
}

core::JsonResult<InvitationInfo> read_invitation_info(const core::JsonDocument& document, const json& value) {
  InvitationInfo info;
  core::RecordReader in(document, value, "InvitationInfo", kInvitationKeys);
  in.required(0, info.user_id, core::read_uuid);
  in.required(1, info.email, core::read_text);
  in.required(2, info.role, core::read_text);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return info;
}

ApiResult<InvitationInfo> invitation_lookup(Api& api, std::string_view token) {
  auto body = detail::SecretBody().text("token", token).finish();
  if (!body) return std::unexpected(std::move(body.error()));
  return api.call(Method::Post, "/api/v1/invitations/lookup", *body, read_invitation_info, detail::small_reply());
}

ApiResult<core::SecretBuffer> invitation_accept(Api& api, std::string_view token, const AcceptMaterial& material) {
  // Names go in byte order, to be kept when a field is added: account_public_keys comes before
  // auth_key because c < u, and token falls between recovery_auth and the wrapped secrets.
  auto body = detail::SecretBody()
                  .bytes("account_public_keys", material.account_public_keys)
                  .bytes("auth_key", material.auth_key)
                  .bytes("kdf_params", material.kdf_params)
                  .bytes("recovery_auth", material.recovery_auth)
                  .text("token", token)
                  .bytes("wrapped_account_secret", material.wrapped_account_secret)
                  .bytes("wrapped_recovery_secret", material.wrapped_recovery_secret)
                  .finish();
  return call_for_token(api, "/api/v1/invitations/accept", body, kEnrollmentTokenKey);
}

ApiResult<TotpEnrollStart> enroll_totp_start(Api& api, std::string_view enrollment_token) {
  auto body = with_enrollment_token(enrollment_token);
  if (!body) return std::unexpected(std::move(body.error()));
  return api.call(Method::Post, "/api/v1/enroll/totp/start", *body, read_totp_start,
                  detail::secret_reply(kTotpStartSecrets));
}

ApiResult<WebauthnEnrollStart> enroll_webauthn_start(Api& api, std::string_view enrollment_token) {
  auto body = with_enrollment_token(enrollment_token);
  if (!body) return std::unexpected(std::move(body.error()));
  return api.call(Method::Post, "/api/v1/enroll/webauthn/start", *body, read_webauthn_start,
                  detail::secret_reply(kRegistrationSecret));
}

ApiResult<SessionResponse> enroll_finish(Api& api, std::string_view enrollment_token,
                                         std::string_view registration_token, const SecondFactorProof& proof,
                                         std::string_view factor_name, const NewDevice& device) {
  // The proof supplies the path as well as its key, so one function finishes both kinds of
  // enrolment.
  const auto finish = proof.enroll_finish();
  // The proof's key ("code" or "response") takes its place among the others in byte order.
  const bool proof_first = finish.key < std::string_view("device");
  detail::SecretBody out;
  const auto proof_value = [&] {
    if (finish.code != nullptr) {
      out.text(finish.key, finish.code->text());
    } else {
      out.value(finish.key, finish.response);
    }
  };
  if (proof_first) proof_value();
  out.value("device", device.to_json())
      .text("enrollment_token", enrollment_token)
      .text("name", factor_name)
      .text("registration_token", registration_token);
  if (!proof_first) proof_value();
  auto body = out.finish();
  if (!body) return std::unexpected(std::move(body.error()));
  return api.call(Method::Post, finish.path, *body, read_session_response,
                  detail::secret_reply(detail::kSessionSecrets));
}

ApiResult<core::SecretBuffer> recovery_start(Api& api, std::string_view email,
                                             std::span<const std::uint8_t> recovery_auth) {
  auto body = detail::SecretBody().text("email", email).bytes("recovery_auth", recovery_auth).finish();
  return call_for_token(api, "/api/v1/recovery/start", body, kRecoveryTokenKey);
}

// The reply brings no new token: the caller goes on to recovery_second_factor with the same
// recovery_token.
ApiResult<json> recovery_webauthn_options(Api& api, std::string_view recovery_token) {
  auto body = detail::SecretBody().text("recovery_token", recovery_token).finish();
  if (!body) return std::unexpected(std::move(body.error()));
  return api.call(
      Method::Post, "/api/v1/recovery/webauthn-options", *body,
      [](const core::JsonDocument& document, const json& value) {
        return detail::read_single(document, value, "R", kWebauthnOptionsKey, detail::read_any);
      },
      detail::small_reply());
}

ApiResult<RecoverySecondFactorResponse> recovery_second_factor(Api& api, std::string_view recovery_token,
                                                               const RecoveryProofJson& proof) {
  auto body = proof.body(recovery_token);
  if (!body) return std::unexpected(std::move(body.error()));
  return api.call(Method::Post, "/api/v1/recovery/second-factor", *body, read_recovery_factor,
                  detail::secret_reply(kResetSecret));
}

// Sends less than invitation_accept: no public keys, no recovery_auth and no
// wrapped_recovery_secret. It ends in an enrollment token too, so the caller continues with a
// start call and enroll_finish.
ApiResult<core::SecretBuffer> recovery_complete(Api& api, std::string_view reset_token,
                                                const RecoveryMaterial& material) {
  auto body = detail::SecretBody()
                  .bytes("auth_key", material.auth_key)
                  .bytes("kdf_params", material.kdf_params)
                  .text("reset_token", reset_token)
                  .bytes("wrapped_account_secret", material.wrapped_account_secret)
                  .finish();
  return call_for_token(api, "/api/v1/recovery/complete", body, kEnrollmentTokenKey);
}

}  // namespace kestrove::client::api
