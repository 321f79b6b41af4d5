// The login page over a fake login flow: where the address comes from, each outcome, the factors offered, the
// previous password and the passkey road.
#include "fixture.h"

namespace kestrove::app::account::test {
namespace {

namespace text = account_text;

// Drives the login page from the address to the signed-in callback, with a fake flow answering
// each step. A test prepares the maker before show_login, since values such as a known address
// must be in the flow from the start; later answers are queued on the newest flow. A queued
// outcome serves one step, after which the fallback signs the user in. Table cases share one
// controller, so each must overwrite or restart what the previous one left.
TEST_F(ControllerTest, TheLoginAddressIsKeptOrFilledFromTheDevice) {
  struct Case {
    const char* name;
    std::string before;
    std::optional<std::string> given;
    std::optional<std::string> unfinished;
    std::optional<std::string> signed_out;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"given", "oud@example.nl", "nieuw@example.nl", "half@example.nl", "weg@example.nl", "nieuw@example.nl"},
      {"empty keeps the last", "oud@example.nl", "", "half@example.nl", {}, "oud@example.nl"},
      {"none keeps the last", "oud@example.nl", {}, {}, "weg@example.nl", "oud@example.nl"},
      {"unfinished sign-up first", "", {}, "half@example.nl", "weg@example.nl", "half@example.nl"},
      {"then the signed-out profile", "", "", {}, "weg@example.nl", "weg@example.nl"},
      {"nothing known", "", {}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the address of the previous case would count as the last one and win over the
    // device's.
    controller.login().set_login_email(c.before);
    maker->prepare_login = [&c](FakeLogin& flow) {
      flow.unfinished = c.unfinished;
      flow.signed_out = c.signed_out;
    };
    controller.show_login(c.given);
    EXPECT_EQ(state().mode, Mode::Login);
    EXPECT_EQ(state().login_email, c.expected);
    // The unfinished sign-up is reported even when another address is filled in, as in the first
    // case.
    EXPECT_EQ(state().login_unfinished_email, c.unfinished);
  }
}

TEST_F(ControllerTest, EachLoginOutcomeMovesTheStepOrSetsItsText) {
  const std::string old_text =
      "Je wachtwoord is veranderd. Typ ook je vorige wachtwoord, dan kan Kestrove je gegevens op dit systeem openen.";
  // From the credentials step: the previous password is asked for without a message.
  maker->prepare_login = [](FakeLogin& flow) { flow.begin.fallback = LoginOutcome::OldPasswordNeeded; };
  controller.show_login("anna@example.nl");
  run(controller.login().login("anna@example.nl", secret("wachtwoord-1")));
  EXPECT_EQ(state().login_step, LoginStep::OldPassword);
  EXPECT_EQ(state().message, std::nullopt);
  EXPECT_EQ(login_flow().calls.back(), "login anna@example.nl wachtwoord-1");
  // Refused before the step changes, so the user stays on the previous-password page.
  controller.login().old_password(secret(""));
  EXPECT_EQ(state().login_step, LoginStep::OldPassword) << "an empty previous password is not taken";
  controller.login().old_password(secret("vorig-wachtwoord"));
  EXPECT_EQ(login_flow().calls.back(), "old_password vorig-wachtwoord");
  // The flow gives no answer to a previous password; the page goes on to the second factor by
  // itself.
  EXPECT_EQ(state().login_step, LoginStep::SecondFactor);

  // From the second-factor step: with the old-password text.
  login_flow().finish.queue.push_back(LoginOutcome::OldPasswordNeeded);
  run(controller.login().finish_login(secret("123456")));
  EXPECT_EQ(state().login_step, LoginStep::OldPassword);
  EXPECT_EQ(state().message, std::optional<std::string>(old_text));
  // Taking the password also removes the text that asked for it.
  controller.login().old_password(secret("nog-ouder"));
  EXPECT_EQ(state().message, std::nullopt);

  login_flow().finish.queue.push_back(LoginOutcome::RetryCode);
  run(controller.login().finish_login(secret("654321")));
  EXPECT_EQ(state().message, std::optional<std::string>(text::kLoginRetryCode));
  EXPECT_EQ(state().login_step, LoginStep::SecondFactor);

  // Nothing is queued any more, so the fallback SignedIn answers. The operation ends before the
  // loop runs, while on_signed_in is a posted job: the count is still 0 at Done and becomes 1 only
  // after settle().
  auto finishing = controller.login().finish_login(secret("111111"));
  ASSERT_TRUE(finishing.done());
  EXPECT_EQ(state().login_step, LoginStep::Done);
  EXPECT_EQ(signed_in, 0);
  settle();
  EXPECT_EQ(signed_in, 1);
}

TEST_F(ControllerTest, TheFactorsOfferedFollowTheFlowAndASetAsideProfileLeavesAHint) {
  struct Case {
    const char* name;
    std::vector<Factor> factors;
    std::optional<std::string> request;
    bool passkey;
    bool totp;
  };
  // A passkey needs both the WebAuthn factor and a request to assert. When that leaves nothing
  // usable, the code is offered even if the flow did not list it, so the page is never without a
  // way on.
  const std::vector<Case> cases{
      {"code only", {Factor::Totp}, {}, false, true},
      {"both", {Factor::Totp, Factor::WebAuthn}, std::string("verzoek"), true, true},
      {"key only", {Factor::WebAuthn}, std::string("verzoek"), true, false},
      {"key without a request", {Factor::WebAuthn}, {}, false, true},
      {"no factors at all still offers the code", {}, {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    maker->prepare_login = [&c](FakeLogin& flow) {
      flow.offered = c.factors;
      flow.request = c.request;
      flow.aside = true;
      // Set so that the check below means something: the flow still names an unfinished sign-up,
      // yet the page no longer shows it at this point.
      flow.unfinished = "half@example.nl";
    };
    to_login_second_factor();
    // An ASSERT in the helper returns only from the helper, so the test has to stop itself here.
    if (HasFatalFailure()) return;
    EXPECT_EQ(state().login_has_passkey, c.passkey);
    EXPECT_EQ(state().login_has_totp, c.totp);
    EXPECT_EQ(state().login_unfinished_email, std::nullopt);
    EXPECT_EQ(state().hint, std::optional<std::string>(text::kLoginSetAside));
  }
  // The hint stays while the second factor is entered, and goes with the next reset.
  login_flow().finish.queue.push_back(LoginOutcome::RetryCode);
  run(controller.login().finish_login(secret("000000")));
  EXPECT_EQ(state().hint, std::optional<std::string>(text::kLoginSetAside));
  controller.show_login(std::nullopt);
  EXPECT_EQ(state().hint, std::nullopt);
}

// The line left by a sign-out gives way when this device's data is set aside at the second factor (the device
// was signed off meanwhile, and the flow started afresh).
TEST_F(ControllerTest, ASetAsideAtTheSecondFactorReplacesTheSignOutsLine) {
  for (const bool with_key : {false, true}) {
    SCOPED_TRACE(with_key ? "key" : "code");
    to_login_second_factor();
    if (HasFatalFailure()) return;
    // Set after the second factor is reached, when the profile is not yet set aside, so only the
    // finishing step can replace it.
    controller.set_hint(std::string("Je bent uitgelogd."));
    login_flow().request = "verzoek";
    // Changed between two steps of the same flow: the controller has to ask again after finishing,
    // as the value it saw after the password is out of date.
    login_flow().aside = true;
    // Both roads read this script, so one queued outcome fits either pass and the expected texts
    // are the same.
    login_flow().finish.queue.push_back(LoginOutcome::RetryCode);
    if (with_key) {
      run(controller.login().use_passkey_for_login());
    } else {
      run(controller.login().finish_login(secret("000000")));
    }
    EXPECT_EQ(state().hint, std::optional<std::string>(text::kLoginSetAside));
    EXPECT_EQ(state().message, std::optional<std::string>(text::kLoginRetryCode));
  }
}

TEST_F(ControllerTest, APasskeyLoginAssertsTheFlowsRequestAndFinishesWithTheAnswer) {
  // The fake flow has no passkey request by default, which is what the first attempt needs.
  to_login_second_factor();
  run(controller.login().use_passkey_for_login());
  EXPECT_TRUE(ceremonies->calls.empty()) << "no request: nothing happens, without a text";
  EXPECT_EQ(state().message, std::nullopt);

  login_flow().request = "verzoek";
  // Only the first ceremony fails; the next one gets the fallback answer "assertion".
  ceremonies->assertion.queue.push_back(std::unexpected(refusal(AccountFlowError::Kind::PasskeyUnavailable)));
  run(controller.login().use_passkey_for_login());
  EXPECT_EQ(state().message, std::optional<std::string>(
                                 "Een YubiKey of passkey werkt nu niet op dit systeem. Kies de code uit je telefoonapp."));
  // The last call is still the password step: a failed ceremony is not passed on to the flow, so
  // the login can go on.
  EXPECT_EQ(login_flow().calls.back(), "login anna@example.nl wachtwoord-1");

  run(controller.login().use_passkey_for_login());
  // The same request is asserted twice, so a failure at the key does not use it up.
  EXPECT_EQ(ceremonies->calls, (std::vector<std::string>{"assert verzoek", "assert verzoek"}));
  EXPECT_EQ(login_flow().calls.back(), "finish_assertion assertion");
  EXPECT_EQ(state().login_step, LoginStep::Done);
  // The successful second attempt has removed the text of the failed one.
  EXPECT_EQ(state().message, std::nullopt);
}

}  // namespace
}  // namespace kestrove::app::account::test
