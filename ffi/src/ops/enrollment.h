// The bodies of the enrolment object's exports: accept, the two starts and the two finishes run on the pool
// (they reach the server); the recovery code and its check answer from what the object kept. The recovery code
// and the one-time code's set-up link, which holds the factor's secret, leave in wiping storage.
#pragma once

#include <expected>
#include <string>

#include "handles/handles.h"
#include "kestrove/core/secret.h"
#include "kestrove/coreapi/account/enrollment.h"
#include "ops/objects.h"
#include "records/account.h"

namespace kestrove::ffi::ops {

using EnrollmentRef = handles::Ref<EnrollmentObject>;

std::expected<EnrollmentRef, coreapi::CoreError> enrollment_accept(std::string server, std::string link,
                                                                  core::SecretBuffer password);
core::SecretBuffer enrollment_recovery_check(EnrollmentRef self);
core::SecretBuffer enrollment_recovery_code(EnrollmentRef self);
std::expected<records::Session, coreapi::CoreError> enrollment_totp_finish(EnrollmentRef self, std::string home,
                                                                           core::SecretBuffer code,
                                                                           std::string factor_name,
                                                                           std::string device_name);
std::expected<core::SecretBuffer, coreapi::CoreError> enrollment_totp_start(EnrollmentRef self);
std::expected<records::Session, coreapi::CoreError> enrollment_webauthn_finish(EnrollmentRef self, std::string home,
                                                                               core::SecretBuffer attestation_json,
                                                                               std::string factor_name,
                                                                               std::string device_name);
std::expected<std::string, coreapi::CoreError> enrollment_webauthn_start(EnrollmentRef self);

}  // namespace kestrove::ffi::ops
