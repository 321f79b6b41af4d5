/*
 * Takes an enrolment from its invitation link to a session record. Accepting puts the enrolment
 * into a counted block, and the later calls reach it through the reference they are given. Both
 * finishes end in enrolled_record, which uses the login code's session_record, so a session has
 * the same shape whichever way it began.
 */
#include "ops/enrollment.h"

#include <utility>

#include "ops/login.h"

namespace kestrove::ffi::ops {

namespace account = coreapi::account;

namespace {
// Passes an error through untouched and converts the session otherwise; the check comes first
// because dereferencing an expected that holds an error is undefined.
std::expected<records::Session, coreapi::CoreError> enrolled_record(std::expected<account::Session, coreapi::CoreError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return session_record(std::move(*r));
}
}  // namespace

std::expected<EnrollmentRef, coreapi::CoreError> enrollment_accept(std::string server, std::string link,
                                                                  core::SecretBuffer password) {
  auto accepted = account::Enrollment::accept(std::move(server), link, std::move(password));
  // Wiped before the result is looked at, so a refused invitation leaves no readable link in this
  // string either.
  core::secure_zero(link.data(), link.size());
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  // The new block starts with a count of 1, and the returned reference is that one.
  return EnrollmentRef::make(std::move(*accepted));
}

core::SecretBuffer enrollment_recovery_check(EnrollmentRef self) {
  // Builds a separate buffer from the view, because the reference may be the last one and its
  // object would then go when this call ends.
  return core::SecretBuffer((*self)->recovery_check().view());
}

core::SecretBuffer enrollment_recovery_code(EnrollmentRef self) { return (*self)->recovery_code(); }

std::expected<records::Session, coreapi::CoreError> enrollment_totp_finish(EnrollmentRef self, std::string home,
                                                                           core::SecretBuffer code,
                                                                           std::string factor_name,
                                                                           std::string device_name) {
  // The reference is held by value, which keeps the enrolment alive until the call is over, even
  // if the caller frees its handle meanwhile.
  return enrolled_record((*self)->totp_finish(std::move(home), std::move(code), factor_name, device_name));
}

std::expected<core::SecretBuffer, coreapi::CoreError> enrollment_totp_start(EnrollmentRef self) {
  return (*self)->totp_start();
}

std::expected<records::Session, coreapi::CoreError> enrollment_webauthn_finish(EnrollmentRef self, std::string home,
                                                                               core::SecretBuffer attestation_json,
                                                                               std::string factor_name,
                                                                               std::string device_name) {
  return enrolled_record((*self)->webauthn_finish(std::move(home), std::move(attestation_json), factor_name, device_name));
}

std::expected<std::string, coreapi::CoreError> enrollment_webauthn_start(EnrollmentRef self) {
  return (*self)->webauthn_start();
}

}  // namespace kestrove::ffi::ops
