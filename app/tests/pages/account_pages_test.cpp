// The account pages' plans: the step rail's marked index for every mode and step and the look of its rows, the
// router's page for every mode and step, the message line's precedence, the input rules of the code and
// confirmation fields, which typed fields are emptied after which outcome, and what the pages enable and show.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "pages/account_pages.h"

namespace kestrove::app::pages {
namespace {

using account::Choice;
using account::LoginStep;
using account::RecoveryPart;
using account::RecoveryStep;
using account::SignUpStep;

// Sets only the mode and leaves every other field at its default, so each test states just the
// fields it depends on.
AccountState in(Mode mode) {
  AccountState state;
  state.mode = mode;
  return state;
}
// The part matters only at the recovery code step, where it chooses between showing the code and
// checking it; other steps can leave the default.
AccountState sign_up(SignUpStep step, RecoveryPart part = RecoveryPart::Show) {
  auto state = in(Mode::SignUp);
  state.sign_up_step = step;
  state.recovery_part = part;
  return state;
}
AccountState login(LoginStep step) {
  auto state = in(Mode::Login);
  state.login_step = step;
  return state;
}
// Writes the same recovery_part field as sign_up, because both modes end up on the same two pages
// for showing and checking a code.
AccountState recovery(RecoveryStep step, RecoveryPart part = RecoveryPart::Show) {
  auto state = in(Mode::Recovery);
  state.recovery_step = step;
  state.recovery_part = part;
  return state;
}

// Both functions are checked on the same state, so the rail's mark and the page on screen cannot
// drift apart for a listed step.
TEST(StepRail, MarksTheIndexOfEveryModeAndStepAndRoutesToItsPage) {
  // The mode, the step's raw value (of the mode's own step type) and the recovery code's part.
  struct Case {
    Mode mode;
    // A plain number, because each mode has its own step type. The table therefore depends on the
    // order of the enumerators: a step inserted in the middle shifts every later row of its mode.
    int step;
    RecoveryPart part;
    int index;
    Page page;
  };
  // Turns a row into a state by casting the number back to the step type of its mode. Welcome has
  // no steps, so its number is ignored.
  const auto state_of = [](const Case& c) {
    switch (c.mode) {
      case Mode::Welcome: return in(Mode::Welcome);
      case Mode::SignUp: return sign_up(static_cast<SignUpStep>(c.step), c.part);
      case Mode::Login: return login(static_cast<LoginStep>(c.step));
      case Mode::Recovery: return recovery(static_cast<RecoveryStep>(c.step), c.part);
    }
    // Reached only by a value outside the four modes; it gives the lambda a result on every path.
    return in(Mode::Welcome);
  };
  constexpr auto show = RecoveryPart::Show;
  constexpr auto check = RecoveryPart::Check;
  // The index is not simply the step's number. Login steps 0 and 1 both mark row 0, so its second
  // factor marks row 1. In recovery, steps 4 and 5 share row 4, so step 6 marks row 5. Welcome
  // marks nothing and uses -1.
  const std::vector<Case> cases{
      {Mode::Welcome, 0, show, -1, Page::Welcome},
      {Mode::SignUp, 0, show, 0, Page::Invitation},
      {Mode::SignUp, 1, show, 1, Page::SecondFactor},
      {Mode::SignUp, 2, show, 2, Page::RecoveryShow},
      {Mode::SignUp, 2, check, 2, Page::RecoveryCheck},
      {Mode::SignUp, 3, show, 3, Page::SignUpDone},
      {Mode::Login, 0, show, 0, Page::LoginCredentials},
      {Mode::Login, 1, show, 0, Page::LoginOldPassword},
      {Mode::Login, 2, show, 1, Page::LoginSecondFactor},
      {Mode::Login, 3, show, 2, Page::LoginDone},
      {Mode::Recovery, 0, show, 0, Page::RecoveryCode},
      {Mode::Recovery, 1, show, 1, Page::RecoveryConfirm},
      {Mode::Recovery, 2, show, 2, Page::RecoveryPassword},
      {Mode::Recovery, 3, show, 3, Page::RecoveryEnroll},
      {Mode::Recovery, 4, show, 4, Page::NewRecoveryCode},
      {Mode::Recovery, 5, show, 4, Page::RecoveryShow},
      {Mode::Recovery, 5, check, 4, Page::RecoveryCheck},
      {Mode::Recovery, 6, show, 5, Page::RecoveryDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(page_name(c.page)));
    const auto state = state_of(c);
    EXPECT_EQ(rail_current(state), c.index);
    EXPECT_EQ(page_for(state), c.page);
    // The index always names a step of the mode's list.
    EXPECT_LT(c.index, static_cast<int>(rail_steps(c.mode).size()));
  }
  EXPECT_EQ(rail_steps(Mode::Recovery)[4], "Nieuwe herstelcode");
  EXPECT_EQ(rail_steps(Mode::Login)[0], "Inloggen");
  // The welcome page shares the sign-up list, although its index of -1 means that none of it is
  // drawn.
  EXPECT_EQ(rail_steps(Mode::Welcome), rail_steps(Mode::SignUp));
}

// Rows before the current index are done, the one at the index is current and those after it lie
// ahead.
TEST(StepRail, RowsShowDoneStepsWithChecksAndAccentBarsAndNoBarUnderTheLast) {
  EXPECT_TRUE(rail_rows(rail_steps(Mode::Welcome), -1).empty()) << "the welcome page shows only mark and name";

  const auto first = rail_rows(rail_steps(Mode::SignUp), 0);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].look, StepLook::Current);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(first[i].look, StepLook::Ahead);
  // A bar is filled only below a finished step, and at index 0 nothing is finished yet.
  for (const auto& row : first) EXPECT_FALSE(row.bar_filled);

