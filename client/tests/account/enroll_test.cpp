// Enrolment by invitation against the behaving server: the invitation text, lookup and acceptance, the factor
// starts, the finished-but-unseen rule and the recovery check.
#include "kestrove/client/account/enroll.h"

#include "kestrove/client/account/password.h"
#include "kestrove/core/b64.h"

#include "account/account_fixture.h"

namespace kestrove::client::account {
namespace {

using testing::AccountFlows;
using testing::kPassword;
using Kind = AccountError::Kind;

// One byte value repeated, as unpadded URL-safe base64. The default of 32 bytes is the length a
// token must have: 256 bits fill 42 characters and 4 bits of a 43rd, whose 2 low bits must be
// zero.
std::string token_of(std::uint8_t fill, std::size_t size = 32) {
  return core::b64::encode(std::vector<std::uint8_t>(size, fill));
}

TEST(InvitationToken, TakesALinkOrABareTokenOfExactly32CanonicalBytes) {
  // Three bytes of 0xfb split into the 6-bit values 62, 63, 47 and 59, which read "-_v7". The
  // standard alphabet case leans on this: without a "-" in the token, find() would return npos and
  // replace() would throw.
  const std::string token = token_of(0xfb);  // "-" and "_" in the text
  const std::string prefix = enroll::invitation_prefix("site.example");
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> token;  // none: InvalidInvitation
  };
  // A prefix that doesn't match exactly is not cut off, so the whole text is tried as a token and
  // fails. For the stray bits the 43rd character becomes "B", value 1, whose 2 unused bits are 01
  // instead of 00; a lenient decoder would drop them and so allow several spellings of one token.
  const Case cases[] = {
      {"bare token", token, token},
      {"link", prefix + token, token},
      {"link with white space around it", "  \t" + prefix + token + "\n", token},
      {"prefix of another host stays and fails", "https://other.example/uitnodiging#" + token, std::nullopt},
      {"prefix in another case stays and fails", "HTTPS://site.example/uitnodiging#" + token, std::nullopt},
      {"the prefix alone", prefix, std::nullopt},
      {"padded", token + "=", std::nullopt},
      {"standard alphabet", std::string(token).replace(token.find('-'), 1, "+"), std::nullopt},
      {"31 bytes", token_of(1, 31), std::nullopt},
      {"33 bytes", token_of(1, 33), std::nullopt},
      {"stray trailing bits", token.substr(0, 42) + "B", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = enroll::invitation_token(c.text, "site.example");
    if (c.token) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->text(), *c.token);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), AccountError::of(Kind::InvalidInvitation));
    }
  }
}

// Nothing random goes into the check, so it can be computed again later and compared. The clones
// show that it depends on contents, not on the object.
TEST(RecoveryCheck, IsTheSameWheneverItIsComputedAndDependsOnSecretAndCode) {
  testing::SeededRandom random(testing::test_seed());
  const auto secret = core::AccountSecret::generate(random);
  const auto other_secret = core::AccountSecret::generate(random);
  const auto code = core::RecoveryCode::generate(random);
  const auto other_code = core::RecoveryCode::generate(random);
  const auto check = enroll::recovery_check(secret, code);
  EXPECT_TRUE(core::equal(check, enroll::recovery_check(secret.clone(), code.clone())));
  EXPECT_FALSE(core::equal(check, enroll::recovery_check(other_secret, code)));
  EXPECT_FALSE(core::equal(check, enroll::recovery_check(secret, other_code)));
}

// Adds a second, empty device home, so an enrolment can write its profile there while home_ keeps
// the one sign_in() makes. Call started() before asking totp_code() for a code to finish with,
// since it stores the new factor's secret in totp_secret_.
class Enrolment : public AccountFlows {
 protected:
  testserver::Invitation invite(std::string email = "bea@example.test") { return server_->invite(std::move(email)); }

  // An accepted invitation of "bea@example.test" with a TOTP factor started.
  PendingEnrollment started() {
    const auto invitation = invite();
    const api::InvitationInfo info{invitation.user_id, "bea@example.test", "member"};
    auto pending = accept_invitation(server_->base_url(), invitation.token, info, kPassword, random_);
    EXPECT_TRUE(pending.has_value());
    auto uri = pending->totp_start();
    EXPECT_TRUE(uri.has_value());
    // The secret is taken from the otpauth URI, as an authenticator app would, so later codes fit
    // the registration just started. Another totp_start() makes this value stale and it must be
    // read again.
    totp_secret_ = testserver::totp::secret_from_uri(uri->text()).value();
    return std::move(*pending);
  }

