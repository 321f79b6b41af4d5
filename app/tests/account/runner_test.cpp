// The runner's rules (message, hint, busy, the log line, one operation at a time), the invitation links handed
// to the app, and the warning before quitting.
#include "fixture.h"

namespace kestrove::app::account::test {
namespace {

namespace text = account_text;

TEST_F(ControllerTest, TheRunnerClearsTheMessageAtTheStartSetsItOnFailureAndLeavesTheHint) {
  struct Case {
    const char* name;
    FlowError error;
    std::string message;
    std::optional<std::string> log;
    bool offer_login;
  };
  const std::vector<Case> cases{
      {"a core refusal is logged by its case name", core_refusal(CoreError::Kind::WrongPassword),
       "Dit wachtwoord klopt niet.", std::string("aanmelden: WrongPassword"), false},
      {"a payload is not logged", FlowError(CoreError::rate_limited(61)),
       "Er is te vaak geprobeerd. Probeer het over ongeveer 2 minuten opnieuw.", std::string("aanmelden: RateLimited"),
       false},
      {"a flow refusal is not logged", refusal(AccountFlowError::Kind::EmptyField), "Vul alle velden in.", {}, false},
      {"an invitation spent by an unfinished sign-up offers a login",
       FlowError(AccountFlowError::invitation_used_with_unfinished_sign_up("half@example.nl")),
       "Deze uitnodiging is al gebruikt. Op dit systeem staat een aanmelding voor half@example.nl die nog niet af is. "
       "Log in met je wachtwoord en je tweede stap om hem af te maken.",
       {}, true},
      {"a fault below the core gives the general text", FlowError(appshared::flows::LowerFault{"kapot"}),
       "Er ging iets mis. Probeer het opnieuw.", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    maker->prepare_login = [](FakeLogin& flow) {
      flow.aside = true;  // the login leaves a hint
      flow.finish.queue.push_back(LoginOutcome::RetryCode);
    };
    to_login_second_factor();
    if (HasFatalFailure()) return;
    run(controller.login().finish_login(secret("000000")));
    ASSERT_TRUE(state().message.has_value());
    login_flow().finish.queue.push_back(std::unexpected(c.error));
    log_lines.clear();
    std::vector<std::optional<std::string>> seen;
    const auto token = controller.observe([&] { seen.push_back(state().message); });
    run(controller.login().finish_login(secret("111111")));
    controller.stop_observing(token);
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::nullopt), seen.end()) << "cleared when the step started";
    EXPECT_EQ(state().message, std::optional<std::string>(c.message));
    EXPECT_EQ(state().hint, std::optional<std::string>(text::kLoginSetAside)) << "the runner leaves the hint alone";
    EXPECT_EQ(state().offer_login, c.offer_login);
    EXPECT_EQ(state().login_step, LoginStep::SecondFactor) << "a failed step leaves the step where it was";
    EXPECT_FALSE(state().busy);
    EXPECT_EQ(log_lines, c.log ? std::vector<std::string>{*c.log} : std::vector<std::string>{});
    controller.back_to_welcome();  // offer_login stays until the sign-up's reset
    EXPECT_FALSE(state().offer_login);
  }
}

TEST_F(ControllerTest, BusyHoldsWhileAStepRunsAndASecondStartIsRefusedWithoutAnyChange) {
  Gate gate;
  maker->prepare_login = [&gate](FakeLogin& flow) { flow.gate = &gate; };
  controller.show_login("anna@example.nl");
  login_flow().finish.queue.push_back(LoginOutcome::RetryCode);
  run(controller.login().login("anna@example.nl", secret("wachtwoord-1")));
  login_flow().finish.queue.clear();
  login_flow().finish.queue.push_back(std::unexpected(core_refusal(CoreError::Kind::WrongCode)));
  ASSERT_EQ(state().login_step, LoginStep::SecondFactor);

  gate.close();
  std::vector<std::string> messages;
  controller.observe([&] { messages.push_back(state().message.value_or("-")); });
  auto first = controller.login().finish_login(secret("111111"));
  EXPECT_TRUE(state().busy);
  EXPECT_FALSE(first.done());
  const auto calls = login_flow().calls;
  const auto changes = messages.size();

  // Return in the code field while the button's step runs: refused, and nothing changes.
  auto second = controller.login().finish_login(secret("222222"));
  EXPECT_TRUE(second.done());
  EXPECT_EQ(login_flow().calls, calls) << "the flow was not called a second time";
  EXPECT_EQ(messages.size(), changes) << "no field was touched";
  EXPECT_TRUE(state().busy);
  auto other = controller.login().use_passkey_for_login();
  EXPECT_TRUE(other.done());

  gate.open();
  settle();
  EXPECT_TRUE(first.done());
  EXPECT_FALSE(state().busy);
  EXPECT_EQ(state().message, std::optional<std::string>("Die code klopt niet. Probeer het met de nieuwste code."));
  EXPECT_EQ(login_flow().calls.back(), "finish_code 111111");

  // Free again: the next one runs, and clears the message first.
  gate.close();
  auto third = controller.login().finish_login(secret("333333"));
  EXPECT_EQ(state().message, std::nullopt);
  gate.open();
  settle();
  EXPECT_EQ(state().login_step, LoginStep::Done);
}

TEST_F(ControllerTest, InvitationLinksAreRefusedWhereTheyWouldDisturbAStepInProgress) {
  // Ignored without a text when the text is no link at all.
  controller.receive_link(" \u200b ");
  EXPECT_EQ(state().mode, Mode::Welcome);
  EXPECT_EQ(state().hint, std::nullopt);

  // Past the wizard's first step: only the hint.
  to_second_factor();
  controller.receive_link("https://kestrove.nl/uitnodiging#ander");
  EXPECT_EQ(state().hint, std::optional<std::string>(text::kBusySigningUp));
  EXPECT_EQ(state().sign_up_step, SignUpStep::SecondFactor);
  EXPECT_EQ(maker->sign_ups.size(), 1u);

  // The same link again once accepted: nothing at all.
  controller.back_to_welcome();
  controller.receive_link("https://kestrove.nl/uitnodiging#abc");
  settle();
  const auto looked_up = sign_up().calls.size();
  controller.receive_link("https://kestrove.nl/uitnodiging#abc");
  settle();
  EXPECT_EQ(sign_up().calls.size(), looked_up);

  // A link while the login page shows opens the wizard and keeps the login flow and its address.
  controller.show_login("anna@example.nl");
  controller.receive_link("https://kestrove.nl/uitnodiging#abc");
  EXPECT_EQ(state().mode, Mode::SignUp);
  EXPECT_TRUE(controller.has_login_flow());
  EXPECT_EQ(state().login_email, "anna@example.nl");
  settle();

  // During a recovery: abandoned at its early steps, refused from the enrolment on.
  struct Case {
    RecoveryStep step;
    bool refused;
  };
  for (const auto& c : {Case{RecoveryStep::Code, false}, Case{RecoveryStep::SecondFactor, false},
                        Case{RecoveryStep::NewPassword, false}, Case{RecoveryStep::Enroll, true},
                        Case{RecoveryStep::NewCode, true}, Case{RecoveryStep::ShowCode, true}}) {
    SCOPED_TRACE(static_cast<int>(c.step));
    controller.recovery().show_recovery();
    auto& flow = recovery();
    if (c.step >= RecoveryStep::SecondFactor) run(controller.recovery().begin_recovery(secret("code")));
    if (c.step >= RecoveryStep::NewPassword) run(controller.recovery().confirm_recovery(secret("123456")));
    if (c.step >= RecoveryStep::Enroll) {
      run(controller.recovery().set_recovery_password(secret("nieuw-wachtwoord"), secret("nieuw-wachtwoord")));
    }
    if (c.step >= RecoveryStep::NewCode) run(controller.sign_up().finish_totp(secret("123456")));
    if (c.step >= RecoveryStep::ShowCode) run(controller.recovery().finish_new_code(secret("123456")));
    ASSERT_EQ(state().recovery_step, c.step);
    controller.receive_link("https://kestrove.nl/uitnodiging#xyz");
    if (c.refused) {
      EXPECT_EQ(state().mode, Mode::Recovery);
      EXPECT_EQ(state().hint, std::optional<std::string>(text::kBusyRecovering));
      EXPECT_EQ(std::count(flow.calls.begin(), flow.calls.end(), "cancel"), 0);
    } else {
      EXPECT_EQ(state().mode, Mode::SignUp);
      EXPECT_FALSE(controller.has_recovery_flow());
      EXPECT_EQ(flow.calls.back(), "cancel");
    }
    settle();
  }
}

TEST_F(ControllerTest, TheQuitWarningFollowsItsFourRulesInOrder) {
  EXPECT_EQ(controller.quit_warning(), std::nullopt);
  // 1: an accepted invitation not yet signed in.
  to_second_factor();
  sign_up().accepted = true;
  EXPECT_EQ(controller.quit_warning(), std::optional<std::string>(text::kQuitInvitation));
  sign_up().accepted = false;
  EXPECT_EQ(controller.quit_warning(), std::nullopt);
  // 2: the new account's code shown and not yet checked.
  run(controller.sign_up().finish_totp(secret("123456")));
  EXPECT_EQ(controller.quit_warning(), std::optional<std::string>(text::kQuitCode));
  sign_up().accepted = true;
  EXPECT_EQ(controller.quit_warning(), std::optional<std::string>(text::kQuitInvitation)) << "the first rule wins";
  controller.back_to_welcome();
  // 3: a recovery at its enrolment.
  to_enroll();
  EXPECT_EQ(controller.quit_warning(), std::optional<std::string>(text::kQuitRecovery));
  // 4: the recovery's new code shown and not yet checked.
  run(controller.sign_up().finish_totp(secret("123456")));
  run(controller.recovery().finish_new_code(secret("123456")));
  ASSERT_EQ(state().recovery_step, RecoveryStep::ShowCode);
  EXPECT_EQ(controller.quit_warning(), std::optional<std::string>(text::kQuitNewCode));
  const auto groups = texts(state().recovery_groups);
  const auto& asked = state().challenge.groups();
  const std::vector<std::string> right{groups[asked[0]], groups[asked[1]]};
  controller.code_pages().check_recovery(right);
  EXPECT_EQ(controller.quit_warning(), std::nullopt);
}

}  // namespace
}  // namespace kestrove::app::account::test