  const auto done = rail_rows(rail_steps(Mode::SignUp), 3);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(done[i].look, StepLook::Done);
    EXPECT_TRUE(done[i].bar_below);
    EXPECT_TRUE(done[i].bar_filled);
  }
  EXPECT_EQ(done[3].look, StepLook::Current);
  // Numbers shown to the user start at 1, so index 3 reads "4".
  EXPECT_EQ(done[3].number, "4");
  EXPECT_FALSE(done[3].bar_below);
}

// A message beats a hint and shows whatever show_hint says; a hint needs show_hint to be true. If
// neither applies, the line has no kind and no text.
TEST(FlowMessages, TheMessageWinsTheHintOnlyWhereThePageShowsItNothingTakesNoLine) {
  struct Case {
    std::optional<std::string> message, hint;
    bool show_hint;
    LineKind kind;
    std::string text;
  };
  const std::vector<Case> cases{
      {"fout", "let op", true, LineKind::Message, "fout"},
      {"fout", std::nullopt, false, LineKind::Message, "fout"},
      {std::nullopt, "let op", true, LineKind::Hint, "let op"},
      {std::nullopt, "let op", false, LineKind::None, ""},
      {std::nullopt, std::nullopt, true, LineKind::None, ""},
  };
  for (const auto& c : cases) {
    auto state = in(Mode::SignUp);
    state.message = c.message;
    state.hint = c.hint;
    // The page passes its choice about hints as an argument, so the state itself stays the same
    // for every page.
    const auto line = flow_line(state, c.show_hint);
    EXPECT_EQ(line.kind, c.kind);
    EXPECT_EQ(line.text, c.text);
  }
  // The second-factor pages show the hint as a notice at the top, never in their line.
  auto factor = sign_up(SignUpStep::SecondFactor);
  factor.hint = "afronden";
  EXPECT_EQ(second_factor_plan(factor, {}).line.kind, LineKind::None);
  // The same hint comes out in a field of its own, so it is moved rather than lost.
  EXPECT_EQ(second_factor_plan(factor, {}).hint_notice, std::optional<std::string>("afronden"));
  auto login_factor = login(LoginStep::SecondFactor);
  login_factor.hint = "apart bewaard";
  EXPECT_EQ(login_plan(login_factor, {}).line.kind, LineKind::None);
  auto credentials = login(LoginStep::Credentials);
  credentials.hint = "apart bewaard";
  // On the credentials page a hint does use the line. The login plan thus chooses by step, not
  // once for the whole mode.
  EXPECT_EQ(login_plan(credentials, {}).line.kind, LineKind::Hint);
}

