// The account tab's and the credential sheets' plans over the credentials model.
#include <gtest/gtest.h>

#include "flows/fakes.h"
#include "settings/account_tab_plan.h"

namespace kestrove::app::settings {
namespace {

namespace flows = appshared::flows;

// Answers each call at once with an error or an empty value, so that a CredentialsModel can be
// built with no real flow behind it. The tests below only read plans from the model and switch its
// sheet.
struct NoFlows : CredentialFlows {
  flows::FlowResult<std::unique_ptr<flows::PasswordChangeFlow>> password_change(
      std::shared_ptr<flows::PasswordChangeEnvironment>) override {
    return std::unexpected(flows::FlowError(kern::error::CoreError::storage("io")));
  }
  // A successful result holding an empty optional: loading worked and there is no key, which is
  // not the same answer as std::unexpected.
  flows::FlowResult<std::optional<core::SecretBuffer>> load_kek() override { return std::optional<core::SecretBuffer>(); }
  flows::FlowResult<std::unique_ptr<flows::RecoveryCodeFlow>> recovery_code(core::SecretBuffer) override {
    return std::unexpected(flows::FlowError(kern::error::CoreError::storage("io")));
  }
};
struct NoPasskeys : PasskeyPrompt {
  platform::loop::Task<flows::FlowResult<std::string>> assertion(std::string) override {
    co_return std::unexpected(flows::FlowError::of(flows::AccountFlowError::Kind::PasskeyUnavailable));
  }
};
struct NoOutlet : RecoveryCodeOutlet {
  bool copy(const std::vector<core::SecretBuffer>&, std::function<void()>) override { return false; }
  void print(const std::vector<core::SecretBuffer>&) override {}
};

struct PlanFixture : ::testing::Test, flows::fakes::FlowWorld {
  NoFlows no_flows;
  NoPasskeys passkeys;
  NoOutlet outlet;
  // Must stay below the three stubs it is given: members are built in the order they are declared
  // and destroyed in reverse, so the stubs exist before the model and outlive it. The loop and the
  // workers come from a base class and are older still.
  CredentialsModel credentials{loop, workers, no_flows, passkeys, outlet};
  SettingsModel settings;
};

TEST_F(PlanFixture, TheAccountCardAndTheSignOutCardFollowTheModel) {
  // A plan is a value computed at the call and does not follow later changes, which is why it is
  // asked for again after each setter. With no address set, the initials are taken from "K".
  auto plan = account_tab(settings, &credentials);
  EXPECT_EQ(plan.initials_of, "K");
  EXPECT_EQ(plan.signed_in_as, "Niet ingelogd");
  EXPECT_FALSE(plan.credentials_enabled);
  EXPECT_FALSE(plan.sign_out_enabled);

  settings.set_signed_in(true);
  settings.set_email("ada@voorbeeld.nl");
  plan = account_tab(settings, &credentials);
  EXPECT_EQ(plan.initials_of, "ada@voorbeeld.nl");
  EXPECT_TRUE(plan.credentials_enabled);
  EXPECT_FALSE(account_tab(settings, nullptr).credentials_enabled);  // a window without a credentials model

  // The sign-out card's four rows.
  struct Case {
    bool signing_out;
    std::optional<std::string> status;
    bool spinner;
    bool button;
  };
  // The spinner needs both a running sign-out and a status text: the second row has no text and so
  // no spinner, the fourth has text but has finished. The button looks at the running sign-out
  // alone.
  for (const auto& c : std::vector<Case>{{false, std::nullopt, false, true},
                                         {true, std::nullopt, false, false},
                                         {true, "Bezig", true, false},
                                         {false, "Uitgelogd", false, true}}) {
    settings.set_signing_out(c.signing_out);
    settings.set_sign_out_status(c.status);
    plan = account_tab(settings, &credentials);
    EXPECT_EQ(plan.status, c.status);
    EXPECT_EQ(plan.spinner, c.spinner);
    EXPECT_EQ(plan.sign_out_enabled, c.button);
    EXPECT_EQ(plan.credentials_enabled, !c.signing_out);
  }
}

TEST_F(PlanFixture, SheetButtonsFollowWhatIsTypedAndTheCloseRules) {
  auto plan = password_sheet(credentials, "", "nieuw", "");
  // The new password is filled in but the current one is empty, and that alone keeps the button
  // off.
  EXPECT_FALSE(plan.next_enabled);
  EXPECT_TRUE(password_sheet(credentials, "oud", "nieuw", "").next_enabled);  // the repetition is the model's

  EXPECT_FALSE(code_sheet(credentials, "").close_row);
  EXPECT_TRUE(may_dismiss(credentials));
  // Six numerals of any script enable the code's button, with spaces; five do not.
  EXPECT_EQ(model::numeral_count("123 456"), 6u);
  EXPECT_EQ(model::numeral_count("12345a"), 5u);
  // Each of these numerals takes two bytes in UTF-8, so twelve bytes must count as six.
  EXPECT_EQ(model::numeral_count("١٢٣٤٥٦"), 6u);
  // Bytes that are not valid UTF-8 are skipped without ending the count. The literal is split
  // because a hex escape takes every hex digit after it, and "\xfe12" would be read as one
  // character.
  EXPECT_EQ(model::numeral_count("\xff\xfe" "12"), 2u);

  credentials.set_sheet(CredentialsModel::Sheet::Password);
  close_sheet(credentials);
  EXPECT_EQ(credentials.sheet(), std::nullopt);
}

}  // namespace
}  // namespace kestrove::app::settings
