/*
 * Takes a new user from an invitation link to a signed-in Session. accept checks the link, looks
 * the invitation up and builds an Enrollment around the pending enrolment; from_pending does the
 * same for a pending enrolment that already exists. The caller then starts a factor and answers it
 * through totp_finish or webauthn_finish, which share finish. The start and finish calls all work
 * on the one pending enrolment and take mutex_ for their whole run of it, so they go one at a
 * time.
 */
#include "kestrove/coreapi/account/enrollment.h"

#include <utility>

#include "kestrove/client/account/enroll.h"
#include "kestrove/client/account/failure.h"
#include "kestrove/client/account/webauthn.h"

#include "account/enrollment_internal.h"
#include "account/helpers.h"
#include "account/session_internal.h"

namespace kestrove::coreapi::account {

namespace flow = client::account;
using K = CoreError::Kind;

// Holds the environment by value next to the enrolment, because finish needs it again long after
// accept has returned.
struct Enrollment::Pending {
  flow::PendingEnrollment enrollment;
  Environment env;
};

// A link without a usable token fails before the server is asked. Nothing is kept from this
// lookup: accept makes its own.
std::expected<Invitation, CoreError> lookup_invitation(std::string server, std::string_view link) {
  auto token = flow::enroll::invitation_token(link);
  if (!token) return std::unexpected(core_error(token.error()));
  auto info = flow::enroll::lookup_invitation(server, token->text());
  if (!info) return std::unexpected(core_error(info.error()));
  return Invitation{info->user_id.to_uuid_text(), std::move(info->email), std::move(info->role)};
}

std::shared_ptr<Enrollment> EnrollmentAccess::from_pending(flow::PendingEnrollment pending, const Environment& env) {
  // Code and check are taken out first, since `pending` is moved into `held` two lines below. The
  // check is cloned, so the enrolment keeps its own.
  auto code = pending.recovery_code();
  auto check = pending.recovery_check().clone();
  auto held = std::make_unique<Enrollment::Pending>(Enrollment::Pending{std::move(pending), env});
  return std::shared_ptr<Enrollment>(new Enrollment(std::move(code), std::move(check), std::move(held)));
}

Enrollment::Enrollment(core::SecretBuffer recovery_code, core::SecretKey32 recovery_check,
                       std::unique_ptr<Pending> pending)
    : recovery_code_(std::move(recovery_code)),
      recovery_check_(std::move(recovery_check)),
      pending_(std::move(pending)) {}

// Defined here because Pending is a complete type only in this file, and the unique_ptr needs that
// to delete it.
Enrollment::~Enrollment() = default;

std::expected<std::shared_ptr<Enrollment>, CoreError> Enrollment::accept(std::string server, std::string_view link,
                                                                         core::SecretBuffer password,
                                                                         const Environment& env) {
  auto token = flow::enroll::invitation_token(link);
  if (!token) return std::unexpected(core_error(token.error()));
  auto invitation = flow::enroll::lookup_invitation(server, token->text());
  if (!invitation) return std::unexpected(core_error(invitation.error()));
  auto pending = flow::accept_invitation(server, token->text(), *invitation, password.text(), *env.random);
  // Wiped before the result is looked at, so a refused acceptance clears the password just as a
  // successful one does.
  password.wipe();
  if (!pending) return std::unexpected(core_error(pending.error()));
  return EnrollmentAccess::from_pending(std::move(*pending), env);
}

std::expected<core::SecretBuffer, CoreError> Enrollment::totp_start() {
  std::scoped_lock lock(mutex_);
  auto started = pending_->enrollment.totp_start();
  if (!started) return std::unexpected(core_error(started.error()));
  return std::move(*started);
}

std::expected<std::string, CoreError> Enrollment::webauthn_start() {
  std::scoped_lock lock(mutex_);
  auto started = pending_->enrollment.webauthn_start();
  if (!started) return std::unexpected(core_error(started.error()));
  return std::move(*started);
}

std::expected<Session, CoreError> Enrollment::totp_finish(std::string home, core::SecretBuffer code,
                                                          std::string_view factor_name, std::string_view device_name) {
  return finish(std::move(home), Factor::Totp, std::move(code), factor_name, device_name);
}

std::expected<Session, CoreError> Enrollment::webauthn_finish(std::string home, core::SecretBuffer attestation_json,
                                                              std::string_view factor_name,
                                                              std::string_view device_name) {
  return finish(std::move(home), Factor::WebAuthn, std::move(attestation_json), factor_name, device_name);
}

std::expected<Session, CoreError> Enrollment::finish(std::string home, Factor kind, core::SecretBuffer answer_text,
                                                     std::string_view factor_name, std::string_view device_name) {
  const flow::SecondFactor answer = answer_of(kind, answer_text);
  // Runs before the lock and before the enrolment is touched: a home such as "profiles/a" gives
  // Storage "path" and leaves the enrolment as it was, while "/profiles/a" passes.
  auto checked = checked_path(std::move(home));
  if (!checked) return std::unexpected(checked.error());

  std::scoped_lock lock(mutex_);
  flow::PendingEnrollment& pending = pending_->enrollment;
  // A passkey answer that is not JSON is refused before the home is looked at.
  if (kind == Factor::WebAuthn) {
    // Asked before the answer is parsed, so a spent enrolment reports EnrollmentSpent even when
    // the answer is malformed too.
    if (!pending.live()) return std::unexpected(CoreError::of(K::EnrollmentSpent));
    if (!flow::read_webauthn_answer(answer.answer())) {
      return std::unexpected(core_error(flow::AccountError::protocol(flow::code::kWebauthnAnswer)));
    }
  }
  flow::login::Quiet quiet;
  // The enrolment is used in place and not moved out, so pending_ stays valid for later calls
  // whatever the outcome.
  auto enrolled = pending.finish(*checked, answer, factor_name, device_name, client::Confirm{client::Confirm::Ask{}},
                                 quiet, flow_env(pending_->env));
  if (!enrolled) return std::unexpected(core_error(enrolled.error()));
  Session session = session_from(std::move(enrolled->logged_in));
  // The enrolment's own check, whatever the signed-in part held.
  session.recovery_check = recovery_check_.clone();
  return session;
}

}  // namespace kestrove::coreapi::account
