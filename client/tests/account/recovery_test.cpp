// Account recovery against the behaving server: the code, the e-mailed confirmation, the new password and the
// continuation as an enrolment of this device.
#include "kestrove/client/account/recovery.h"

#include "kestrove/client/api/auth.h"

#include "account/account_fixture.h"
#include "fakes/soft_authenticator.h"

namespace kestrove::client::account {
namespace {

using testing::AccountFlows;
using testing::kPassword;
using Kind = AccountError::Kind;

constexpr std::string_view kRecoveredPassword = "herstel-wachtwoord-9";

// Two homes take part. home_ is signed in and provides the account and its recovery code; device_
// stays empty until a recovery is completed into it.
class Recovery : public AccountFlows {
 protected:
  void SetUp() override {
    AccountFlows::SetUp();
    sign_in();
    // The device that recovers has no profile: it is another home.
  }
  std::string code_text() const { return std::string(recovery_->to_display().text()); }
  // The address has leading spaces and capitals on purpose, while mailed() looks the code up under
  // email_: both have to lead to the same account. EXPECT is used because ASSERT cannot stand in a
  // function that returns a value.
  PendingRecovery started() {
    auto pending = PendingRecovery::start(server_->base_url(), "  ANS@example.test", code_text());
    EXPECT_TRUE(pending.has_value());
    return std::move(*pending);
  }
  // Call this after a start, and again after each further start, since each one mails a new code.
  std::string mailed() const { return server_->email_code(email_).value(); }
  kestrove::test::TempDir device_{"recovering"};
};

TEST_F(Recovery, AWrongRecoveryCodeIsReportedAsSuchAtTheStart) {
  server_->http().clear_requests();
  // Text that is no recovery code at all is refused before any request is sent.
  const auto unparsed = PendingRecovery::start(server_->base_url(), email_, "geen herstelcode");
  ASSERT_FALSE(unparsed.has_value());
  EXPECT_EQ(unparsed.error().kind, AccountError::of(Kind::WrongRecoveryCode));
  EXPECT_TRUE(server_->http().requests().empty());

  // A well-formed code that belongs to no account here passes the parsing and must still end in
  // the same kind, so the user sees one message for both mistakes.
  const auto other = core::RecoveryCode::generate(random_);
  const auto refused = PendingRecovery::start(server_->base_url(), email_, other.to_display().text());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountError::of(Kind::WrongRecoveryCode));
}

TEST_F(Recovery, TheMailedCodeMustBeEightDigitsBeforeAnythingIsSent) {
  auto pending = started();
  const std::string good = mailed();
  // In turn: one digit short, a letter in the eighth place, one digit too many, nothing, and eight
  // full-width digits. The last are digits in Unicode but not in ASCII, so a check by character
  // class or by character count would let them through.
  const std::string cases[] = {good.substr(0, 7), good.substr(0, 7) + "a", good + "0", "", "１２３４５６７８"};
  // The start has already talked to the server. Cleared here, the list stays empty only if each of
  // these codes is refused locally.
  server_->http().clear_requests();
  for (const auto& typed : cases) {
    SCOPED_TRACE(typed);
    const auto refused = pending.confirm(RecoveryProof(RecoveryProof::Kind::EmailCode, typed));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, AccountError::of(Kind::WrongCode));
  }
  EXPECT_TRUE(server_->http().requests().empty());
}

TEST_F(Recovery, AWrongMailedCodeIsAWrongRecoveryCodeAndTheRightOneSpendsTheRecovery) {
  auto pending = started();
  const std::string good = mailed();
  std::string wrong = good;
  // Changes the last of the eight digits, with 9 wrapping to 0. The code keeps its form, passes
  // the local check and is refused by the server, which gives WrongRecoveryCode instead of the
  // WrongCode of a badly typed one.
  wrong[7] = wrong[7] == '9' ? '0' : static_cast<char>(wrong[7] + 1);
  EXPECT_EQ(pending.confirm(RecoveryProof(RecoveryProof::Kind::EmailCode, wrong)).error().kind,
            AccountError::of(Kind::WrongRecoveryCode));
  // A fresh start mails a new code; typed with spaces around it, it is accepted.
  pending = started();
  auto unlocked = pending.confirm(RecoveryProof(RecoveryProof::Kind::EmailCode, "  " + mailed() + " "));
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error().cause.message();
  EXPECT_EQ(unlocked->user_id(), user_);
  server_->http().clear_requests();
  // A confirmation that succeeded uses up the pending recovery. Even the right code is then
  // refused, without a request.
  EXPECT_EQ(pending.confirm(RecoveryProof(RecoveryProof::Kind::EmailCode, mailed())).error().kind,
            AccountError::of(Kind::WrongRecoveryCode));
  EXPECT_TRUE(server_->http().requests().empty());
}