  Outcome<Enrolled> finish(PendingEnrollment& pending, const SecondFactor& answer) {
    return pending.finish(device_.path(), answer, "telefoon", "laptop", Confirm{}, quiet_);
  }

  std::size_t count(std::string_view path) const {
    const auto requests = server_->http().requests();
    return static_cast<std::size_t>(
        std::ranges::count_if(requests, [&](const auto& request) { return request.path == path; }));
  }

  kestrove::test::TempDir device_{"enrolling"};
  login::Quiet quiet_;
};

constexpr std::string_view kTotpFinish = "/api/v1/enroll/totp/finish";
constexpr std::string_view kPrelogin = "/api/v1/auth/prelogin";

TEST_F(Enrolment, LookupReadsTheInvitationAndAnUnknownOneIsInvalid) {
  const auto invitation = invite();
  const auto info = enroll::lookup_invitation(server_->base_url(), invitation.token);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->user_id, invitation.user_id);
  EXPECT_EQ(info->email, "bea@example.test");
  EXPECT_EQ(info->role, "member");

  // A token of the right form, 32 bytes of 7, that the server never handed out. It gets the same
  // kind as a malformed text, so callers can't tell the two apart by kind.
  const auto unknown = enroll::lookup_invitation(server_->base_url(), token_of(7));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), AccountError::of(Kind::InvalidInvitation));
}

TEST_F(Enrolment, APasswordOfNineCharactersFailsBeforeConnectingAndTenMultiByteOnesPass) {
  const auto invitation = invite("  Bea@Example.TEST ");
  api::InvitationInfo info{invitation.user_id, "  Bea@Example.TEST ", "member"};
  server_->http().clear_requests();
  // Nine times "é" is 9 characters but 18 bytes in UTF-8, so a byte count would let it past a
  // minimum of 10. The unusable server address proves the order: trying to connect first would
  // give another error.
  const auto refused = accept_invitation("not a server", invitation.token, info, "ééééééééé", random_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AccountError::of(Kind::PasswordTooShort));
  // Ill-formed bytes are no characters: such a text is no password at all, whatever its length.
  const auto ill_formed = accept_invitation("not a server", invitation.token, info, "\xff\xfe" "12345678", random_);
  // The text is 10 bytes, two ill-formed and eight digits, yet the kind is not PasswordTooShort.
  // The literal is split because the hex escape would otherwise swallow the digits.
  ASSERT_FALSE(ill_formed.has_value());
  EXPECT_EQ(ill_formed.error(), AccountError::of(Kind::WrongPassword));

  auto pending = accept_invitation(server_->base_url(), invitation.token, info, "éééééééééé", random_);
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  ASSERT_TRUE(pending->live());
  EXPECT_EQ(pending->live_state()->email, "bea@example.test");
  EXPECT_FALSE(pending->from_recovery());
  // The server holds what the device made: the pre-login names the pending enrolment's parameters.
  api::Api api = anonymous();
  // Acceptance alone puts these parameters on the server, before any factor is finished. That is
  // why a match in the pre-login can't by itself prove that a lost finish got through.
  EXPECT_EQ(api::prelogin(api, "  Bea@Example.TEST ").value(), pending->live_state()->kdf_params);
  // The recovery code shown to the user opens the copy sealed for it, and its check is the pending one.
  const auto code = core::RecoveryCode::parse(pending->recovery_code().text()).value();
  EXPECT_TRUE(
      core::equal(enroll::recovery_check(pending->live_state()->account_secret, code), pending->recovery_check()));
}

TEST_F(Enrolment, AnInvitationAlreadyAcceptedIsInvalid) {
  const auto invitation = invite();
  const api::InvitationInfo info{invitation.user_id, "bea@example.test", "member"};
  ASSERT_TRUE(accept_invitation(server_->base_url(), invitation.token, info, kPassword, random_).has_value());
  // The first acceptance spends the token, even though no factor was started and that enrolment
  // was dropped at once.
  const auto again = accept_invitation(server_->base_url(), invitation.token, info, kPassword, random_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), AccountError::of(Kind::InvalidInvitation));
}

