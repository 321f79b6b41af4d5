// The bodies of the exports of the recovery, password-change and recovery-code-reset objects: begin and every
// confirmation, finish and request that reaches the server run on the pool; the factor lists and stored requests
// answer from what the object kept. Passwords, codes and answers arrive in wiping storage; the new key of a
// password change and a new recovery code leave in it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "handles/handles.h"
#include "kestrove/core/secret.h"
#include "ops/objects.h"
#include "records/account.h"

namespace kestrove::ffi::ops {

using RecoveryRef = handles::Ref<RecoveryObject>;
using PasswordChangeRef = handles::Ref<PasswordChangeObject>;
using RecoveryCodeResetRef = handles::Ref<RecoveryCodeResetObject>;
template <class T>
using AccountResult = std::expected<T, coreapi::CoreError>;

AccountResult<RecoveryRef> recovery_begin(std::string server, std::string email, core::SecretBuffer recovery_code);
AccountResult<std::monostate> recovery_confirm_email_code(RecoveryRef self, core::SecretBuffer code);
AccountResult<std::monostate> recovery_confirm_totp(RecoveryRef self, core::SecretBuffer code);
AccountResult<std::monostate> recovery_confirm_webauthn(RecoveryRef self, core::SecretBuffer assertion_json);
std::vector<records::Factor> recovery_factors(RecoveryRef self);
AccountResult<handles::Ref<EnrollmentObject>> recovery_set_password(RecoveryRef self, std::string home,
                                                                    core::SecretBuffer new_password);
AccountResult<std::string> recovery_webauthn_request(RecoveryRef self);

AccountResult<PasswordChangeRef> passwordchange_begin(std::string home, core::SecretBuffer current_password,
                                                      core::SecretBuffer new_password);
std::vector<records::Factor> passwordchange_factors(PasswordChangeRef self);
AccountResult<core::SecretBuffer> passwordchange_finish_totp(PasswordChangeRef self, core::SecretBuffer code);
AccountResult<core::SecretBuffer> passwordchange_finish_webauthn(PasswordChangeRef self,
                                                                 core::SecretBuffer assertion_json);
std::optional<std::string> passwordchange_webauthn_request(PasswordChangeRef self);

AccountResult<RecoveryCodeResetRef> recoverycodereset_begin(std::string home, core::SecretBuffer kek);
std::vector<records::Factor> recoverycodereset_factors(RecoveryCodeResetRef self);
AccountResult<records::NewRecoveryCode> recoverycodereset_finish_totp(RecoveryCodeResetRef self,
                                                                      core::SecretBuffer code);
AccountResult<records::NewRecoveryCode> recoverycodereset_finish_webauthn(RecoveryCodeResetRef self,
                                                                          core::SecretBuffer assertion_json);
std::optional<std::string> recoverycodereset_webauthn_request(RecoveryCodeResetRef self);

}  // namespace kestrove::ffi::ops
