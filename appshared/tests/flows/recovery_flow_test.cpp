/*
 * Tests RecoveryFlow, which takes a user with a recovery code back to a working account, and the
 * parsing of confirmation codes it leans on. Control runs from begin through a second factor and a
 * new password to an enrolment done by an inner SignUpFlow, whose session key then starts an inner
 * RecoveryCodeFlow for a new code. Each stage guards the next, so the helpers walk a flow to the
 * stage a test needs. The fakes' queues must be filled before the step that reads them, since one
 * call may start the following step itself.
 */
#include "kestrove/appshared/flows/recovery_flow.h"

#include <gtest/gtest.h>

#include "flows/fakes.h"
#include "kestrove/appshared/credentials/confirmation_code.h"

namespace kestrove::appshared::flows {
namespace {

using fakes::FakeEnrollment;
using fakes::FakeRecovery;
using fakes::FakeReset;
using fakes::run;
using fakes::secret;
using RecoveryStage = RecoveryFlow::Stage;

constexpr const char* kRecoveryWriter = "0f8e1234-abcd-4ef0-9abc-def012345678";
// Long enough for the password rule; the test for differing passwords changes just its last
// character.
constexpr const char* kRecoveryPassword = "nieuw-wachtwoord-1";

class RecoveryFlowTest : public testing::Test, protected fakes::FlowWorld {
 protected:
  // Passes the fixture's own clock, so a test can move time forward between two steps.
  std::unique_ptr<RecoveryFlow> make_flow() {
    return std::make_unique<RecoveryFlow>(threads(), backend, home, store, "Laptop van An", clock);
  }
  // Begins a recovery, leaving the flow at SecondFactor over `recovery`.
  std::shared_ptr<FakeRecovery> begun(RecoveryFlow& flow) {
    auto recovery = std::make_shared<FakeRecovery>();
    backend->recoveries.push_back(recovery);
    EXPECT_TRUE(run(loop, flow.begin(" an@voorbeeld.nl ", secret(" ABCD-EFGH\n"))).has_value());
    return recovery;
  }
  // Runs the recovery up to Enroll; the enrolment it yields.
  std::shared_ptr<FakeEnrollment> enrolling(RecoveryFlow& flow) {
    auto recovery = begun(flow);
    EXPECT_TRUE(run(loop, flow.confirm_code(secret("123456"))).has_value());
    auto enrollment = std::make_shared<FakeEnrollment>();
    // Must be queued before set_password, which takes it and moves the flow on to Enroll.
    recovery->passwords.push_back(enrollment);
    EXPECT_TRUE(run(loop, flow.set_password(secret(kRecoveryPassword), secret(kRecoveryPassword))).has_value());
    EXPECT_EQ(flow.stage(), RecoveryStage::Enroll);
    return enrollment;
  }
  // Wraps a code as the step that enroll runs on its inner sign-up. The code is captured by value,
  // because the step is used after this function's parameter has gone.
  static RecoveryFlow::EnrollStep totp(std::string code) {
    return [code](SignUpFlow& sign_up) { return sign_up.finish_totp(secret(code)); };
  }
};

// The kind depends on the count alone: six characters make a one-time code, eight a mailed one,
// and anything else is neither. Letters count like digits.
TEST(ConfirmationCode, CountsCharactersWithoutWhiteSpaceAndHyphens) {
  using credentials::ConfirmationKind;
  struct Case {
    const char* typed;
    ConfirmationKind kind;
    const char* cleaned;
  };
  // The typed "1234-5678" has nine characters but counts as eight once the hyphen is dropped, and
  // a no-break space is dropped the same way. The row with accents holds twelve code points and
  // still counts as six, so counting bytes or code points would give the wrong kind. A code that
  // is neither is still returned cleaned.
  const Case cases[] = {
      {"123456", ConfirmationKind::OneTime, "123456"},
      {" 123 456\n", ConfirmationKind::OneTime, "123456"},
      {"abcdef", ConfirmationKind::OneTime, "abcdef"},
      {"12345678", ConfirmationKind::Mailed, "12345678"},
      {"1234-5678", ConfirmationKind::Mailed, "12345678"},
      {"1234\u00A05678", ConfirmationKind::Mailed, "12345678"},
      // An accented letter typed as a letter and a combining mark is one character.
      {"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", ConfirmationKind::OneTime, "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"},
      {"1234567", ConfirmationKind::Neither, "1234567"},
      {"123456789", ConfirmationKind::Neither, "123456789"},
      {"", ConfirmationKind::Neither, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto cleaned = credentials::clean_confirmation_code(c.typed);
    EXPECT_EQ(cleaned.kind, c.kind);
    EXPECT_EQ(cleaned.code.text(), c.cleaned);
  }
}

TEST_F(RecoveryFlowTest, TellsTheTwoCodesApartByLength) {
  struct Case {
    const char* typed;
    std::optional<std::string> core_call;  // none: WrongCode without asking the core
  };
  // The prefix in a recorded call shows which of the core's two confirmations was used. Seven and
  // nine characters lie on either side of the mailed length and fit neither.
  const Case cases[] = {
      {"123 456", "totp:123456"},        {"12345678", "mail:12345678"}, {"1234-5678", "mail:12345678"},
      {"abcdef", "totp:abcdef"},         {"1234567", std::nullopt},     {"123456789", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Each row needs its own flow, since a confirmed code moves it on to NewPassword, where
    // another code has no place.
    auto flow = make_flow();
    auto recovery = begun(*flow);
    const auto result = run(loop, flow->confirm_code(secret(c.typed)));
    if (c.core_call) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(recovery->confirm_calls, std::vector<std::string>{*c.core_call});
      EXPECT_EQ(flow->stage(), RecoveryStage::NewPassword);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().is(CoreError::Kind::WrongCode));
      EXPECT_TRUE(recovery->confirm_calls.empty());
      EXPECT_EQ(flow->stage(), RecoveryStage::SecondFactor);
    }
  }
  // White space at the ends is removed from both values, but the hyphen in the recovery code is
  // kept, unlike in a confirmation code.
  EXPECT_EQ(backend->recovery_calls.back(), (std::pair<std::string, std::string>{"an@voorbeeld.nl", "ABCD-EFGH"}));
}

TEST_F(RecoveryFlowTest, GuardsItsStagesAndInputs) {
  auto flow = make_flow();
  const auto early = run(loop, flow->confirm_code(secret("123456")));
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().is(AccountFlowError::Kind::NotReady));
  // An address of spaces alone is empty after trimming. The refusal leaves the flow at its first
  // stage, which is why the begin that follows can succeed.
  const auto empty = run(loop, flow->begin("  ", secret("ABCD")));
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().is(AccountFlowError::Kind::EmptyField));
  auto recovery = begun(*flow);
  EXPECT_EQ(flow->email(), "an@voorbeeld.nl");
  // Once a recovery is under way a second begin is refused, so it cannot replace the one that is
  // waiting for its second factor.
  const auto twice = run(loop, flow->begin("an@voorbeeld.nl", secret("ABCD")));
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().is(AccountFlowError::Kind::NotReady));
  EXPECT_EQ(run(loop, flow->passkey_request()), "herstel-verzoek");
  ASSERT_TRUE(run(loop, flow->confirm_assertion(R"({"a":1})")).has_value());
  // The assertion is passed to the core unchanged, without the cleaning that typed codes get.
  EXPECT_EQ(recovery->confirm_calls, std::vector<std::string>{R"(webauthn:{"a":1})"});

  // The rule is tested before the repetition.
  struct Case {
    const char* password;
    const char* repeated;
    AccountFlowError::Kind error;
  };
  // "negen-tkn" is both too short, with nine characters, and different from its repetition; the
  // length error has to win. The second pair is long enough and differs in its last character.
  const Case cases[] = {{"negen-tkn", "anders", AccountFlowError::Kind::PasswordTooShort},
                        {kRecoveryPassword, "nieuw-wachtwoord-2", AccountFlowError::Kind::PasswordsDiffer}};
  for (const auto& c : cases) {
    const auto result = run(loop, flow->set_password(secret(c.password), secret(c.repeated)));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(c.error));
  }
  // Both refusals happen before the core is asked, so the recovery is not used up and the user can
  // correct the password.
  EXPECT_TRUE(recovery->password_calls.empty());
}