TEST_F(Enrolment, AStartRefusedAfterAnUnseenFinishTellsDoneFromInvalid) {
  const auto invitation = invite();
  const api::InvitationInfo info{invitation.user_id, "bea@example.test", "member"};
  auto pending = accept_invitation(server_->base_url(), invitation.token, info, kPassword, random_).value();
  // No finish was sent: "unauthorized" means the enrolment token is simply not accepted, without asking.
  server_->http().clear_requests();
  server_->fail_next("POST", "/api/v1/enroll/totp/start", 401, "unauthorized");
  const auto refused = pending.totp_start();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AccountError::of(Kind::InvalidInvitation));
  // The one request is the refused start itself. The enrolment stays live after it, so a caller
  // may try again.
  EXPECT_EQ(server_->http().requests().size(), 1U);
  EXPECT_TRUE(pending.live());
  // Another refusal is classified.
  server_->fail_next("POST", "/api/v1/enroll/totp/start", 503, "unavailable");
  EXPECT_EQ(pending.totp_start().error(), AccountError::server_refused("unavailable"));
  EXPECT_TRUE(pending.totp_start().has_value());
}

TEST_F(Enrolment, ARecoveryCodeIsVerifiedAgainstTheProfileAndItsCheck) {
  sign_in();
  const auto check = enroll::recovery_check(*account_, *recovery_);
  const auto display = recovery_->to_display();
  std::string typed(display.text());
  // Three outcomes are kept apart: true for a match, false for a code that differs or can't be
  // read, and an error when the profile can't be loaded or opened.
  EXPECT_TRUE(enroll::verify_recovery_code(home_.path(), kek_, check, typed).value());
  // A wrong check character is a different code, not an error.
  typed.back() = typed.back() == '0' ? '1' : '0';
  EXPECT_FALSE(enroll::verify_recovery_code(home_.path(), kek_, check, typed).value());
  EXPECT_FALSE(enroll::verify_recovery_code(home_.path(), kek_, check, "geen code").value());

  core::SecretKey32 wrong_kek;
  random_.fill(wrong_kek.fill());
  // The code is right in this call and the next, so the errors come from the profile: one that
  // this key doesn't open reads as damaged.
  EXPECT_EQ(enroll::verify_recovery_code(home_.path(), wrong_kek, check, display.text()).error(),
            AccountError::profile_storage(code::kProfileDamaged));
  kestrove::test::TempDir empty("empty");
  EXPECT_EQ(enroll::verify_recovery_code(empty.path(), kek_, check, display.text()).error(),
            AccountError::profile_storage(code::kProfileMissing));
}

TEST_F(Enrolment, AFinishSetsThisDeviceUpAsTheAccountsFirst) {
  auto pending = started();
  auto enrolled = finish(pending, SecondFactor::totp(" " + totp_code() + " "));
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().message();
  EXPECT_TRUE(enrolled->logged_in.new_device);
  EXPECT_EQ(enrolled->logged_in.email, "bea@example.test");
  EXPECT_TRUE(core::equal(enrolled->recovery_check, pending.recovery_check()));
  EXPECT_FALSE(pending.live());
  const Profile profile = Profile::load(device_.path()).value().value();
  EXPECT_EQ(profile.user_id, enrolled->logged_in.user_id);
  EXPECT_EQ(profile.writer_id, enrolled->logged_in.writer_id);
  EXPECT_TRUE(profile.open(enrolled->logged_in.kek).has_value());
  // Every later step of this enrolment is done.
  EXPECT_EQ(pending.totp_start().error(), AccountError::of(Kind::EnrollmentDone));
  EXPECT_EQ(finish(pending, SecondFactor::totp(totp_code())).error(), AccountError::of(Kind::EnrollmentDone));
}

TEST_F(Enrolment, AFinishNeedsAnEmptyHomeAndTheStartedFactorsAnswerAndSendsNothingOtherwise) {
  sign_in();  // another account's profile in home_
  auto pending = started();
  // The copied profile belongs to another account, so the finish must stop before it would
  // overwrite it.
  std::filesystem::copy_file(home_.path() / std::string(kProfileFileName),
                             device_.path() / std::string(kProfileFileName));
  server_->http().clear_requests();
  EXPECT_EQ(finish(pending, SecondFactor::totp(totp_code())).error(), AccountError::of(Kind::OtherAccount));
  // Taken away again so the next finish gets past the check of the home and fails on the factor: a
  // passkey answer doesn't fit a started TOTP factor.
  std::filesystem::remove(device_.path() / std::string(kProfileFileName));
  EXPECT_EQ(finish(pending, SecondFactor::webauthn("{}")).error(), AccountError::of(Kind::WrongCode));
  EXPECT_TRUE(server_->http().requests().empty());
  EXPECT_TRUE(pending.live());
}

