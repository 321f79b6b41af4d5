// How an account step fails: the pair of its kind (AccountError, what the layers above branch on) and the
// client error that explains it (what the user reads). The constructors are the one place that decides which
// kind a cause gets. Also Quiet, the interaction object of a login: it asks nothing and shows nothing, so a
// question that would need a person's answer fails the step instead of waiting for one.
// Failure is plain owned data; a Quiet holds nothing and may be used from any thread.
#pragma once

#include <expected>
#include <string_view>

#include "kestrove/client/account/account_error.h"
#include "kestrove/client/api/failure.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/io.h"

namespace kestrove::client::account::login {

// The text of Quiet's refused questions.
inline constexpr std::string_view kNoQuestions = "Inloggen stelt geen vragen.";

struct Failure {
  AccountError kind;
  ClientError cause;

  // The kind, with the client error made from it as cause.
  static Failure of(AccountError kind);
  // A failure to load, lock or save the profile: ProfileStorage "profile_damaged" when `error` is the damaged
  // profile case, else "profile_io"; `error` is kept as the cause.
  static Failure storage(ClientError error);
  // Protocol with `word`, its cause made from that kind.
  static Failure protocol(std::string_view word);
  // `kind` as given (the step knows what the refusal means), the cause made from the server failure.
  static Failure with(AccountError kind, const ApiFailure& failure);
  // The cause made from the server failure, the kind classified from the cause.
  static Failure from(const ApiFailure& failure);
  // The kind classified from `error`, which becomes the cause.
  static Failure from(ClientError error);

  friend bool operator==(const Failure&, const Failure&) = default;
};

template <class T>
using Result = std::expected<T, Failure>;

// The login flow's interaction object (client/io.h).
using Quiet = QuietIo<kNoQuestions>;

}  // namespace kestrove::client::account::login
