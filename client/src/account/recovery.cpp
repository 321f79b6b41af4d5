// Account recovery: start, confirmation, the new password's keys and the hand-over to the enrolment.
#include "kestrove/client/account/recovery.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kestrove/client/account/login.h"
#include "kestrove/client/account/password.h"
#include "kestrove/client/api/enroll.h"
#include "kestrove/client/contacts.h"
#include "account/shared_internal.h"

namespace kestrove::client::account {
namespace {

using login::Failure;
using Kind = AccountError::Kind;

// Used for a code that does not parse, and also when a spent or completed object is called again,
// so both read alike to the user.
Failure wrong_recovery_code() { return Failure::of(AccountError::of(Kind::WrongRecoveryCode)); }

// Keeps only the Api of what login::connect returns; a failed connect passes its failure on as it
// is.
login::Result<api::Api> connect_api(std::string_view server) {
  auto connected = login::connect(server);
  if (!connected) return std::unexpected(std::move(connected.error()));
  return std::move(connected->api);
}

}  // namespace

namespace recovery {

// Every server call in this flow turns its failure into the user's answer here. Only an
// unauthorized reply becomes WrongRecoveryCode, with the reply's failure attached; all others go
// through Failure::from. As confirm() and complete() use it too, a refused second factor or reset
// token also reads as a wrong recovery code.
Failure refused(const ApiFailure& failure) {
  if (is_unauthorized(failure)) return Failure::with(AccountError::of(Kind::WrongRecoveryCode), failure);
  return Failure::from(failure);
}

// Makes the copy through the code's display text and parses that again. A text that does not parse
// back is a protocol failure, not a wrong code: the user's input was already accepted by start().
login::Result<core::RecoveryCode> copy_code(const core::RecoveryCode& code) {
  auto display = code.to_display();
  auto copy = core::RecoveryCode::parse(display.text());
  // Wiped before the result is looked at, so the text is gone on the failure path too.
  display.wipe();
  if (!copy) return std::unexpected(Failure::protocol(code::kRecoveryCode));
  return std::move(*copy);
}

// Opens the account secret with the recovery code and wraps the same secret anew under the new
// password, so the account keeps its secret. Takes `code` by value because the result carries it
// on to the enrolment.
login::Result<RecoveredKeys> new_keys(core::ByteView wrapped_recovery_secret, const core::Id16& user,
                                      core::RecoveryCode code, std::string_view new_password,
                                      core::RandomSource& random) {
  auto secret = core::account::unwrap_account_secret_with_recovery(wrapped_recovery_secret, user, code);
  if (!secret) return std::unexpected(Failure::protocol(code::kSecretUnopened));
  auto keys = new_password_keys(*secret, user, new_password, random);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // The secret and the code are moved only here, after both steps above have used them.
  return RecoveredKeys{std::move(keys->kdf_params), std::move(keys->wrapped_account_secret),
                       std::move(keys->auth_key),   std::move(keys->kek),
                       std::move(*secret),          std::move(code)};
}

}  // namespace recovery

// The first step: trades the recovery code for a token that the later calls must present. A code
// that does not parse fails before a connection is made.
login::Result<PendingRecovery> PendingRecovery::start(std::string_view server, std::string_view email,
                                                      std::string_view code_text) {
  auto code = core::RecoveryCode::parse(code_text);
  if (!code) return std::unexpected(wrong_recovery_code());
  auto api = connect_api(server);
  if (!api) return std::unexpected(std::move(api.error()));
  const std::string address = contacts::normalize_email(email);
  // The request carries the recovery_auth() value, not the code; the code stays in the object,
  // where confirm() needs it to open the wrapped secret.
  const auto auth = code->recovery_auth();
  auto token = api::recovery_start(*api, address, auth.view());
  // A code the server does not know is a wrong recovery code, not a failed login.
  if (!token) return std::unexpected(recovery::refused(token.error()));
  // Copied out before the return: the arguments there are evaluated in no fixed order, so the Api
  // could already have been moved from.
  std::string checked = api->server_url();
  return PendingRecovery(std::move(*api), std::move(checked), address, std::move(*token), std::move(*code));
}

// Does not spend the recovery, so it can be asked again until confirm() has succeeded at the
// server.
login::Result<std::string> PendingRecovery::webauthn_options() {
  if (spent_) return std::unexpected(wrong_recovery_code());
  auto options = api::recovery_webauthn_options(api_, recovery_token_.text());
  if (!options) return std::unexpected(recovery::refused(options.error()));
  return options->dump();
}

// Sends the second factor and, once it is accepted, hands over to RecoveryUnlocked. A refusal
// before that point leaves the object usable, so the user can try another answer.
login::Result<RecoveryUnlocked> PendingRecovery::confirm(const RecoveryProof& proof) {
  if (spent_) return std::unexpected(wrong_recovery_code());
  std::optional<api::RecoveryProofJson> body;
  switch (proof.kind()) {
    case RecoveryProof::Kind::EmailCode: {
      const std::string_view digits = io::trim(proof.answer());
      // Exactly eight ASCII digits: "1234567" has seven and is answered with WrongCode here,
      // without a request to the server.
      if (digits.size() != 8 || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(Failure::of(AccountError::of(Kind::WrongCode)));
      }
      body.emplace(api::RecoveryProofJson::EmailCode{digits});
      break;
    }
    case RecoveryProof::Kind::Totp:
      // No check of length or digits here; the server judges this answer.
      body.emplace(api::RecoveryProofJson::Totp{io::trim(proof.answer())});
      break;
    case RecoveryProof::Kind::Webauthn: {
      auto parsed = read_webauthn_answer(proof.answer());
      if (!parsed) return std::unexpected(Failure::protocol(code::kWebauthnAnswer));
      body.emplace(api::RecoveryProofJson::Webauthn{std::move(*parsed)});
      break;
    }
  }
  auto confirmed = api::recovery_second_factor(api_, recovery_token_.text(), *body);
  if (!confirmed) return std::unexpected(recovery::refused(confirmed.error()));
  // Set as soon as the server has accepted the factor, ahead of the steps that can still fail:
  // after a failure below, the recovery must begin again with start().
  spent_ = true;

  // The code must open what the server returned for this account; the secret is only checked here.
  if (!core::account::unwrap_account_secret_with_recovery(confirmed->wrapped_recovery_secret, confirmed->user_id,
                                                          code_)) {
    return std::unexpected(Failure::protocol(code::kSecretUnopened));
  }
  // The next step gets a connection of its own; `api_` stays with this object.
  auto api = connect_api(server_);
  if (!api) return std::unexpected(std::move(api.error()));
  auto code = recovery::copy_code(code_);
  if (!code) return std::unexpected(std::move(code.error()));
  return RecoveryUnlocked(std::move(*api), server_, email_, confirmed->user_id,
                          std::move(confirmed->wrapped_recovery_secret), std::move(confirmed->reset_token),
                          std::move(*code));
}

// Sets the new password. The checks that need no server come first, then the slow derivation, then
// the request, so a weak password or an occupied `home` costs neither.
login::Result<PendingEnrollment> RecoveryUnlocked::complete(const std::filesystem::path& home,
                                                            std::string_view new_password, core::RandomSource& random) {
  if (completed_) return std::unexpected(wrong_recovery_code());
  if (auto usable = check_new_password(new_password); !usable) return std::unexpected(std::move(usable.error()));
  auto loaded = Profile::load(home);
  if (!loaded) return std::unexpected(Failure::storage(std::move(loaded.error())));
  // Any profile in `home` stops the recovery, even one of the same user.
  if (*loaded) return std::unexpected(Failure::of(AccountError::of(Kind::OtherAccount)));
  // new_keys consumes its code, so it gets a copy; `code_` remains for another call if this one
  // fails before completion.
  auto code = recovery::copy_code(code_);
  if (!code) return std::unexpected(std::move(code.error()));

  // The lambda borrows the password, the random source and the members by reference, so they must
  // live until the work has ended.
  auto made = login::off_worker(
      [&] { return recovery::new_keys(wrapped_recovery_secret_, user_id_, std::move(*code), new_password, random); });
  // Two layers: the outer failure means the work gave no result, the inner one comes from new_keys
  // itself.
  if (!made) return std::unexpected(std::move(made.error()));
  if (!*made) return std::unexpected(std::move(made->error()));
  auto& keys = **made;

  // Holds a view of `keys.auth_key`, so the keys are moved on only after the request. The
  // unwrapped secret, the kek and the recovery code are not part of it.
  const api::RecoveryMaterial material{.kdf_params = keys.kdf_params,
                                       .auth_key = keys.auth_key.view(),
                                       .wrapped_account_secret = keys.wrapped_account_secret};
  auto enrollment = api::recovery_complete(api_, reset_token_.text(), material);
  if (!enrollment) return std::unexpected(recovery::refused(enrollment.error()));
  // From here the server has the new password's material, so a second call is refused even if the
  // connection below fails.
  completed_ = true;

  auto api = connect_api(server_);
  if (!api) return std::unexpected(std::move(api.error()));
  return PendingEnrollment::from_recovery(PendingEnrollment::Recovered{
      std::move(*api), server_, email_, std::move(keys.kdf_params), std::move(*enrollment), user_id_,
      std::move(keys.kek), std::move(keys.account_secret), std::move(keys.recovery_code)});
}

}  // namespace kestrove::client::account