TEST_F(RecoveryFlowTest, SetsTheHomeAsideOnceEvenWhenTheCoreRefusesThePassword) {
  // Puts an older account's profile in the home, so there is something to set aside and its new
  // place can be checked.
  write_profile("an@voorbeeld.nl", kRecoveryWriter);
  auto flow = make_flow();
  auto recovery = begun(*flow);
  ASSERT_TRUE(run(loop, flow->confirm_code(secret("12345678"))).has_value());
  // The first password is refused and the second accepted, which makes set_password run twice on
  // the same recovery.
  recovery->passwords.push_back(std::unexpected(FlowError::core(CoreError::Kind::Offline)));
  auto enrollment = std::make_shared<FakeEnrollment>();
  recovery->passwords.push_back(enrollment);

  const auto refused = run(loop, flow->set_password(secret(kRecoveryPassword), secret(kRecoveryPassword)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(CoreError::Kind::Offline));
  EXPECT_EQ(flow->stage(), RecoveryStage::NewPassword);
  ASSERT_TRUE(flow->set_aside_at().has_value());
  // Setting aside happens before the core call, so the place is known even though the password was
  // refused. The old profile must be found there, not lost.
  const auto first_place = *flow->set_aside_at();
  EXPECT_TRUE(std::filesystem::exists(first_place / "profiel.json"));

  clock.advance(std::chrono::seconds(5));  // a second set-aside would get another name
  ASSERT_TRUE(run(loop, flow->set_password(secret(kRecoveryPassword), secret(kRecoveryPassword))).has_value());
  EXPECT_EQ(flow->set_aside_at(), first_place);
  // One entry for each password call, telling whether the profile was still in the home at that
  // moment. Two times false means it had been moved before the first call and had not come back by
  // the second.
  EXPECT_EQ(recovery->password_saw_profile, (std::vector<bool>{false, false}));
  EXPECT_EQ(recovery->password_calls.back(), kRecoveryPassword);

  ASSERT_TRUE(flow->sign_up());
  EXPECT_EQ(flow->sign_up()->stage(), SignUpFlow::Stage::SecondFactor);
  // The sign-up is entered halfway, already at its second factor. Its invitation is made up from
  // the recovered address, with the first field empty.
  EXPECT_EQ(flow->sign_up()->invitation(), (Invitation{"", "an@voorbeeld.nl", "user"}));
  EXPECT_TRUE(flow->holds_unfinished_recovery());
  flow->cancel();
  // Cancelling does not forget where the old home went, so the caller can still point the user to
  // it.
  EXPECT_EQ(flow->set_aside_at(), first_place);
}

TEST_F(RecoveryFlowTest, MakesTheNewCodeWithTheKeyOfTheSignUp) {
  auto flow = make_flow();
  auto enrollment = enrolling(*flow);
  // A wrong code during enrolment makes the sign-up ask for a new TOTP secret, so both the refusal
  // and the next start are queued here. The flow stays at Enroll and no code flow exists yet,
  // because there is no key.
  enrollment->finishes.push_back(std::unexpected(FlowError::core(CoreError::Kind::WrongCode)));
  enrollment->totp_starts.push_back(std::string("otpauth://nieuw"));
  const auto again = run(loop, flow->enroll(totp("111111")));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->kind, SignUpFlow::Outcome::Kind::NewTotp);
  EXPECT_EQ(flow->stage(), RecoveryStage::Enroll);
  EXPECT_FALSE(flow->code_flow());

  enrollment->finishes.push_back(fakes::session(kRecoveryWriter, "nieuwe-sleutel"));
  auto reset = std::make_shared<FakeReset>();
  reset->finishes.push_back(fakes::new_code("WXYZ-2345-6789", "nieuwe-controle"));
  // Queued before the enrolment finishes, because signing in starts the reset at once with the
  // session's key; reset_keys is already filled when enroll returns.
  backend->resets.push_back(reset);
  const auto signed_in = run(loop, flow->enroll(totp("222222")));
  ASSERT_TRUE(signed_in.has_value());
  EXPECT_EQ(signed_in->kind, SignUpFlow::Outcome::Kind::SignedIn);
  EXPECT_EQ(flow->stage(), RecoveryStage::NewRecoveryCode);
  // The sign-up is released as soon as it has handed over its key, leaving the code flow as the
  // one inner flow.
  EXPECT_FALSE(flow->sign_up());
  EXPECT_EQ(backend->reset_keys, std::vector<std::string>{"nieuwe-sleutel"});
  EXPECT_FALSE(flow->new_code_error().has_value());

  ASSERT_EQ(run(loop, flow->finish_new_recovery_code(secret("333333"))), RecoveryCodeFlow::Outcome::Shown);
  EXPECT_EQ(flow->stage(), RecoveryStage::Done);
  ASSERT_EQ(flow->recovery_groups().size(), 3u);
  EXPECT_EQ(flow->recovery_groups()[2].text(), "6789");
  EXPECT_EQ(stored("herstelcontrole"), "nieuwe-controle");
  // Taken before recovery_shown, since the flow gives none afterwards. Through it the test sees
  // that the code itself is wiped, not merely out of reach.
  auto code_flow = flow->code_flow();
  flow->recovery_shown();
  EXPECT_FALSE(code_flow->code().has_value());
  EXPECT_FALSE(flow->code_flow());
  EXPECT_TRUE(flow->recovery_groups().empty());
}

