// What the account objects share beside helpers.h: the Session of a signed-in result, the client flows' view of an
// Environment, and the one step from a flow's failure kind to a CoreError.
#pragma once

#include <vector>

#include "kestrove/client/account/account_error.h"
#include "kestrove/client/account/login.h"
#include "kestrove/client/account/webauthn.h"
#include "kestrove/coreapi/account/session.h"
#include "kestrove/coreapi/error/core_error.h"

namespace kestrove::coreapi::account {

// The Session of a login or enrolment result; the result's key is moved out (its copy wiped). No recovery check.
Session session_from(client::account::login::LoggedIn logged_in);

// The random source and clock of `env` as the client flows take them; no stop flag.
client::account::login::Environment flow_env(const Environment& env);

// The factors as the flows name them, order kept.
std::vector<Factor> factors_of(const std::vector<client::account::FactorKind>& kinds);

// A second-factor answer of `kind` made from `text`, which is wiped.
client::account::SecondFactor answer_of(Factor kind, core::SecretBuffer& text);

// The flows' failures cross by their kind alone: the client error that explains them stays behind.
inline CoreError core_error(const client::account::AccountError& kind) { return CoreError::from(kind); }
inline CoreError core_error(const client::account::login::Failure& failure) { return CoreError::from(failure.kind); }

}  // namespace kestrove::coreapi::account
