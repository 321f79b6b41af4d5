/*
 * Builds the sign-in, device registration, logout and credential-change requests and reads their
 * replies. The path runs from prelogin, which yields the kdf_params bytes, to password, whose
 * reply carries a challenge token and the list of factors. That token goes out again with a
 * SecondFactorProof: without a device the answer is a device token for register_device, with one
 * it is the session itself. Bodies that hold tokens or keys are built in a SecretBody, and a body
 * that fails to build is returned as an error before any request is made.
 */
#include "kestrove/client/api/auth.h"

#include <array>

#include "endpoint_internal.h"

namespace kestrove::client::api {
namespace {

using nlohmann::json;

// The readers below name a key by its index in these tables, so the order is part of the contract:
// swapping "user_id" and "kdf_params", say, would have each value read into the other's field.
constexpr std::array<std::string_view, 3> kPasswordKeys = {"challenge_token", "factors", "webauthn_options"};
constexpr std::array<std::string_view, 4> kAccountKeys = {"user_id", "account_public_keys", "wrapped_account_secret",
                                                          "kdf_params"};
constexpr std::array<std::string_view, 2> kSetupKeys = {"device_token", "account"};
constexpr std::array<std::string_view, 3> kSessionKeys = {"access_token", "refresh_token", "account"};
constexpr detail::Key kKdfParamsKey = {"kdf_params"};
// The keys of the replies above whose values are secrets.
constexpr std::array<std::string_view, 1> kPasswordSecrets = {"challenge_token"};
// These names must match the reply's keys. A token left out here would still be read, but by way
// of the ordinary JSON tree, whose memory is not wiped.
constexpr std::array<std::string_view, 1> kSetupSecrets = {"device_token"};

// Reads the reply to a proof sent without a device. The account is a nested record, so an error
// inside it fails the whole reply.
core::JsonResult<DeviceSetupResponse> read_setup(const core::JsonDocument& document, const json& value) {
  DeviceSetupResponse reply;
  core::RecordReader in(document, value, "DeviceSetupResponse", kSetupKeys);
  in.required(0, reply.device_token, detail::read_token);
  in.required(1, reply.account, read_account_info);
  // The record leaves only after finish() succeeds, so no caller sees a half-filled one.
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return reply;
}

}  // namespace

// The certificate travels as base64 text. The order of assignment has no effect on the output,
// since nlohmann::json keeps object keys sorted.
json NewDevice::to_json() const {
  json out = json::object();
  out["name"] = name;
  out["writer_cert"] = detail::bytes(writer_cert);
  return out;
}

// SecretBody asserts ascending keys, and this order holds in every case: "challenge_token", then
// "device" if present, then "totp_code" or "webauthn_response". A new key must be put in at its
// sorted place.
ApiResult<core::SecretBuffer> SecondFactorProof::body(std::string_view challenge_token, const NewDevice* device) const {
  detail::SecretBody out;
  out.text("challenge_token", challenge_token);
  // Without a device the key is left out altogether rather than sent as null.
  if (device != nullptr) out.value("device", device->to_json());
  if (const auto* totp = std::get_if<Totp>(&proof_)) {
    out.text("totp_code", totp->code.text());
  } else {
    // Relies on the variant holding one of two kinds of proof. With a third alternative std::get
    // would throw std::bad_variant_access here.
    out.value("webauthn_response", std::get<Webauthn>(proof_).response);
  }
  return out.finish();
}

// Picks the path and the body key that go with the kind of proof held. For a TOTP proof the result
// points at the code inside this object, so the proof must outlive it.
SecondFactorProof::EnrollFinish SecondFactorProof::enroll_finish() const {
  if (const auto* totp = std::get_if<Totp>(&proof_)) {
    return EnrollFinish{"/api/v1/enroll/totp/finish", "code", &totp->code, nullptr};
  }
  return EnrollFinish{"/api/v1/enroll/webauthn/finish", "response", nullptr, std::get<Webauthn>(proof_).response};
}

// Shared by the setup and session replies, so a key made required here becomes required in both.
core::JsonResult<AccountInfo> read_account_info(const core::JsonDocument& document, const json& value) {
  AccountInfo account;
  core::RecordReader in(document, value, "AccountInfo", kAccountKeys);
  in.required(0, account.user_id, core::read_uuid);
  in.required(1, account.account_public_keys, core::read_bytes);
  in.required(2, account.wrapped_account_secret, core::read_bytes);
  in.required(3, account.kdf_params, core::read_bytes);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return account;
}

// Reads the one reply shape that second_factor_with_device and register_device share. Either token
// being empty or holding a control character makes read_token refuse the whole session.
core::JsonResult<SessionResponse> read_session_response(const core::JsonDocument& document, const json& value) {
  SessionResponse session;
  core::RecordReader in(document, value, "SessionResponse", kSessionKeys);
  in.required(0, session.access_token, detail::read_token);
  in.required(1, session.refresh_token, detail::read_token);
  in.required(2, session.account, read_account_info);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return session;
}

core::JsonResult<PasswordResponse> read_password_response(const core::JsonDocument& document, const json& value) {
  PasswordResponse reply;
  core::RecordReader in(document, value, "PasswordResponse", kPasswordKeys);
  in.required(0, reply.challenge_token, detail::read_token);
  in.required(1, reply.factors, core::list_of(core::read_text));
  // A reply without passkey options is valid: the key may be missing, and an explicit null reads
  // as none.
  in.absent_default(2, reply.webauthn_options, detail::read_optional_any);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return reply;
}

// The reply wraps one value, which read_single takes out, so callers get the decoded bytes and no
// record.
ApiResult<Bytes> prelogin(Api& api, std::string_view email) {
  json body = json::object();
  body["email"] = std::string(email);
  return api.call(
      Method::Post, "/api/v1/auth/prelogin", body,
      [](const core::JsonDocument& document, const json& value) {
        return detail::read_single(document, value, "R", kKdfParamsKey, core::read_bytes);
      },
      detail::small_reply());
}

// Fails with invalid_text, before anything is sent, when the email is not UTF-8.
ApiResult<PasswordResponse> password(Api& api, std::string_view email, std::span<const std::uint8_t> auth_key) {
  auto body = detail::SecretBody().bytes("auth_key", auth_key).text("email", email).finish();
  if (!body) return std::unexpected(std::move(body.error()));
  return api.call(Method::Post, "/api/v1/auth/password", *body, read_password_response,
                  detail::secret_reply(kPasswordSecrets));
}

// Posts to the same path as second_factor_with_device. What differs is the device in the body, and
// the reader and the list of secret keys have to match that choice.
ApiResult<DeviceSetupResponse> second_factor(Api& api, std::string_view challenge_token,
                                             const SecondFactorProof& proof) {
  auto body = proof.body(challenge_token);
  if (!body) return std::unexpected(std::move(body.error()));
  return api.call(Method::Post, "/api/v1/auth/second-factor", *body, read_setup, detail::secret_reply(kSetupSecrets));
}

ApiResult<SessionResponse> second_factor_with_device(Api& api, std::string_view challenge_token,
                                                     const SecondFactorProof& proof, const NewDevice& device) {
  // Passing the device makes the reply a session, which has two secret tokens in place of the
  // single device token.
  auto body = proof.body(challenge_token, &device);
  if (!body) return std::unexpected(std::move(body.error()));
  return api.call(Method::Post, "/api/v1/auth/second-factor", *body, read_session_response,
                  detail::secret_reply(detail::kSessionSecrets));
}

ApiResult<SessionResponse> register_device(Api& api, std::string_view device_token, const NewDevice& device) {
  // "device" is a prefix of "device_token" and so sorts before it; the other way round would trip
  // the assert in SecretBody.
  auto body = detail::SecretBody().value("device", device.to_json()).text("device_token", device_token).finish();
  if (!body) return std::unexpected(std::move(body.error()));
  return api.call(Method::Post, "/api/v1/auth/device", *body, read_session_response,
                  detail::secret_reply(detail::kSessionSecrets));
}

ApiResult<void> logout(Api& api) { return api.call_empty(Method::Post, "/api/v1/auth/logout"); }

// The new key, its parameters and the rewrapped secret go in one request, so the server is never
// sent one without the others. All four arguments have the same type: the compiler will not notice
// two of them swapped.
ApiResult<void> change_password(Api& api, std::span<const std::uint8_t> auth_key,
                                std::span<const std::uint8_t> kdf_params, std::span<const std::uint8_t> new_auth_key,
                                std::span<const std::uint8_t> wrapped_account_secret) {
  auto body = detail::SecretBody()
                  .bytes("auth_key", auth_key)
                  .bytes("kdf_params", kdf_params)
                  .bytes("new_auth_key", new_auth_key)
                  .bytes("wrapped_account_secret", wrapped_account_secret)
                  .finish();
  if (!body) return std::unexpected(std::move(body.error()));
  return api.call_empty(Method::Post, "/api/v1/auth/password/change", *body);
}

// The proof value and the wrapped secret are replaced together, for the same reason as in
// change_password.
ApiResult<void> replace_recovery_code(Api& api, std::span<const std::uint8_t> recovery_auth,
                                      std::span<const std::uint8_t> wrapped_recovery_secret) {
  auto body = detail::SecretBody()
                  .bytes("recovery_auth", recovery_auth)
                  .bytes("wrapped_recovery_secret", wrapped_recovery_secret)
                  .finish();
  if (!body) return std::unexpected(std::move(body.error()));
  return api.call_empty(Method::Post, "/api/v1/auth/recovery-code", *body);
}

}  // namespace kestrove::client::api