TEST_F(RecoveryFlowTest, WithoutAKeyTheNewCodeWaitsAndMayBeSkipped) {
  auto flow = make_flow();
  auto enrollment = enrolling(*flow);
  // This callback is how the key gets from the sign-up to the recovery. Clearing it leaves the
  // recovery without a key while the sign-up still succeeds.
  flow->sign_up()->set_on_session(nullptr);  // the sign-up signs in without handing a session over
  enrollment->finishes.push_back(fakes::session(kRecoveryWriter, "k"));
  ASSERT_TRUE(run(loop, flow->enroll(totp("123456"))).has_value());
  EXPECT_EQ(flow->stage(), RecoveryStage::NewRecoveryCode);
  // enroll itself reports success, because the account works; what went wrong with the new code is
  // kept here for the caller to show. A retry cannot help without a key, so skipping is the way to
  // reach Done.
  EXPECT_EQ(flow->new_code_error(), FlowError::of(AccountFlowError::Kind::NotReady));
  EXPECT_FALSE(flow->code_flow());
  const auto retry = run(loop, flow->retry_new_recovery_code());
  ASSERT_FALSE(retry.has_value());
  EXPECT_TRUE(retry.error().is(AccountFlowError::Kind::NotReady));
  EXPECT_TRUE(backend->reset_keys.empty());
  flow->skip_new_recovery_code();
  EXPECT_EQ(flow->stage(), RecoveryStage::Done);
}

