/*
 * Runs three account flows for C callers: recovery, password change and recovery code reset. Each
 * starts with a begin call that makes a handle only when the core succeeds, so a failed begin
 * leaves nothing to free. Later calls take that handle, and whatever must last between the steps
 * lives in the core object, not here. The small converters at the top turn the core's results into
 * types the surface can return and pass a CoreError on unchanged.
 */
#include "ops/recovery.h"

#include <utility>

#include "ops/login.h"

namespace kestrove::ffi::ops {

namespace account = coreapi::account;

namespace {

// Success of a void result has no value to hand on, so an empty monostate takes its place; an
// error is moved across as it is.
AccountResult<std::monostate> done(std::expected<void, coreapi::CoreError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::monostate{};
}

// The key is held by r, which ends with this call, so the returned buffer must own its bytes and
// not refer to the view. The error is tested first because r holds no key on failure.
AccountResult<core::SecretBuffer> new_key(std::expected<core::SecretKey32, coreapi::CoreError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return core::SecretBuffer(r->view());
}

AccountResult<records::NewRecoveryCode> new_code(std::expected<account::NewRecoveryCode, coreapi::CoreError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  records::NewRecoveryCode out;
  out.code = records::SecretText{std::move(r->code)};
  // The check is copied byte by byte while r still owns the bytes behind the view; the code above
  // is moved instead, so r->code must not be read after it.
  out.check.assign(r->check.view().begin(), r->check.view().end());
  return out;
}

}  // namespace

AccountResult<RecoveryRef> recovery_begin(std::string server, std::string email, core::SecretBuffer recovery_code) {
  auto begun = account::Recovery::begin(std::move(server), email, std::move(recovery_code));
  if (!begun) return std::unexpected(std::move(begun.error()));
  return RecoveryRef::make(std::move(*begun));
}

AccountResult<std::monostate> recovery_confirm_email_code(RecoveryRef self, core::SecretBuffer code) {
  return done((*self)->confirm_email_code(std::move(code)));
}
AccountResult<std::monostate> recovery_confirm_totp(RecoveryRef self, core::SecretBuffer code) {
  return done((*self)->confirm_totp(std::move(code)));
}
AccountResult<std::monostate> recovery_confirm_webauthn(RecoveryRef self, core::SecretBuffer assertion_json) {
  return done((*self)->confirm_webauthn(std::move(assertion_json)));
}
std::vector<records::Factor> recovery_factors(RecoveryRef self) { return factor_records((*self)->factors()); }

// Recovery goes on as an enrollment: success makes a second handle, of another type and with its
// own lifetime, and the recovery handle is not released here.
AccountResult<handles::Ref<EnrollmentObject>> recovery_set_password(RecoveryRef self, std::string home,
                                                                    core::SecretBuffer new_password) {
  auto enrollment = (*self)->set_password(std::move(home), std::move(new_password));
  if (!enrollment) return std::unexpected(std::move(enrollment.error()));
  return handles::Ref<EnrollmentObject>::make(std::move(*enrollment));
}

// This request can fail, so it returns a result; the other two flows return an optional, where an
// empty value means there is no request and no error can be reported.
AccountResult<std::string> recovery_webauthn_request(RecoveryRef self) { return (*self)->webauthn_request(); }

AccountResult<PasswordChangeRef> passwordchange_begin(std::string home, core::SecretBuffer current_password,
                                                      core::SecretBuffer new_password) {
  auto begun = account::PasswordChange::begin(std::move(home), std::move(current_password), std::move(new_password));
  if (!begun) return std::unexpected(std::move(begun.error()));
  return PasswordChangeRef::make(std::move(*begun));
}
std::vector<records::Factor> passwordchange_factors(PasswordChangeRef self) {
  return factor_records((*self)->factors());
}
AccountResult<core::SecretBuffer> passwordchange_finish_totp(PasswordChangeRef self, core::SecretBuffer code) {
  return new_key((*self)->finish_totp(std::move(code)));
}
AccountResult<core::SecretBuffer> passwordchange_finish_webauthn(PasswordChangeRef self,
                                                                 core::SecretBuffer assertion_json) {
  return new_key((*self)->finish_webauthn(std::move(assertion_json)));
}
std::optional<std::string> passwordchange_webauthn_request(PasswordChangeRef self) {
  return (*self)->webauthn_request();
}

AccountResult<RecoveryCodeResetRef> recoverycodereset_begin(std::string home, core::SecretBuffer kek) {
  // The core takes the key as a byte vector, so a second copy of the kek exists for the length of
  // the begin call.
  std::vector<std::uint8_t> key(kek.view().begin(), kek.view().end());
  auto begun = account::RecoveryCodeReset::begin(std::move(home), key);
  // Wiped after begin has read it and before the outcome is tested, so the error return and the
  // success return both leave the copy zeroed.
  core::secure_zero(key.data(), key.size());
  if (!begun) return std::unexpected(std::move(begun.error()));
  return RecoveryCodeResetRef::make(std::move(*begun));
}
std::vector<records::Factor> recoverycodereset_factors(RecoveryCodeResetRef self) {
  return factor_records((*self)->factors());
}
AccountResult<records::NewRecoveryCode> recoverycodereset_finish_totp(RecoveryCodeResetRef self,
                                                                      core::SecretBuffer code) {
  return new_code((*self)->finish_totp(std::move(code)));
}
AccountResult<records::NewRecoveryCode> recoverycodereset_finish_webauthn(RecoveryCodeResetRef self,
                                                                          core::SecretBuffer assertion_json) {
  return new_code((*self)->finish_webauthn(std::move(assertion_json)));
}
std::optional<std::string> recoverycodereset_webauthn_request(RecoveryCodeResetRef self) {
  return (*self)->webauthn_request();
}

}  // namespace kestrove::ffi::ops