TEST_F(Recovery, TheCompletionContinuesAsAnEnrolmentWithTheSameRecoveryCode) {
  auto pending = started();
  auto unlocked = pending.confirm(RecoveryProof(RecoveryProof::Kind::EmailCode, mailed())).value();

  EXPECT_EQ(unlocked.complete(device_.path(), "123456789", random_).error().kind,
            AccountError::of(Kind::PasswordTooShort));
  // This home already holds a profile, though of the same account. A recovery is completed only
  // into a home without one, so that it does not overwrite a device that is set up.
  EXPECT_EQ(unlocked.complete(home_.path(), kRecoveredPassword, random_).error().kind, AccountError::of(Kind::OtherAccount));
  // A refused completion can be tried again.
  server_->fail_next("POST", "/api/v1/recovery/complete", 503, "unavailable");
  // The server fails for one request. The unlocked recovery must stay usable after that, or the
  // user would have to begin again with a new mailed code.
  EXPECT_EQ(unlocked.complete(device_.path(), kRecoveredPassword, random_).error().kind,
            AccountError::server_refused("unavailable"));
  EXPECT_FALSE(unlocked.completed());

  auto enrolment = unlocked.complete(device_.path(), kRecoveredPassword, random_);
  ASSERT_TRUE(enrolment.has_value()) << enrolment.error().cause.message();
  EXPECT_TRUE(enrolment->from_recovery());
  // The same code and the same check as any device of the account computes.
  EXPECT_EQ(enrolment->recovery_code().text(), recovery_->to_display().text());
  // Computed here from the fixture's own account secret and recovery code, so equality shows that
  // the recovery replaced neither.
  EXPECT_TRUE(core::equal(enrolment->recovery_check(), enroll::recovery_check(*account_, *recovery_)));
  // The server has the new password, and the account keys stayed.
  api::Api api = anonymous();
  const auto params = api::prelogin(api, email_).value();
  EXPECT_EQ(params, enrolment->live_state()->kdf_params);
  // The key is derived again from the typed password and the server's parameters, as a later login
  // would do it.
  const auto keys = core::password::derive_password_keys(kRecoveredPassword, core::KdfParams::decode(params).value()).value();
  EXPECT_TRUE(core::equal(keys.kek, enrolment->live_state()->kek));
  // Only the password and the wrap around the account secret change. With other public keys, the
  // account would no longer be the one that others know.
  EXPECT_EQ(enrolment->live_state()->account_secret.public_keys(user_), account_->public_keys(user_));
  // The enrolment goes on as after an invitation: a factor start and a finish set this device up.
  auto uri = enrolment->totp_start();
  ASSERT_TRUE(uri.has_value());
  // The enrolment has made a new factor. totp_code() has to use its secret from here on, or the
  // finish below would send codes of the old one.
  totp_secret_ = testserver::totp::secret_from_uri(uri->text()).value();
  login::Quiet quiet;
  auto enrolled =
      enrolment->finish(device_.path(), SecondFactor::totp(totp_code()), "telefoon", "werkstation", Confirm{}, quiet);
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().message();
  EXPECT_EQ(enrolled->logged_in.user_id, user_);
  EXPECT_TRUE(core::equal(enrolled->logged_in.kek, keys.kek));
  EXPECT_TRUE(core::equal(enrolled->recovery_check, enroll::recovery_check(*account_, *recovery_)));
  // The first value() stands for a load without an error, the second for a profile that is
  // present.
  const Profile profile = Profile::load(device_.path()).value().value();
  EXPECT_TRUE(core::account::unwrap_account_secret(profile.wrapped_account_secret, user_, keys.kek).has_value());

  server_->http().clear_requests();
  // The home now holds a profile, yet the answer is WrongRecoveryCode and not OtherAccount: a
  // completed recovery is refused as spent before the home is looked at.
  EXPECT_EQ(unlocked.complete(device_.path(), kRecoveredPassword, random_).error().kind,
            AccountError::of(Kind::WrongRecoveryCode));
  EXPECT_TRUE(server_->http().requests().empty());
}