namespace kestrove::app::account::test {
namespace {

TEST_F(ControllerTest, ThePagesEntryPointsResetWhatTheyShouldAndCancelTheirFlows) {
  // Back to the welcome page cancels the flows a first time, then the resets cancel them again.
  to_login_second_factor();
  auto login = maker->logins.back();
  controller.back_to_welcome();
  EXPECT_EQ(state().mode, Mode::Welcome);
  EXPECT_EQ(std::count(login->calls.begin(), login->calls.end(), "cancel"), 2);
  EXPECT_EQ(state().login_step, LoginStep::Credentials);
  EXPECT_EQ(state().login_email, "anna@example.nl") << "the address field is kept";

  // Closing a finished flow: the same end state, one cancel.
  to_login_second_factor();
  login = maker->logins.back();
  run(controller.login().finish_login(secret("123456")));
  controller.close_finished();
  EXPECT_EQ(state().mode, Mode::Welcome);
  EXPECT_EQ(std::count(login->calls.begin(), login->calls.end(), "cancel"), 1);

  // The sign-up page from the welcome page makes no flow yet; the recovery page abandons a sign-up.
  controller.show_sign_up();
  EXPECT_EQ(state().mode, Mode::SignUp);
  EXPECT_FALSE(controller.has_sign_up_flow());
  to_second_factor();
  auto sign_up_flow = maker->sign_ups.back();
  controller.recovery().show_recovery();
  EXPECT_EQ(state().mode, Mode::Recovery);
  EXPECT_EQ(sign_up_flow->calls.back(), "cancel");
  EXPECT_EQ(state().sign_up_step, SignUpStep::Invitation);

  // Leaving a recovery at its enrolment: the recovery is cancelled (which cancels its own enrolment), and the
  // enrolment flow the controller held is dropped without a cancel of its own.
  controller.back_to_welcome();
  to_enroll();
  auto recovery_flow = maker->recoveries.back();
  controller.show_login(std::nullopt);
  EXPECT_EQ(state().mode, Mode::Login);
  EXPECT_EQ(recovery_flow->calls.back(), "cancel");
  EXPECT_EQ(std::count(recovery_flow->enrolment->calls.begin(), recovery_flow->enrolment->calls.end(), "cancel"), 0);
  EXPECT_FALSE(controller.has_sign_up_flow());
  EXPECT_EQ(state().recovery_step, RecoveryStep::Code);
}

}  // namespace
}  // namespace kestrove::app::account::test