TEST_F(RecoveryFlowTest, AFailedStartOfTheNewCodeIsKeptAndRetried) {
  auto flow = make_flow();
  auto enrollment = enrolling(*flow);
  enrollment->finishes.push_back(fakes::session(kRecoveryWriter, "sleutel"));
  // Refuses the start of the reset, not its finish. The code flow is kept all the same, since it
  // holds the key that a retry needs.
  backend->resets.push_back(std::unexpected(FlowError::core(CoreError::Kind::Offline)));
  ASSERT_TRUE(run(loop, flow->enroll(totp("123456"))).has_value());
  EXPECT_EQ(flow->new_code_error(), FlowError::core(CoreError::Kind::Offline));
  ASSERT_TRUE(flow->code_flow());
  backend->resets.push_back(std::unexpected(FlowError::core(CoreError::Kind::Unavailable)));
  const auto retry = run(loop, flow->retry_new_recovery_code());
  ASSERT_FALSE(retry.has_value());
  EXPECT_TRUE(retry.error().is(CoreError::Kind::Unavailable));
  // A retry clears the error kept from the start and returns its own failure to the caller, so the
  // old Offline is not shown beside the new Unavailable.
  EXPECT_FALSE(flow->new_code_error().has_value());
  backend->resets.push_back(std::make_shared<FakeReset>());
  ASSERT_TRUE(run(loop, flow->retry_new_recovery_code()).has_value());
  // The start and both retries use the same key; it survives failed starts.
  EXPECT_EQ(backend->reset_keys, (std::vector<std::string>{"sleutel", "sleutel", "sleutel"}));
}

TEST_F(RecoveryFlowTest, TheSignUpOutlivingTheRecoveryHandsItsKeyToNobody) {
  auto flow = make_flow();
  auto enrollment = enrolling(*flow);
  // Holds the sign-up beyond the life of the recovery, so its session arrives when there is no
  // recovery left to receive it.
  std::shared_ptr<SignUpFlow> sign_up = flow->sign_up();
  flow.reset();  // the callback holds the recovery's side weakly: nothing keeps it
  enrollment->finishes.push_back(fakes::session(kRecoveryWriter, "nieuwe-sleutel"));
  const auto signed_in = run(loop, sign_up->finish_totp(secret("123456")));
  ASSERT_TRUE(signed_in.has_value());
  EXPECT_EQ(signed_in->kind, SignUpFlow::Outcome::Kind::SignedIn);
  EXPECT_EQ(sign_up->stage(), SignUpFlow::Stage::Recovery);
  // The sign-up still does its own work, storing the key and moving on to Recovery, while no reset
  // is started on behalf of the flow that is gone.
  EXPECT_EQ(stored("kek"), "nieuwe-sleutel");
  EXPECT_TRUE(backend->reset_keys.empty());
}

TEST_F(RecoveryFlowTest, CancelInEnrollCancelsTheSignUp) {
  auto flow = make_flow();
  enrolling(*flow);
  // Fetched before cancel, which drops the flow's own hold on the sign-up; the stage checked next
  // shows that it was truly cancelled and not just let go.
  auto sign_up = flow->sign_up();
  flow->cancel();
  EXPECT_EQ(sign_up->stage(), SignUpFlow::Stage::Invitation);
  EXPECT_EQ(flow->stage(), RecoveryStage::Code);
  EXPECT_FALSE(flow->sign_up());
  EXPECT_FALSE(flow->email().has_value());
}

}  // namespace
}  // namespace kestrove::appshared::flows