TEST_F(Recovery, AStartRefusedWithoutAnUnseenFinishIsAWrongRecoveryCode) {
  auto pending = started();
  auto unlocked = pending.confirm(RecoveryProof(RecoveryProof::Kind::EmailCode, mailed())).value();
  auto enrolment = unlocked.complete(device_.path(), kRecoveredPassword, random_).value();
  // No finish has been sent yet, so this 401 cannot come from an earlier finish whose answer got
  // lost. It can only mean that the recovery is no longer accepted.
  server_->fail_next("POST", "/api/v1/enroll/totp/start", 401, "unauthorized");
  EXPECT_EQ(enrolment.totp_start().error(), AccountError::of(Kind::WrongRecoveryCode));
}

// A passkey registered at enrolment later confirms a recovery; a passkey answer that is not JSON is refused
// before anything is sent, at either step.
TEST(PasskeyRecovery, APasskeyEnrolledByInvitationConfirmsARecovery) {
  testing::SeededRandom random(testing::test_seed());
  // The server draws from a seed of its own. With equal seeds, both sides would produce the same
  // bytes, and values that should differ could coincide.
  testing::SeededRandom server_random(testing::test_seed() ^ 0x5eed);
  auto server = testserver::BehavingServer::start(server_random, {});
  ASSERT_NE(server, nullptr);
  kestrove::test::TempDir first("first");
  kestrove::test::TempDir second("second");
  client::test::SoftAuthenticator passkey(random);
  login::Quiet quiet;

  const auto invitation = server->invite("cor@example.test");
  const auto info = enroll::lookup_invitation(server->base_url(), invitation.token).value();
  auto pending = accept_invitation(server->base_url(), invitation.token, info, kRecoveredPassword, random).value();
  const auto options = pending.webauthn_start().value();
  server->http().clear_requests();
  // The refused answer leaves the enrolment open: the same pending object finishes with a real
  // attestation below.
  EXPECT_EQ(
      pending.finish(first.path(), SecondFactor::webauthn("geen json"), "sleutel", "laptop", Confirm{}, quiet).error(),
      AccountError::protocol(code::kWebauthnAnswer));
  EXPECT_TRUE(server->http().requests().empty());
  // The attestation answers the challenge taken from the options of this very start.
  const auto attestation = passkey.attest(client::test::SoftAuthenticator::challenge_of(options));
  auto enrolled =
      pending.finish(first.path(), SecondFactor::webauthn(attestation), "sleutel", "laptop", Confirm{}, quiet);
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().message();

  auto recovery =
      PendingRecovery::start(server->base_url(), "cor@example.test", pending.recovery_code().text()).value();
  const auto assertion_options = recovery.webauthn_options().value();
  // Cut-off JSON this time, where the enrolment was given plain text. The recovery is not spent by
  // it and is confirmed next.
  EXPECT_EQ(recovery.confirm(RecoveryProof(RecoveryProof::Kind::Webauthn, "{")).error().kind,
            AccountError::protocol(code::kWebauthnAnswer));
  // It must be the same authenticator object as at enrolment, since it holds the key that the
  // server registered.
  const auto assertion = passkey.assert_for(client::test::SoftAuthenticator::challenge_of(assertion_options));
  auto unlocked = recovery.confirm(RecoveryProof(RecoveryProof::Kind::Webauthn, assertion));
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error().cause.message();
  EXPECT_EQ(unlocked->user_id(), enrolled->logged_in.user_id);
  // Completed into the second home, because the first already has a profile.
  auto again = unlocked->complete(second.path(), "nog-een-wachtwoord", random);
  ASSERT_TRUE(again.has_value()) << again.error().cause.message();
  // The check depends on the account and its recovery code, and both survive the recovery, so the
  // two devices show the same value.
  EXPECT_TRUE(core::equal(again->recovery_check(), enrolled->recovery_check));
}

}  // namespace
}  // namespace kestrove::client::account
