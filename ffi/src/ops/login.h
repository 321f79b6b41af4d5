// The bodies of the login object's exports: begin and the two finishes run on the pool (they reach the server);
// the three accessors answer from what the login kept when it began. Passwords, codes and answers arrive in
// wiping storage and go to the object as they came; the session's key leaves in wiping storage too.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handles/handles.h"
#include "kestrove/core/secret.h"
#include "kestrove/coreapi/account/login.h"
#include "ops/objects.h"
#include "records/account.h"

namespace kestrove::ffi::ops {

using LoginRef = handles::Ref<LoginObject>;

// The session as the surface writes it.
records::Session session_record(coreapi::account::Session session);
std::vector<records::Factor> factor_records(const std::vector<coreapi::account::Factor>& factors);

std::expected<LoginRef, coreapi::CoreError> login_begin(std::string home, std::string server, std::string email,
                                                        core::SecretBuffer password, std::string device_name);
std::vector<records::Factor> login_factors(LoginRef self);
std::expected<records::Session, coreapi::CoreError> login_finish_totp(LoginRef self, core::SecretBuffer code,
                                                                      std::optional<core::SecretBuffer> old_password);
std::expected<records::Session, coreapi::CoreError> login_finish_webauthn(
    LoginRef self, core::SecretBuffer assertion_json, std::optional<core::SecretBuffer> old_password);
bool login_needs_old_password(LoginRef self);
std::optional<std::string> login_webauthn_request(LoginRef self);

}  // namespace kestrove::ffi::ops