TEST_F(Enrolment, AFinishWhoseReplyWasLostIsFoundDoneThroughThePreLogin) {
  auto pending = started();
  // The server handles this finish and its reply is lost; drop_next_request() in the next test
  // keeps the request from the server. The device sees Offline both times, so finish_uncertain()
  // has to remember the doubt for the retry.
  server_->drop_reply_after_next("POST", std::string(kTotpFinish));
  const auto lost = finish(pending, SecondFactor::totp(totp_code()));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), AccountError::of(Kind::Offline));
  EXPECT_TRUE(pending.finish_uncertain());
  // No profile is written until the success is seen, so the home is still empty for a retry.
  EXPECT_FALSE(std::filesystem::exists(device_.path() / std::string(kProfileFileName)));

  // The retry is refused "unauthorized": the pre-login names the parameters this enrolment sent.
  now_ += 30;
  server_->http().clear_requests();
  // The clock moved 30 seconds, one TOTP step, so this is a fresh code and the refusal is not
  // about a repeated one.
  const auto again = finish(pending, SecondFactor::totp(totp_code()));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), AccountError::of(Kind::EnrollmentDone));
  EXPECT_EQ(count(kPrelogin), 1U);
  EXPECT_FALSE(pending.live());
}

TEST_F(Enrolment, AFinishThatNeverReachedTheServerIsNotFoundDoneAndCanStillBeFinished) {
  auto pending = started();
  server_->drop_next_request("POST", std::string(kTotpFinish));
  const auto lost = finish(pending, SecondFactor::totp(totp_code()));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), AccountError::of(Kind::Offline));
  EXPECT_TRUE(pending.finish_uncertain());

  // The retry with a mistyped code is refused "unauthorized"; the pre-login names this enrolment's parameters
  // all the same (the server has them since the acceptance), but the enrolment token still starts a factor.
  now_ += 30;
  std::string wrong = totp_code();
  // Raises the first digit by one, with 9 going round to 0: "912345" becomes "012345". The result
  // is a well-formed code that is wrong.
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  const auto again = finish(pending, SecondFactor::totp(wrong));
  ASSERT_FALSE(again.has_value());
  // Had the pre-login match been taken as proof, this would be EnrollmentDone and the user could
  // not go on with an enrolment that was never finished.
  EXPECT_EQ(again.error(), AccountError::of(Kind::WrongCode));
  ASSERT_TRUE(pending.live());

  // The factor is started again and the enrolment finishes: the started factor is the account's.
  auto uri = pending.totp_start();
  ASSERT_TRUE(uri.has_value());
  // The new start gives a new secret, so the stored one has to be replaced before totp_code() is
  // called.
  totp_secret_ = testserver::totp::secret_from_uri(uri->text()).value();
  const auto enrolled = finish(pending, SecondFactor::totp(totp_code()));
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().message();
  EXPECT_TRUE(std::filesystem::exists(device_.path() / std::string(kProfileFileName)));
}

TEST_F(Enrolment, AWrongCodeWithoutAnEarlierLossIsWrongCodeWithoutAsking) {
  auto pending = started();
  std::string wrong = totp_code();
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  server_->http().clear_requests();
  EXPECT_EQ(finish(pending, SecondFactor::totp(wrong)).error(), AccountError::of(Kind::WrongCode));
  EXPECT_EQ(count(kPrelogin), 0U);
  EXPECT_TRUE(pending.live());
  // The registration went with it: the factor must be started again.
  server_->http().clear_requests();
  // Even the right code is refused here, and on the device itself: the log stays empty because
  // there is no registration left to send it with.
  EXPECT_EQ(finish(pending, SecondFactor::totp(totp_code())).error(), AccountError::of(Kind::WrongCode));
  EXPECT_TRUE(server_->http().requests().empty());
  auto uri = pending.totp_start();
  ASSERT_TRUE(uri.has_value());
  totp_secret_ = testserver::totp::secret_from_uri(uri->text()).value();
  EXPECT_TRUE(finish(pending, SecondFactor::totp(totp_code())).has_value());
}

}  // namespace
}  // namespace kestrove::client::account
