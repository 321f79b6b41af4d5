// The sign-up wizard over a fake sign-up flow: its steps from the link to the checked recovery code, each outcome
// of a second-factor step, the checks before anything reaches the server, and the passkey roads.
#include "fixture.h"

namespace kestrove::app::account::test {
namespace {

using Kind = SignUpOutcome::Kind;
namespace text = account_text;

// The whole wizard on one flow, in the order a user meets it. Full call lists are compared early
// on, so an extra or repeated request to the flow fails the test as well as a missing one.
TEST_F(ControllerTest, ASignUpWalksFromTheLinkToTheCheckedRecoveryCode) {
  // The blanks and angle brackets around the link are stripped before it reaches the flow, as the
  // begin_sign_up entry below shows. The mask drops the scheme and shows eight bullets for the
  // three characters of "abc", so it does not give away the length.
  controller.receive_link(" <https://kestrove.nl/uitnodiging#abc> ");
  EXPECT_EQ(state().mode, Mode::SignUp);
  EXPECT_EQ(state().link_mask, std::optional<std::string>("kestrove.nl/uitnodiging#••••••••"));
  settle();  // the link is looked up in a task of its own
  EXPECT_EQ(state().invitation_email, std::optional<std::string>("anna@example.nl"));
  EXPECT_EQ(sign_up().calls, std::vector<std::string>{"begin_sign_up https://kestrove.nl/uitnodiging#abc"});

  // The stored link wins over the pasted text; the invitation is looked up already, so the password goes on.
  run(controller.sign_up().submit_invitation("iets anders", secret("lang-genoeg-1"), secret("lang-genoeg-1")));
  EXPECT_EQ(state().sign_up_step, SignUpStep::SecondFactor);
  EXPECT_EQ(state().link_mask, std::nullopt) << "the link is let go once the password is accepted";
  // The phone choice fetches the set-up link at once.
  EXPECT_EQ(state().totp_uri, std::optional<std::string>("otpauth://totp/Kestrove:anna?secret=ABCD"));
  // A single begin_sign_up entry shows that submitting the form did not look the invitation up
  // again.
  EXPECT_EQ(sign_up().calls,
            (std::vector<std::string>{"begin_sign_up https://kestrove.nl/uitnodiging#abc", "password lang-genoeg-1",
                                      "start_totp"}));
  // The test drives the accepted flag by hand. It has to be false again before the later quit
  // warning is read, because an accepted invitation takes precedence over kQuitCode.
  sign_up().accepted = true;
  EXPECT_EQ(controller.quit_warning(), std::optional<std::string>(text::kQuitInvitation));

  // Started without run, so the state can be read before other tasks get their turn. That is what
  // lets the test see signed_up at 1 while signed_in is still 0.
  auto finishing = controller.sign_up().finish_totp(secret("123 456"));
  ASSERT_TRUE(finishing.done());
  sign_up().accepted = false;
  // The space typed in the code is passed on as it stands; the page does not tidy it.
  EXPECT_EQ(sign_up().calls.back(), "finish_totp 123 456");
  EXPECT_EQ(state().sign_up_step, SignUpStep::Recovery);
  EXPECT_EQ(texts(state().recovery_groups),
            (std::vector<std::string>{"AB12", "CD34", "EF56", "GH78", "JK9M", "NP0Q", "RS2T", "UV3W"}));
  EXPECT_EQ(state().challenge.groups().size(), 2u);
  EXPECT_EQ(state().totp_uri, std::nullopt);
  EXPECT_EQ(signed_up, 1) << "called directly";
  EXPECT_EQ(signed_in, 0) << "called from a task of its own";
  settle();
  EXPECT_EQ(signed_in, 1);
  EXPECT_EQ(controller.quit_warning(), std::optional<std::string>(text::kQuitCode));
  EXPECT_EQ(controller.code_pages().recovery_code_title(), "Je herstelcode");
  EXPECT_EQ(controller.code_pages().recovery_code_note(), std::nullopt);

  // Asked back: wrong answers only set the message; the right ones forget the code.
  controller.code_pages().show_recovery_check();
  EXPECT_EQ(state().recovery_part, RecoveryPart::Check);
  // Neither text occurs among the eight groups, so these answers are wrong whichever two are
  // asked.
  const std::vector<std::string> wrong{"XXXX", "YYYY"};
  controller.code_pages().check_recovery(wrong);
  EXPECT_EQ(state().message, std::optional<std::string>(text::kCheckWrong));
  EXPECT_EQ(state().recovery_groups.size(), 8u);
  // Read after the wrong try, so that the right answers fit the challenge that holds now.
  const auto& asked = state().challenge.groups();
  // A copy, since the right answers clear the groups in the state.
  const std::vector<std::string> groups = texts(state().recovery_groups);
  // Typed in lower case and with O for 0: the check normalises.
  std::string first = groups[asked[0]];
  std::string second = groups[asked[1]];
  // Only the first answer is lowered, AB12 to ab12 for example, and the second is typed as shown.
  // The cast is needed because std::tolower is undefined for negative char values.
  for (auto& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<std::string> right{first, second};
  controller.code_pages().check_recovery(right);
  EXPECT_EQ(state().message, std::nullopt);
  EXPECT_TRUE(state().recovery_groups.empty());
  EXPECT_EQ(state().sign_up_step, SignUpStep::Done);
  EXPECT_EQ(sign_up().calls.back(), "recovery_confirmed");
  EXPECT_EQ(controller.quit_warning(), std::nullopt) << "nothing left to lose once the code is checked";

  // The flow is kept through the Done step and let go only when the finished page is closed.
  controller.close_finished();
  EXPECT_EQ(state().mode, Mode::Welcome);
  EXPECT_FALSE(controller.has_sign_up_flow());
}

// Each row queues one outcome for the same finish_totp call and compares everything the page shows
// afterwards. No row may leave the SecondFactor step. The retries and the new secret speak through
// the message, whereas the switch to resuming is a hint, because nothing the user typed needs
// correcting there.
TEST_F(ControllerTest, EachOutcomeOfASecondFactorStepLandsInItsTexts) {
  struct Case {
    const char* name;
    SignUpOutcome outcome;
    std::vector<Factor> resume_factors;
    std::optional<std::string> resume_request;
    std::optional<std::string> message;
    std::optional<std::string> hint;
    std::optional<std::string> totp_uri;
    bool resuming;
    bool resume_has_passkey;
    Choice choice;
  };
  const std::string first_uri = "otpauth://totp/Kestrove:anna?secret=ABCD";
  // ResumeNeeded drops the set-up link and picks the choice: Key if WebAuthn is listed and there
  // is a request, otherwise Phone. With both factors but no request, resume_has_passkey therefore
  // stays false and the choice becomes Phone. NewTotp replaces the link by the one it carries, and
  // the two retries keep first_uri.
  const std::vector<Case> cases{
      {"a wrong code with a new secret", SignUpOutcome{Kind::NewTotp, "otpauth://nieuw"}, {}, {},
       std::string(text::kNewTotp), {}, std::string("otpauth://nieuw"), false, false, Choice::Key},
      {"a refused passkey", SignUpOutcome{Kind::RetryPasskey, ""}, {}, {}, std::string(text::kRetryPasskey), {},
       first_uri, false, false, Choice::Key},
      {"resume by login with a code", SignUpOutcome{Kind::ResumeNeeded, ""}, {Factor::Totp}, {}, {},
       std::string(text::kResume), {}, true, false, Choice::Phone},
      {"resume with a key and a request", SignUpOutcome{Kind::ResumeNeeded, ""}, {Factor::Totp, Factor::WebAuthn},
       std::string("verzoek"), {}, std::string(text::kResume), {}, true, true, Choice::Key},
      {"resume with a key factor but no request", SignUpOutcome{Kind::ResumeNeeded, ""},
       {Factor::Totp, Factor::WebAuthn}, {}, {}, std::string(text::kResume), {}, true, false, Choice::Phone},
      {"a wrong code while resuming", SignUpOutcome{Kind::RetryResume, ""}, {}, {}, std::string(text::kRetryResume),
       {}, first_uri, false, false, Choice::Key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    to_second_factor();
    if (HasFatalFailure()) return;
    // Key is chosen beforehand so that a change of choice can be seen: rows that expect Key prove
    // it was left alone, and those that expect Phone prove it was switched. The set-up link
    // fetched on arrival is kept.
    controller.sign_up().choose(Choice::Key);
    sign_up().finish.queue.push_back(c.outcome);
    // Factors and request must be there before finish_totp runs, as they are read while a
    // ResumeNeeded outcome is handled.
    sign_up().factors = c.resume_factors;
    sign_up().resume_request = c.resume_request;
    run(controller.sign_up().finish_totp(secret("000000")));
    EXPECT_EQ(state().message, c.message);
    EXPECT_EQ(state().hint, c.hint);
    EXPECT_EQ(state().totp_uri, c.totp_uri);
    EXPECT_EQ(state().resuming, c.resuming);
    EXPECT_EQ(state().resume_has_passkey, c.resume_has_passkey);
    EXPECT_EQ(state().choice, c.choice);
    EXPECT_EQ(state().sign_up_step, SignUpStep::SecondFactor);
    controller.back_to_welcome();
  }
}

// Once resuming, the same two buttons lead elsewhere: a code goes to resume_code instead of
// finish_totp, and a key is asserted instead of registered.
TEST_F(ControllerTest, WhileResumingCodesAndKeysCompleteTheSignUpByLoginAndNoSetUpLinkIsFetched) {
  to_second_factor();
  sign_up().finish.queue.push_back(SignUpOutcome{Kind::ResumeNeeded, ""});
  // WebAuthn is listed but no request is given yet, so the key cannot be used at first.
  sign_up().factors = {Factor::Totp, Factor::WebAuthn};
  run(controller.sign_up().finish_totp(secret("111111")));
  ASSERT_TRUE(state().resuming);
  controller.sign_up().choose(Choice::Phone);
  run(controller.sign_up().start_totp());
  // The one call dates from reaching the step. The resume has since dropped the link, so choosing
  // the phone would normally fetch another; only the resuming state holds that back.
  EXPECT_EQ(std::count(sign_up().calls.begin(), sign_up().calls.end(), "start_totp"), 1) << "never while resuming";

  // No request: the key button says it cannot be used, and nothing is asked of the ceremonies.
  run(controller.sign_up().start_passkey());
  EXPECT_EQ(state().message, std::optional<std::string>(
                                 "Een YubiKey of passkey werkt nu niet op dit systeem. Kies de code uit je telefoonapp."));
  EXPECT_TRUE(ceremonies->calls.empty());

  // The request is looked up again on each press, so a later one makes the key usable without
  // starting the resume anew.
  sign_up().resume_request = "verzoek";
  // The refused assertion leaves the page resuming, which the code typed next depends on.
  sign_up().finish.queue.push_back(SignUpOutcome{Kind::RetryResume, ""});
  run(controller.sign_up().start_passkey());
  EXPECT_EQ(ceremonies->calls, std::vector<std::string>{"assert verzoek"});
  EXPECT_EQ(sign_up().calls.back(), "resume_assertion assertion");
  EXPECT_EQ(state().message, std::optional<std::string>(text::kRetryResume));

  // No outcome is queued any more, so the fake completes the sign-up. The page then goes on to the
  // recovery code and resuming is cleared.
  run(controller.sign_up().finish_totp(secret("222222")));
  EXPECT_EQ(sign_up().calls.back(), "resume_code 222222");
  EXPECT_EQ(state().sign_up_step, SignUpStep::Recovery);
  EXPECT_FALSE(state().resuming);
}

TEST_F(ControllerTest, AKeyIsRegisteredWithTheFlowsOptionsAndACancelledCeremonyShowsItsText) {
  to_second_factor();
  controller.sign_up().choose(Choice::Key);
  // Queued once: the first ceremony is cancelled and the second gets the fake's attestation.
  ceremonies->registration.queue.push_back(std::unexpected(refusal(AccountFlowError::Kind::PasskeyCancelled)));
  run(controller.sign_up().start_passkey());
  EXPECT_EQ(ceremonies->calls, std::vector<std::string>{"register creation-options"});
  EXPECT_EQ(state().message, std::optional<std::string>("De YubiKey of passkey is niet gebruikt. Probeer het nog eens."));
  EXPECT_EQ(sign_up().calls.back(), "start_passkey") << "nothing to finish without an attestation";

  // Pressing again is enough after a cancel; the message left by the first try is gone when the
  // step succeeds.
  run(controller.sign_up().start_passkey());
  EXPECT_EQ(sign_up().calls.back(), "finish_passkey attestation");
  EXPECT_EQ(state().sign_up_step, SignUpStep::Recovery);
  EXPECT_EQ(state().message, std::nullopt);

  // Choosing the phone again later fetches a set-up link only when none is held.
  controller.back_to_welcome();
  to_second_factor();
  controller.sign_up().choose(Choice::Key);
  controller.sign_up().choose(Choice::Phone);
  // A fetch started by choose would run in a task of its own, so the tasks are drained before
  // counting. The count of 1 belongs to reaching the step on this new flow.
  settle();
  EXPECT_EQ(std::count(sign_up().calls.begin(), sign_up().calls.end(), "start_totp"), 1);
}

// The rows fix the limits and the order of the checks. Nine characters is one short of the minimum
// of ten. With a short password and an empty link together, the password's text wins. The
// 13-character pair differs only in its last character, so it passes the length check and fails on
// the repetition.
TEST_F(ControllerTest, TheInvitationFormIsCheckedBeforeAnythingReachesTheServer) {
  struct Case {
    const char* name;
    std::string pasted;
    std::string password;
    std::string repeated;
    std::string message;
  };
  const std::vector<Case> cases{
      {"nine characters", "https://kestrove.nl/uitnodiging#abc", "123456789", "123456789",
       "Kies een wachtwoord van minstens 10 tekens. Drie of vier woorden achter elkaar is goed."},
      {"a short password before a bad link", "", "kort", "kort",
       "Kies een wachtwoord van minstens 10 tekens. Drie of vier woorden achter elkaar is goed."},
      {"repetition differs", "https://kestrove.nl/uitnodiging#abc", "lang-genoeg-1", "lang-genoeg-2",
       std::string(text::kPasswordsDiffer)},
      {"nothing usable pasted", " \n ", "lang-genoeg-1", "lang-genoeg-1", std::string(text::kPasteLink)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller.show_sign_up();
    run(controller.sign_up().submit_invitation(c.pasted, secret(c.password), secret(c.repeated)));
    EXPECT_EQ(state().message, std::optional<std::string>(c.message));
    EXPECT_EQ(state().sign_up_step, SignUpStep::Invitation);
  }
  // Holds for all rows together: neither showing the page nor a refused form makes a flow, so one
  // is made only once the form has passed.
  EXPECT_EQ(maker->made, 0) << "no flow was even made";

  // A link that the server refuses: the password is not sent.
  controller.show_sign_up();
  // The flow does not exist until submit_invitation makes it, so its refusal cannot be queued on
  // sign_up() beforehand; the maker applies this hook to the new flow.
  maker->prepare_sign_up = [](FakeSignUp& flow) {
    flow.begin.queue.push_back(std::unexpected(core_refusal(CoreError::Kind::InvalidInvitation)));
  };
  run(controller.sign_up().submit_invitation("https://kestrove.nl/uitnodiging#oud", secret("lang-genoeg-1"),
                                   secret("lang-genoeg-1")));
  // The list holds the lookup alone, so the refusal stopped the step before the password call.
  EXPECT_EQ(sign_up().calls, std::vector<std::string>{"begin_sign_up https://kestrove.nl/uitnodiging#oud"});
  EXPECT_EQ(state().message,
            std::optional<std::string>("Deze uitnodiging werkt niet (meer). Kijk of je de hele link hebt geplakt, of "
                                       "vraag om een nieuwe uitnodiging."));
}

// The three pages treat a failing maker differently: the sign-up step shows the error, the login
// page opens without a flow, and the recovery does not open at all.
TEST_F(ControllerTest, AContainerThatCannotBePreparedShowsTheWriteErrorAndMakesNoFlow) {
  maker->failing = true;
  controller.show_sign_up();
  run(controller.sign_up().begin_sign_up("https://kestrove.nl/uitnodiging#abc"));
  const std::optional<std::string> write_error(
      "Kestrove kon niet op dit systeem schrijven. Kijk of er genoeg ruimte vrij is en probeer het opnieuw.");
  EXPECT_EQ(state().message, write_error);
  EXPECT_FALSE(controller.has_sign_up_flow());

  // The login page shows without a flow and without a text.
  controller.show_login(std::nullopt);
  EXPECT_EQ(state().mode, Mode::Login);
  // The sign-up's error must be gone here. Otherwise the same text expected after show_recovery
  // could be a leftover and would prove nothing.
  EXPECT_EQ(state().message, std::nullopt);
  EXPECT_FALSE(controller.has_login_flow());

  // The recovery resets every flow, shows the error and stays where it was.
  controller.recovery().show_recovery();
  EXPECT_EQ(state().mode, Mode::Login);
  EXPECT_EQ(state().message, write_error);
}

}  // namespace
}  // namespace kestrove::app::account::test
