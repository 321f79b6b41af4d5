/*
 * Recovers an account in a fixed order of states: begin starts a pending recovery from the
 * recovery code, an accepted proof turns it into an unlocked one, and set_password completes that
 * and hands back an Enrollment. The state sits in one variant behind a mutex, and a call made out
 * of turn finds another alternative there and gets NotLoggedIn. verify_recovery_code stands apart
 * from this and tests a typed code against a stored check value.
 */
#include "kestrove/coreapi/account/recovery.h"

#include <utility>
#include <variant>

#include "kestrove/client/account/enroll.h"
#include "kestrove/client/account/recovery.h"

#include "account/enrollment_internal.h"
#include "account/helpers.h"
#include "account/session_internal.h"

namespace kestrove::coreapi::account {

namespace flow = client::account;
using K = CoreError::Kind;

// Completed holds no data: moving to it destroys the unlocked recovery and makes the state lookups
// of the other methods fail.
struct Recovery::State {
  struct Completed {};
  std::variant<flow::PendingRecovery, flow::RecoveryUnlocked, Completed> value;
};

Recovery::Recovery(std::unique_ptr<State> state, Environment env) : env_(env), state_(std::move(state)) {}

Recovery::~Recovery() = default;

std::expected<std::shared_ptr<Recovery>, CoreError> Recovery::begin(std::string server, std::string_view email,
                                                                    core::SecretBuffer recovery_code,
                                                                    const Environment& env) {
  // The code is parsed before the address is looked at; a code the server refuses is a wrong recovery code too.
  auto started = flow::PendingRecovery::start(server, email, recovery_code.text());
  // Wiped before the error check, so a refused code does not stay in memory here either.
  recovery_code.wipe();
  if (!started) return std::unexpected(core_error(started.error()));
  auto state = std::make_unique<State>(State{std::move(*started)});
  return std::shared_ptr<Recovery>(new Recovery(std::move(state), env));
}

std::expected<void, CoreError> Recovery::confirm_email_code(core::SecretBuffer code) {
  return confirm(Proof::EmailCode, std::move(code));
}

std::expected<void, CoreError> Recovery::confirm_totp(core::SecretBuffer code) {
  return confirm(Proof::Totp, std::move(code));
}

std::expected<void, CoreError> Recovery::confirm_webauthn(core::SecretBuffer assertion_json) {
  return confirm(Proof::WebAuthn, std::move(assertion_json));
}

std::expected<void, CoreError> Recovery::confirm(Proof kind, core::SecretBuffer answer) {
  using P = flow::RecoveryProof::Kind;
  const flow::RecoveryProof proof(
      kind == Proof::EmailCode ? P::EmailCode : (kind == Proof::Totp ? P::Totp : P::Webauthn), answer.text());
  // The proof is built and the input wiped before the state is checked, so an answer given out of
  // turn is wiped too.
  answer.wipe();

  // Held across the confirmation itself: a second call waits and then sees the state this one
  // left.
  std::scoped_lock lock(mutex_);
  auto* started = std::get_if<flow::PendingRecovery>(&state_->value);
  if (started == nullptr) return std::unexpected(CoreError::of(K::NotLoggedIn));
  // Once the server accepted a proof, the pending recovery refuses every further one itself.
  auto unlocked = started->confirm(proof);
  // A refused proof leaves the variant as it was, so the caller can try again on the same object.
  if (!unlocked) return std::unexpected(core_error(unlocked.error()));
  // Replacing the alternative destroys the pending recovery that started points to; the pointer
  // must not be used after this.
  state_->value.emplace<flow::RecoveryUnlocked>(std::move(*unlocked));
  return {};
}

std::expected<std::string, CoreError> Recovery::webauthn_request() {
  std::scoped_lock lock(mutex_);
  // The request can be fetched only before a proof is accepted; after that the pending recovery is
  // gone.
  auto* started = std::get_if<flow::PendingRecovery>(&state_->value);
  if (started == nullptr) return std::unexpected(CoreError::of(K::NotLoggedIn));
  auto options = started->webauthn_options();
  if (!options) return std::unexpected(core_error(options.error()));
  return std::move(*options);
}

std::expected<std::shared_ptr<Enrollment>, CoreError> Recovery::set_password(std::string home,
                                                                             core::SecretBuffer new_password) {
  // The path is checked before the state, so a bad home is reported even when no proof has been
  // accepted yet.
  auto checked = checked_path(std::move(home));
  if (!checked) return std::unexpected(checked.error());

  std::scoped_lock lock(mutex_);
  auto* confirmed = std::get_if<flow::RecoveryUnlocked>(&state_->value);
  if (confirmed == nullptr) return std::unexpected(CoreError::of(K::NotLoggedIn));
  // After an accepted completion the unlocked recovery refuses another itself.
  auto pending = confirmed->complete(*checked, new_password.text(), *env_.random);
  new_password.wipe();
  // On failure the state stays unlocked, and set_password can be called again with no new proof.
  if (!pending) return std::unexpected(core_error(pending.error()));
  // The recovery is marked spent before the enrolment is built, so whatever comes of that step, no
  // second completion starts from here.
  state_->value.emplace<State::Completed>();
  return EnrollmentAccess::from_pending(std::move(*pending), env_);
}

std::expected<bool, CoreError> verify_recovery_code(std::string home, std::vector<std::uint8_t>& kek,
                                                    std::span<const std::uint8_t> check, core::SecretBuffer input) {
  auto key = kek_from(kek);
  // A key that kek_from rejects or a check of another length counts as no match, not as an error.
  // The equal length also lets the copy below fill the key exactly.
  if (!key || check.size() != core::SecretKey32::kSize) return false;
  auto checked = checked_path(std::move(home));
  if (!checked) return std::unexpected(checked.error());
  core::SecretKey32 expected;
  std::ranges::copy(check, expected.fill().begin());
  auto verified = flow::enroll::verify_recovery_code(*checked, *key, expected, input.text());
  input.wipe();
  if (!verified) return std::unexpected(core_error(verified.error()));
  return *verified;
}

}  // namespace kestrove::coreapi::account