// The rule counts numerals and asks for at least six. There is no upper limit here, so seven pass
// as well.
TEST(InputRules, AOneTimeCodeNeedsSixNumeralsOfAnyScriptAndSpacesPassThrough) {
  // Counting is by character and not by byte: the five Devanagari digits take fifteen bytes in
  // UTF-8 and still fall short. A space does not count, so "123 45" has five numerals and "123
  // 456" has six.
  const std::vector<std::tuple<std::string, bool>> cases{
      {"12345", false},
      {"123 45", false},
      {"123456", true},
      {"123 456", true},
      {"1234567", true},
      {"\u0661\u0662\u0663\u0664\u0665\u0666", true},   // Arabic-Indic digits
      {"\u0967\u0968\u0969\u096a\u096b", false},        // five Devanagari digits
      {"\uff11\uff12\uff13\uff14\uff15\uff16", true},   // full-width digits
      {"abcdef", false},
      {"", false},
  };
  for (const auto& [typed, complete] : cases) {
    EXPECT_EQ(code_complete(typed), complete) << typed;
    auto state = sign_up(SignUpStep::SecondFactor);
    EXPECT_EQ(second_factor_plan(state, {typed, false}).confirm_enabled, complete) << typed;
    // The state is made anew for each code, so setting busy here does not affect the next one.
    // Busy keeps the button off even for a complete code.
    state.busy = true;
    EXPECT_FALSE(second_factor_plan(state, {typed, false}).confirm_enabled) << "never while busy";
  }
  // The same rule on the login's code and the new recovery code.
  EXPECT_TRUE(login_plan(login(LoginStep::SecondFactor), {"", "", "1234567"}).code_enabled);
  // Five numerals and a space make six characters, which is not enough.
  EXPECT_FALSE(recovery_plan(recovery(RecoveryStep::NewCode), {"12 345", "", ""}).new_code_confirm_enabled);
  EXPECT_TRUE(recovery_plan(recovery(RecoveryStep::NewCode), {"1234567", "", ""}).new_code_confirm_enabled);
}

// Stricter than the one-time code above: after dropping dashes and spaces, what is left must be
// exactly six or eight characters, all numerals. The field accepts both the phone app's six digits
// and the eight that are mailed.
TEST(InputRules, TheConfirmationFitsSixOrEightNumeralsWithDashesAndSpacesDropped) {
  // "1234 - 5678" becomes 12345678 and fits. Seven digits fall between the two lengths and are
  // refused, although the one-time code rule would accept them.
  const std::vector<std::tuple<std::string, bool>> cases{
      {"123456", true},
      {"123 456", true},
      {"12345678", true},
      {"1234-5678", true},  // an e-mailed code as the mail shows it
      {"1234 - 5678", true},
      {"12-34-56", true},
      {"12345", false},
      {"1234567", false},
      {"123456789", false},
      {"12a456", false},     // six characters, five numerals
      {"1234a5678", false},  // eight numerals and a letter: the flow would see nine characters
      {"", false},
  };
  for (const auto& [typed, fits] : cases) {
    EXPECT_EQ(confirmation_fits(typed), fits) << typed;
    // The page's button must follow the same rule, so each input is tried on the function and on
    // the plan.
    EXPECT_EQ(recovery_plan(recovery(RecoveryStep::SecondFactor), {typed, "", ""}).confirm_enabled, fits) << typed;
  }
}

