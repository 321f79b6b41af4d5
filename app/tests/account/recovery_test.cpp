// The recovery page over a fake recovery flow: from the paper code to the checked new code, the new-code step's
// flags and texts, the skip, and the passkey confirmations.
#include "fixture.h"

namespace kestrove::app::account::test {
namespace {

namespace text = account_text;

// Each page action is checked twice: the fake flow logs its calls as strings, so calls.back()
// shows which flow method was reached with which arguments, and state() shows what the page makes
// of the result. The steps build on one another, so an added action has to keep the order: begin,
// confirm, password, enrolment, new code, check.
TEST_F(ControllerTest, ARecoveryWalksFromThePaperCodeToTheCheckedNewCode) {
  controller.show_login("anna@example.nl");
  controller.recovery().show_recovery();
  EXPECT_EQ(state().mode, Mode::Recovery);
  EXPECT_EQ(state().recovery_email, "anna@example.nl") << "carried over from the login page";
  EXPECT_FALSE(controller.has_login_flow());
  // The second show_recovery starts from Mode::Recovery, so the edited address must win over the
  // one the login page was opened with.
  controller.recovery().set_recovery_email("anna@voorbeeld.nl");
  controller.recovery().show_recovery();
  EXPECT_EQ(state().recovery_email, "anna@voorbeeld.nl") << "kept from the recovery page itself";

  // Set after the last show_recovery, so that it lands on the flow the page goes on to use. It
  // shows up later, as kRecoverySetAside once the password is set.
  recovery().aside = true;
  run(controller.recovery().begin_recovery(secret("PAPIER-CODE")));
  EXPECT_EQ(recovery().calls.back(), "begin anna@voorbeeld.nl PAPIER-CODE");
  EXPECT_EQ(state().recovery_step, RecoveryStep::SecondFactor);
  run(controller.recovery().confirm_recovery(secret("12345678")));
  EXPECT_EQ(state().recovery_step, RecoveryStep::NewPassword);
  run(controller.recovery().set_recovery_password(secret("nieuw-wachtwoord"), secret("nieuw-wachtwoord")));
  EXPECT_EQ(state().recovery_step, RecoveryStep::Enroll);
  EXPECT_EQ(state().hint, std::optional<std::string>(text::kRecoverySetAside));
  // The set-up link of the new device factor is fetched at once, on the recovery's enrolment flow.
  auto& enrolment = *recovery().enrolment;
  EXPECT_EQ(enrolment.calls, std::vector<std::string>{"start_totp"});
  EXPECT_TRUE(state().totp_uri.has_value());
  EXPECT_EQ(controller.quit_warning(), std::optional<std::string>(text::kQuitRecovery));
  enrolment.accepted = true;  // as the real enrolment of a recovery at this stage
  EXPECT_EQ(controller.quit_warning(), std::optional<std::string>(text::kQuitRecovery)) << "not the sign-up's warning";
  enrolment.accepted = false;

  // The enrolment's finish goes through the recovery flow.
  recovery().code_on_sign_in = CodeFlowView{CodeStage::SecondFactor, {Factor::Totp, Factor::WebAuthn}, "verzoek", false};
  // The wizard's own finish_totp is reused here. Because the enrolment belongs to a recovery, the
  // step ends in the recovery's "enroll" and in RecoveryStep::NewCode, not in the wizard's
  // recovery step. The view above must be in place by now, since the new-code flags are computed
  // during this call.
  auto enrolling = controller.sign_up().finish_totp(secret("123456"));
  ASSERT_TRUE(enrolling.done());
  EXPECT_EQ(recovery().calls.back(), "enroll");
  // The fake recovery still holds the enrolment, so this reference stays valid although the
  // controller lets its own hold go in this step.
  EXPECT_EQ(enrolment.calls.back(), "finish_totp 123456");
  EXPECT_EQ(state().recovery_step, RecoveryStep::NewCode);
  EXPECT_EQ(state().sign_up_step, SignUpStep::Invitation) << "not the sign-up wizard's road";
  EXPECT_EQ(signed_up, 0);
  EXPECT_EQ(state().hint, std::nullopt);
  EXPECT_EQ(state().totp_uri, std::nullopt);
  EXPECT_FALSE(controller.has_sign_up_flow()) << "the enrolment flow is let go once it signed in";
  // Both factors are listed and "verzoek" is there as the request, so key and code are both
  // offered; the stage is already SecondFactor, so no retry is needed.
  EXPECT_TRUE(state().new_code.has_passkey);
  EXPECT_TRUE(state().new_code.has_totp);
  EXPECT_FALSE(state().new_code.needs_retry);
  settle();
  EXPECT_EQ(signed_in, 1);

  run(controller.recovery().finish_new_code(secret("654321")));
  EXPECT_EQ(recovery().calls.back(), "finish_new_recovery_code 654321");
  EXPECT_EQ(state().recovery_step, RecoveryStep::ShowCode);
  EXPECT_EQ(texts(state().recovery_groups),
            (std::vector<std::string>{"AAAA", "BBBB", "CCCC", "DDDD", "EEEE", "FFFF", "GGGG", "HHHH"}));
  // The view set before the enrolment ended in false, and the hint appears. The passkey test
  // further down passes true there and ends without a hint.
  EXPECT_EQ(state().hint, std::optional<std::string>(text::kKeychainHint)) << "the check value was not stored";
  EXPECT_EQ(controller.code_pages().recovery_code_title(), "Je nieuwe herstelcode");
  EXPECT_EQ(controller.code_pages().recovery_code_note(), std::optional<std::string>(text::kNewCodeNote));

  controller.code_pages().print_recovery_code();
  // A space follows each of the eight groups of four characters, the last one too, which makes 40
  // characters.
  EXPECT_EQ(printer.printed, std::vector<std::string>{"AAAA BBBB CCCC DDDD EEEE FFFF GGGG HHHH "});
  controller.code_pages().show_recovery_check();
  const auto& asked = state().challenge.groups();
  // The challenge holds indexes into recovery_groups. The answers are copied out before the check,
  // because a right check empties recovery_groups.
  const std::string first = texts(state().recovery_groups)[asked[0]];
  const std::string second = texts(state().recovery_groups)[asked[1]];
  const std::vector<std::string> right{first, second};
  controller.code_pages().check_recovery(right);
  EXPECT_EQ(state().recovery_step, RecoveryStep::Done);
  EXPECT_TRUE(state().recovery_groups.empty());
  EXPECT_EQ(recovery().calls.back(), "recovery_shown");
}

// Every row plants a code view and perhaps an error, finishes the enrolment and reads the flags. A
// passkey needs both the WebAuthn factor and a request. The phone code is offered when Totp is
// listed, and also as the fallback when no passkey can be used, so a key without a request still
// gives has_totp. CodeStage::Start means a retry is needed.
TEST_F(ControllerTest, TheNewCodeStepIsRecomputedFromTheFlow) {
  struct Case {
    const char* name;
    std::optional<CodeFlowView> code;
    std::optional<FlowError> error;
    bool retry;
    bool passkey;
    bool totp;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases{
      {"code only", CodeFlowView{CodeStage::SecondFactor, {Factor::Totp}, {}, true}, {}, false, false, true, {}},
      {"key without a request", CodeFlowView{CodeStage::SecondFactor, {Factor::WebAuthn}, {}, true}, {}, false, false,
       true, {}},
      {"key only", CodeFlowView{CodeStage::SecondFactor, {Factor::WebAuthn}, "verzoek", true}, {}, false, true, false,
       {}},
      {"still at its start", CodeFlowView{CodeStage::Start, {}, {}, true}, {}, true, false, true, {}},
      {"a recorded start error", CodeFlowView{CodeStage::Start, {}, {}, true}, core_refusal(CoreError::Kind::Offline),
       true, false, true,
       std::string("Er is geen verbinding met Kestrove. Kijk of je internet werkt en probeer het opnieuw.")},
      {"no code flow", {}, {}, false, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    to_enroll();
    // A fatal assertion inside to_enroll only leaves that helper, so the test has to stop itself
    // before it uses a flow that may not be there.
    if (HasFatalFailure()) return;
    recovery().code_on_sign_in = c.code;
    // The enrolment itself still succeeds in the row with an error: the page moves on to NewCode
    // and the recorded refusal only supplies the message.
    recovery().error_on_sign_in = c.error;
    run(controller.sign_up().finish_totp(secret("123456")));
    EXPECT_EQ(state().recovery_step, RecoveryStep::NewCode);
    EXPECT_EQ(state().new_code.needs_retry, c.retry);
    EXPECT_EQ(state().new_code.has_passkey, c.passkey);
    EXPECT_EQ(state().new_code.has_totp, c.totp);
    EXPECT_EQ(state().message, c.message);
    // Leaving the page lets the next row start again with a flow of its own.
    controller.back_to_welcome();
  }
}

// First a start error is cleared by a working retry, then a wrong code brings the need for a retry
// back. The second half relies on the flag and the message being clear by then, or its
// expectations could be met by leftovers.
TEST_F(ControllerTest, AWrongNewCodeRecomputesTheStepAndThenReplacesAStartErrorsText) {
  to_enroll();
  recovery().code_on_sign_in = CodeFlowView{CodeStage::Start, {Factor::Totp}, {}, true};
  recovery().error_on_sign_in = core_refusal(CoreError::Kind::Offline);
  run(controller.sign_up().finish_totp(secret("123456")));
  ASSERT_TRUE(state().new_code.needs_retry);
  run(controller.recovery().retry_new_code());
  EXPECT_EQ(recovery().calls.back(), "retry_new_recovery_code");
  EXPECT_FALSE(state().new_code.needs_retry);
  EXPECT_EQ(state().message, std::nullopt);

  // Two texts compete here: the recorded Offline refusal and the RetryCode outcome. Recomputing
  // the step picks up the refusal's text, so kNewCodeRetry has to be set after that; the other way
  // round the user would read about the connection instead of the wrong code.
  recovery().error = core_refusal(CoreError::Kind::Offline);
  recovery().finished.queue.push_back(CodeOutcome::RetryCode);
  run(controller.recovery().finish_new_code(secret("000000")));
  EXPECT_EQ(state().recovery_step, RecoveryStep::NewCode);
  EXPECT_TRUE(state().new_code.needs_retry);
  EXPECT_EQ(state().message, std::optional<std::string>(text::kNewCodeRetry));
}

// The page must end at Done with the kSkipped hint in both rounds; the flow's stage only decides
// whether the flow itself is told.
TEST_F(ControllerTest, SkippingTheNewCodeFinishesThePageWhateverTheFlowsStage) {
  for (const bool at_new_code : {true, false}) {
    SCOPED_TRACE(at_new_code);
    to_enroll();
    if (HasFatalFailure()) return;
    run(controller.sign_up().finish_totp(secret("123456")));
    // Changed only after finish_totp has brought the page to the new code, so that page and flow
    // disagree when the skip comes.
    if (!at_new_code) recovery().current = RecoveryStage::Done;
    controller.recovery().skip_new_code();
    // Counting also proves the absence of a call, which calls.back() cannot. Each round has a
    // fresh flow, so the second expects 0 and not the 1 of the first.
    EXPECT_EQ(std::count(recovery().calls.begin(), recovery().calls.end(), "skip_new_recovery_code"),
              at_new_code ? 1 : 0);
    EXPECT_EQ(state().recovery_step, RecoveryStep::Done);
    EXPECT_EQ(state().hint, std::optional<std::string>(text::kSkipped));
    EXPECT_EQ(state().message, std::nullopt);
    controller.back_to_welcome();
  }
}

TEST_F(ControllerTest, PasskeyConfirmationsAskTheFlowsRequestOrSayTheyCannot) {
  controller.recovery().show_recovery();
  run(controller.recovery().begin_recovery(secret("code")));
  // One refusal is queued, so only the first ceremony fails; with the queue empty the next one
  // yields the fake's "assertion".
  ceremonies->assertion.queue.push_back(std::unexpected(refusal(AccountFlowError::Kind::PasskeyCancelled)));
  run(controller.recovery().confirm_recovery_with_passkey());
  EXPECT_EQ(state().recovery_step, RecoveryStep::SecondFactor);
  // The request was fetched but no confirmation followed, so a cancelled ceremony costs nothing
  // and the same button works again, with a newly fetched request.
  EXPECT_EQ(recovery().calls.back(), "passkey_request");
  run(controller.recovery().confirm_recovery_with_passkey());
  EXPECT_EQ(ceremonies->calls, (std::vector<std::string>{"assert request-options", "assert request-options"}));
  EXPECT_EQ(recovery().calls.back(), "confirm_assertion assertion");
  EXPECT_EQ(state().recovery_step, RecoveryStep::NewPassword);

  run(controller.recovery().set_recovery_password(secret("nieuw-wachtwoord"), secret("nieuw-wachtwoord")));
  recovery().code_on_sign_in = CodeFlowView{CodeStage::SecondFactor, {Factor::Totp}, {}, true};
  run(controller.sign_up().finish_totp(secret("123456")));
  run(controller.recovery().use_new_code_passkey());
  EXPECT_EQ(state().message, std::optional<std::string>(
                                 "Een YubiKey of passkey werkt nu niet op dit systeem. Kies de code uit je telefoonapp."));
  // Still the two ceremonies of the confirmation step: without a request the key is not asked for
  // at all.
  EXPECT_EQ(ceremonies->calls.size(), 2u);
  // The request is read from the flow at each press. The sign-in found none, yet setting one now
  // is enough for the next press to go through.
  recovery().code->passkey_request = "nieuw-verzoek";
  run(controller.recovery().use_new_code_passkey());
  EXPECT_EQ(ceremonies->calls.back(), "assert nieuw-verzoek");
  EXPECT_EQ(recovery().calls.back(), "finish_new_recovery_code_assertion assertion");
  EXPECT_EQ(state().recovery_step, RecoveryStep::ShowCode);
  EXPECT_EQ(state().hint, std::nullopt) << "the check value was stored";
}

// The key road of the enrolment: creation options come from the recovery's enrolment flow, the
// attestation goes back to it, and only then does the recovery's "enroll" move the page on.
TEST_F(ControllerTest, ARecoveryEnrolmentWithAKeyRegistersThroughTheRecovery) {
  to_enroll();
  controller.sign_up().choose(Choice::Key);
  run(controller.sign_up().start_passkey());
  auto& enrolment = *recovery().enrolment;
  EXPECT_EQ(ceremonies->calls, std::vector<std::string>{"register creation-options"});
  EXPECT_EQ(enrolment.calls.back(), "finish_passkey attestation");
  EXPECT_EQ(recovery().calls.back(), "enroll");
  EXPECT_EQ(state().recovery_step, RecoveryStep::NewCode);
}

}  // namespace
}  // namespace kestrove::app::account::test
