/*
 * Replaces the account's recovery code after a second factor. begin unlocks the stored profile
 * with the caller's key, starts a step-up and keeps the account secret and user id for later.
 * finish takes these out once, proves the factor, wraps the account secret under a freshly
 * generated code and sends the result to the server, again if the outcome stays unclear. The
 * code's display text and its check value are returned only after the server has accepted the
 * replacement.
 */
#include "kestrove/coreapi/account/recovery_code_reset.h"

#include <thread>
#include <utility>

#include "kestrove/client/account/enroll.h"
#include "kestrove/client/account/password.h"
#include "kestrove/client/api/auth.h"
#include "kestrove/client/unlock.h"
#include "kestrove/core/account.h"
#include "kestrove/core/recovery.h"

#include "account/helpers.h"
#include "account/session_internal.h"

namespace kestrove::coreapi::account {

namespace flow = client::account;

namespace {

// How often the identical registration is sent again when its outcome is unknown, and how far apart.
constexpr int kResends = 3;
// With three resends a registration goes out at most four times, with 3 x 1000 ms of requested
// pauses between them.
constexpr std::chrono::milliseconds kResendPause{1000};

// No answer, an unreadable one, or a server fault: the server may or may not have applied the request.
bool outcome_unknown(const client::ApiFailure& failure) {
  // A 503 is unknown and is sent again; a 409 is a definite answer and is not. A failure that is
  // neither a connection failure nor a server refusal counts as decided as well.
  if (failure.connection_failure() != nullptr) return true;
  const auto* refusal = failure.server();
  return refusal != nullptr && refusal->status >= 500;
}

}  // namespace

// What finish needs from the unlocked profile, kept so that it does not have to unlock again.
struct RecoveryCodeReset::Pending {
  struct Replacement {
    flow::StepUp step_up;
    core::AccountSecret account_secret;
    core::Id16 user_id;
  };
  std::optional<Replacement> replacement;
};

RecoveryCodeReset::RecoveryCodeReset(std::vector<Factor> factors, std::optional<std::string> webauthn_request,
                                     std::unique_ptr<Pending> pending, Environment env)
    : factors_(std::move(factors)),
      webauthn_request_(std::move(webauthn_request)),
      env_(std::move(env)),
      pending_(std::move(pending)) {}

RecoveryCodeReset::~RecoveryCodeReset() = default;

std::expected<std::shared_ptr<RecoveryCodeReset>, CoreError> RecoveryCodeReset::begin(std::string home,
                                                                                      std::vector<std::uint8_t>& kek,
                                                                                      const Environment& env) {
  auto key = kek_from(kek);
  if (!key) return std::unexpected(CoreError::internal("kek_length"));
  auto checked = checked_path(std::move(home));
  if (!checked) return std::unexpected(checked.error());
  auto profile = flow::password::load_profile(*checked);
  if (!profile) return std::unexpected(core_error(profile.error()));
  auto unlocked = client::keys::unlock_with_kek(*profile, *key);
  // A failed unlock is reported as a storage failure, since the flows' failure type is what
  // core_error translates.
  if (!unlocked) return std::unexpected(core_error(flow::login::Failure::storage(std::move(unlocked.error()))));
  auto step_up = flow::StepUp::start(*profile, *checked, *unlocked, *env.random);
  if (!step_up) return std::unexpected(core_error(step_up.error()));

  auto factors = factors_of(step_up->factors());
  auto request = step_up->webauthn_request();
  auto pending = std::make_unique<Pending>();
  // The step-up and the account secret are moved out here, so StepUp::start has to use the
  // unlocked keys, and the factors and request have to be read, before this point.
  pending->replacement.emplace(
      Pending::Replacement{std::move(*step_up), std::move(unlocked->account), profile->user_id});
  return std::shared_ptr<RecoveryCodeReset>(
      new RecoveryCodeReset(std::move(factors), std::move(request), std::move(pending), env));
}

std::expected<NewRecoveryCode, CoreError> RecoveryCodeReset::finish_totp(core::SecretBuffer code) {
  return finish(Factor::Totp, std::move(code));
}

std::expected<NewRecoveryCode, CoreError> RecoveryCodeReset::finish_webauthn(core::SecretBuffer assertion_json) {
  return finish(Factor::WebAuthn, std::move(assertion_json));
}

std::expected<NewRecoveryCode, CoreError> RecoveryCodeReset::finish(Factor kind, core::SecretBuffer answer_text) {
  // Building the answer wipes answer_text, so the text is gone even when no replacement is left.
  const flow::SecondFactor answer = answer_of(kind, answer_text);
  std::optional<Pending::Replacement> replacement;
  {
    std::scoped_lock lock(mutex_);
    // Only one finish can get the replacement. The mutex is free again before the sends and pauses
    // below, so another caller is refused without waiting through them.
    replacement.swap(pending_->replacement);
  }
  if (!replacement) return std::unexpected(CoreError::of(CoreError::Kind::NotLoggedIn));
  // A refused answer ends here, before a code exists, and the replacement is spent: a new attempt
  // starts at begin.
  if (auto proven = replacement->step_up.finish(answer); !proven) return std::unexpected(core_error(proven.error()));

  // Generated once, outside the loop: wrapping, authentication value, display text and check must
  // all come from the same code, or the user would be shown one that does not fit what the server
  // holds.
  auto code = core::RecoveryCode::generate(*env_.random);
  const core::Bytes wrapped = core::account::wrap_account_secret_for_recovery(replacement->account_secret,
                                                                              replacement->user_id, code, *env_.random);
  const auto auth = code.recovery_auth();
  auto sent = client::api::replace_recovery_code(replacement->step_up.api(), auth.view(), wrapped);
  // Stops at the first success or definite refusal. A 503 followed by a 409 ends after one resend,
  // with the 409 as the error.
  for (int resent = 0; !sent && outcome_unknown(sent.error()) && resent < kResends; ++resent) {
    // The same code and wrapping again: a second arrival changes nothing on the server.
    if (env_.pause) {
      // An injected pause takes the place of the real sleep, so the resends can run without
      // waiting.
      env_.pause(kResendPause);
    } else {
      std::this_thread::sleep_for(kResendPause);
    }
    sent = client::api::replace_recovery_code(replacement->step_up.api(), auth.view(), wrapped);
  }
  if (!sent) return std::unexpected(core_error(flow::login::Failure::from(sent.error())));
  return NewRecoveryCode{code.to_display(), flow::enroll::recovery_check(replacement->account_secret, code)};
}

}  // namespace kestrove::coreapi::account