// Compares the page before and after an action to decide whether typed text is cleared.
TEST(InputRules, EachFieldIsEmptiedAfterTheOutcomesItsPageNames) {
  struct Case {
    TypedField field;
    Page before, after;
    bool emptied;
  };
  // There are two groups. Passwords, the invitation fields and the recovery code stay while the
  // page stays, so a refused attempt can be corrected, and go once the page moves on. The four
  // fields for short-lived codes are emptied even when the page stays, because a new attempt calls
  // for a new code.
  const std::vector<Case> cases{
      {TypedField::InvitationFields, Page::Invitation, Page::Invitation, false},
      {TypedField::InvitationFields, Page::Invitation, Page::SecondFactor, true},
      {TypedField::LoginPassword, Page::LoginCredentials, Page::LoginCredentials, false},
      {TypedField::LoginPassword, Page::LoginCredentials, Page::LoginSecondFactor, true},
      {TypedField::LoginPassword, Page::LoginCredentials, Page::LoginOldPassword, true},
      {TypedField::LoginPrevious, Page::LoginOldPassword, Page::LoginSecondFactor, true},
      {TypedField::LoginCode, Page::LoginSecondFactor, Page::LoginSecondFactor, true},
      {TypedField::SecondFactorCode, Page::SecondFactor, Page::SecondFactor, true},
      {TypedField::RecoveryCode, Page::RecoveryCode, Page::RecoveryCode, false},
      {TypedField::RecoveryCode, Page::RecoveryCode, Page::RecoveryConfirm, true},
      {TypedField::RecoveryConfirmCode, Page::RecoveryConfirm, Page::RecoveryConfirm, true},
      {TypedField::RecoveryPasswords, Page::RecoveryPassword, Page::RecoveryPassword, false},
      {TypedField::RecoveryPasswords, Page::RecoveryPassword, Page::RecoveryEnroll, true},
      {TypedField::NewCodeCode, Page::NewRecoveryCode, Page::NewRecoveryCode, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(empties_after(c.field, c.before, c.after), c.emptied)
        << page_name(c.before) << " -> " << page_name(c.after);
  }
}

TEST(InvitationPage, NextNeedsOnlyAPasswordAndTheNoticesFollowTheController) {
  auto state = sign_up(SignUpStep::Invitation);
  EXPECT_FALSE(invitation_plan(state, {"", "", ""}).next_enabled);
  // Four characters are below the ten that the explanation asks for, yet the button is on: the
  // page only checks that something was typed.
  EXPECT_TRUE(invitation_plan(state, {"", "kort", ""}).next_enabled) << "the controller refuses, not the page";
  state.busy = true;
  // All fields are filled here, so busy alone explains why the button is off.
  EXPECT_FALSE(invitation_plan(state, {"link", "lang genoeg wachtwoord", "x"}).next_enabled);
  state.busy = false;

  EXPECT_EQ(invitation_plan(state, {}).explanation,
            "Kies een lang wachtwoord, bijvoorbeeld drie of vier woorden achter elkaar. Minstens 10 tekens.");
  EXPECT_FALSE(invitation_plan(state, {}).link_mask);
  state.link_mask = "https://kestrove.nl/uitnodiging#••••";
  state.invitation_email = "anna@example.nl";
  // Set but empty, which is not the same as absent: the notice depends on the value being present,
  // and only the address between brackets depends on its content.
  state.unfinished_email = "";
  auto plan = invitation_plan(state, {});
  EXPECT_TRUE(plan.link_mask);
  EXPECT_EQ(plan.for_email, std::optional<std::string>("Voor anna@example.nl"));
  EXPECT_EQ(plan.unfinished_notice,
            std::optional<std::string>("Op dit systeem staat nog een aanmelding die niet af is. Ga je verder met deze "
                                       "uitnodiging, dan blijven die gegevens apart bewaard."));
  // With an address known the same notice names it in brackets; the rest of the sentence does not
  // change.
  state.unfinished_email = "bram@example.nl";
  EXPECT_EQ(invitation_plan(state, {}).unfinished_notice,
            std::optional<std::string>("Op dit systeem staat nog een aanmelding die niet af is (bram@example.nl). Ga "
                                       "je verder met deze uitnodiging, dan blijven die gegevens apart bewaard."));
}

// The QR code uses the whole set-up link, while the typed alternative is only the secret taken
// from its query. That one needs a request from the user, a usable link and a sign-up that is not
// being resumed.
TEST(SecondFactorPage, TheSecretShowsInGroupsOfFourOnlyWhenAskedAndNeverWhileResuming) {
  auto state = sign_up(SignUpStep::SecondFactor);
  auto plan = second_factor_plan(state, {});
  EXPECT_TRUE(plan.qr_column);
  EXPECT_FALSE(plan.qr_text) << "no link yet: the placeholder";
  EXPECT_EQ(plan.secret_button, "Kan niet scannen?");

  state.totp_uri = "otpauth://totp/Kestrove:anna%40example.nl?secret=ABCDEFGHIJ&issuer=Kestrove";
  EXPECT_EQ(second_factor_plan(state, {}).qr_text, state.totp_uri);
  // The link has a secret, but without the request the plan leaves it out.
  EXPECT_FALSE(second_factor_plan(state, {}).secret);
  plan = second_factor_plan(state, {"", true});
  // Ten characters split into groups of four leave a last group of two.
  EXPECT_EQ(plan.secret, std::optional<std::string>("ABCD EFGH IJ"));
  EXPECT_EQ(plan.secret_button, "Verberg de code");

  state.totp_uri = "otpauth://totp/Kestrove?issuer=Kestrove";
  EXPECT_FALSE(second_factor_plan(state, {"", true}).secret) << "a link without a secret";
  // The query does contain a secret, so this shows that the scheme is checked as well.
  state.totp_uri = "https://example.nl/?secret=ABCDEFGHIJ";
  EXPECT_FALSE(second_factor_plan(state, {"", true}).secret) << "not a set-up link";

  // A usable link again, and the secret is asked for below, so only resuming can be the reason
  // that everything stays hidden.
  state.totp_uri = "otpauth://totp/Kestrove?secret=ABCDEFGHIJ";
  state.resuming = true;
  plan = second_factor_plan(state, {"", true});
  EXPECT_FALSE(plan.qr_column);
  EXPECT_FALSE(plan.qr_text);
  EXPECT_FALSE(plan.secret);
  EXPECT_EQ(plan.title, "Nog één keer");
  EXPECT_EQ(plan.instructions, text::kResumeInstructions);

  // The key box while resuming needs the passkey set up before.
  state.choice = Choice::Key;
  plan = second_factor_plan(state, {});
  EXPECT_TRUE(plan.key_box);
  EXPECT_EQ(plan.key_button, "Laat zien dat jij het bent");
  // While resuming, the key button proves who you are with an existing passkey, so it stays off
  // until the account is known to have one.
  EXPECT_FALSE(plan.key_enabled);
  state.resume_has_passkey = true;
  EXPECT_TRUE(second_factor_plan(state, {}).key_enabled);
  // Outside resuming the button adds a key, so the missing passkey no longer matters.
  state.resuming = false;
  state.resume_has_passkey = false;
  plan = second_factor_plan(state, {});
  EXPECT_EQ(plan.key_button, "YubiKey of passkey toevoegen");
  EXPECT_TRUE(plan.key_enabled);
  EXPECT_EQ(plan.qr_text, state.totp_uri) << "choosing the key keeps the link for the phone";
}

// One state is carried through the login steps, so the address typed for the first step is still
// there in the later ones.
TEST(LoginPage, ButtonsFollowTheTypedFieldsAndTheFactorsTheAccountHas) {
  auto state = login(LoginStep::Credentials);
  EXPECT_FALSE(login_plan(state, {"wachtwoord", "", ""}).next_enabled) << "no address";
  state.login_email = "anna@example.nl";
  EXPECT_FALSE(login_plan(state, {"", "", ""}).next_enabled) << "no password";
  EXPECT_TRUE(login_plan(state, {"wachtwoord", "", ""}).next_enabled);
  // As on the invitation page, an empty address counts as present.
  state.login_unfinished_email = "";
  EXPECT_TRUE(login_plan(state, {}).unfinished_notice) << "an empty address still shows the notice";

  state.login_step = LoginStep::OldPassword;
  state.busy = true;
  // Busy does not switch this button off; only an empty field does. The second-factor page treats
  // busy the other way round.
  EXPECT_TRUE(login_plan(state, {"", "vorig", ""}).previous_next_enabled) << "also while busy";
  EXPECT_FALSE(login_plan(state, {"", "", ""}).previous_next_enabled);

  state.busy = false;
  state.login_step = LoginStep::SecondFactor;
  // An account with neither factor shows neither part, so the page does not assume that one of
  // them exists. The two flags are independent of each other in the plan.
  state.login_has_passkey = false;
  state.login_has_totp = false;
  auto plan = login_plan(state, {});
  EXPECT_FALSE(plan.passkey_card);
  EXPECT_FALSE(plan.code_section);
  state.login_has_passkey = true;
  state.login_has_totp = true;
  plan = login_plan(state, {});
  EXPECT_TRUE(plan.passkey_card);
  EXPECT_TRUE(plan.code_section);
}

// All steps are read from one state: a recovery plan fills the fields of every step, whichever
// step is current.
TEST(RecoveryPages, TheStepsEnableTheirButtonsAsTheirFieldsAsk) {
  auto state = recovery(RecoveryStep::Code);
  EXPECT_FALSE(recovery_plan(state, {"ABCD", "", ""}).next_enabled) << "no address";
  state.recovery_email = "anna@example.nl";
  // The field is not trimmed for this check: four spaces enable the button, an empty text does
  // not.
  EXPECT_TRUE(recovery_plan(state, {"    ", "", ""}).next_enabled) << "blanks count as typed";
  EXPECT_FALSE(recovery_plan(state, {"", "", ""}).next_enabled);

  EXPECT_EQ(recovery_plan(state, {}).confirm_explanation,
            "Klopt je herstelcode, dan stuurt Kestrove een code van 8 cijfers naar anna@example.nl. Typ die hier. "
            "Een code uit je telefoonapp (6 cijfers) mag ook.");
  state.recovery_email.clear();
  // Without an address the sentence falls back to general words, so it never ends in an empty
  // place. Only that part of the text is compared.
  EXPECT_NE(recovery_plan(state, {}).confirm_explanation.find("naar je adres."), std::string::npos);

  // The first password alone enables the button and the second alone does not, so the page does
  // not compare the two here.
  EXPECT_TRUE(recovery_plan(state, {"", "alleen het eerste", ""}).password_next_enabled);
  EXPECT_FALSE(recovery_plan(state, {"", "", "alleen het tweede"}).password_next_enabled);

  // Both factors are present on purpose: a needed retry takes the whole block and hides them.
  state.new_code.needs_retry = true;
  state.new_code.has_totp = true;
  state.new_code.has_passkey = true;
  auto plan = recovery_plan(state, {});
  EXPECT_EQ(plan.new_code_block, RecoveryPlan::NewCodeBlock::Retry);
  EXPECT_FALSE(plan.new_code_totp);
  EXPECT_FALSE(plan.new_code_passkey);
  state.new_code.needs_retry = false;
  state.new_code.has_totp = false;
  state.new_code.has_passkey = false;
  // Without a retry the block is Choices even when there is nothing to choose from, and both
  // choices are then off.
  plan = recovery_plan(state, {});
  EXPECT_EQ(plan.new_code_block, RecoveryPlan::NewCodeBlock::Choices);
  EXPECT_FALSE(plan.new_code_totp);
  EXPECT_FALSE(plan.new_code_passkey);

  EXPECT_FALSE(recovery_plan(state, {}).done_notice);
  // The last page has no text of its own for this notice; it passes on the hint the state holds,
  // and shows no notice without one.
  state.hint = "Je vorige herstelcode blijft gelden.";
  EXPECT_EQ(recovery_plan(state, {}).done_notice, state.hint);
}

}  // namespace
}  // namespace kestrove::app::pages
