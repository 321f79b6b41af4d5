/*
 * Starts a login, answers questions about it and finishes it with one of two factors. login_begin
 * stores the login in a counted block, and the other login calls work on it through a reference.
 * Both finishes pass through as_record to session_record, which the enrolment code uses as well.
 */
#include "ops/login.h"

namespace kestrove::ffi::ops {

namespace account = coreapi::account;

records::Session session_record(account::Session session) {
  records::Session out;
  out.user_id = std::move(session.user_id);
  out.writer_id = std::move(session.writer_id);
  out.email = std::move(session.email);
  // The key is rebuilt from a view into another SecretBuffer, so at no point here does it sit in
  // an ordinary vector.
  out.kek = core::SecretBuffer(session.kek.view());
  out.new_device = session.new_device;
  // Without a recovery check the record's field keeps its default; the check's bytes are copied
  // into a plain vector.
  if (session.recovery_check) {
    const auto check = session.recovery_check->view();
    out.recovery_check = std::vector<std::uint8_t>(check.begin(), check.end());
  }
  return out;
}

std::vector<records::Factor> factor_records(const std::vector<account::Factor>& factors) {
  std::vector<records::Factor> out;
  out.reserve(factors.size());
  for (const auto factor : factors) {
    // Whatever is not Totp becomes WebAuthn, so a new kind of factor needs its own case here.
    // Order and duplicates are kept: Totp, WebAuthn comes out as Totp, WebAuthn.
    out.push_back(factor == account::Factor::Totp ? records::Factor::Totp : records::Factor::WebAuthn);
  }
  return out;
}

std::expected<LoginRef, coreapi::CoreError> login_begin(std::string home, std::string server, std::string email,
                                                        core::SecretBuffer password, std::string device_name) {
  auto login = account::Login::begin(std::move(home), std::move(server), std::move(email), std::move(password),
                                     std::move(device_name));
  // On failure no block is made, so there is no handle for the caller to free.
  if (!login) return std::unexpected(std::move(login.error()));
  return LoginRef::make(std::move(*login));
}

std::vector<records::Factor> login_factors(LoginRef self) { return factor_records((*self)->factors()); }

namespace {
std::expected<records::Session, coreapi::CoreError> as_record(std::expected<account::Session, coreapi::CoreError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return session_record(std::move(*r));
}
}  // namespace

std::expected<records::Session, coreapi::CoreError> login_finish_totp(LoginRef self, core::SecretBuffer code,
                                                                      std::optional<core::SecretBuffer> old_password) {
  // An old password that was not given travels on as nullopt, which differs from an empty one.
  return as_record((*self)->finish_totp(std::move(code), std::move(old_password)));
}

std::expected<records::Session, coreapi::CoreError> login_finish_webauthn(
    LoginRef self, core::SecretBuffer assertion_json, std::optional<core::SecretBuffer> old_password) {
  return as_record((*self)->finish_webauthn(std::move(assertion_json), std::move(old_password)));
}

bool login_needs_old_password(LoginRef self) { return (*self)->needs_old_password(); }

std::optional<std::string> login_webauthn_request(LoginRef self) { return (*self)->webauthn_request(); }

}  // namespace kestrove::ffi::ops
