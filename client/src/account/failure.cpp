/*
 * Builds the login steps' failures, each pairing an account error kind with the client error
 * behind it, by deriving one from the other or by taking the kind from the caller.
 */
#include "kestrove/client/account/failure.h"

#include <string>
#include <utility>

namespace kestrove::client::account::login {

// The cause is derived before kind is moved into the result.
Failure Failure::of(AccountError kind) {
  auto cause = kind.to_client_error();
  return Failure{std::move(kind), std::move(cause)};
}

Failure Failure::storage(ClientError error) {
  const auto word = error.kind() == ClientError::Kind::ProfileDamaged ? code::kProfileDamaged : code::kProfileIo;
  return Failure{AccountError::profile_storage(word), std::move(error)};
}

Failure Failure::protocol(std::string_view word) { return of(AccountError::protocol(word)); }

Failure Failure::with(AccountError kind, const ApiFailure& failure) {
  return Failure{std::move(kind), ClientError::from(failure)};
}

Failure Failure::from(const ApiFailure& failure) { return from(ClientError::from(failure)); }

// classify must read error before the move gives it away.
Failure Failure::from(ClientError error) {
  auto kind = AccountError::classify(error);
  return Failure{std::move(kind), std::move(error)};
}

}  // namespace kestrove::client::account::login
