// The credential sheets' model over the real shared flows and a scripted account backend.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "flows/fakes.h"
#include "settings/credentials_model.h"

namespace kestrove::app::settings {
namespace {

namespace flows = appshared::flows;
using flows::fakes::FakeChange;
using flows::fakes::FakeReset;
using flows::fakes::secret;
using kern::error::CoreError;
using kern::records::Factor;
using Model = CredentialsModel;

constexpr const char* kWriter = "0f8e1234-abcd-4ef0-9abc-def012345678";

// Suspending succeeds at once. Resuming runs on_resume first, which lets a test change the model
// in the middle of a password change, before the flow has reported its end.
struct FakeEnvironment : flows::PasswordChangeEnvironment {
  std::function<void()> on_resume;
  platform::loop::Task<flows::FlowResult<void>> suspend() override { co_return flows::FlowResult<void>{}; }
  platform::loop::Task<void> resume() override {
    // Most tests leave on_resume empty, and calling an empty std::function throws.
    if (on_resume) on_resume();
    co_return;
  }
};

// Counts a request before deciding its outcome, so a cancelled dialog counts too. The error in
// fails is copied out and not used up: it is returned again until a test clears it.
struct FakePasskeys : PasskeyPrompt {
  std::optional<flows::FlowError> fails;
  int asked = 0;
  platform::loop::Task<flows::FlowResult<std::string>> assertion(std::string) override {
    ++asked;
    if (fails) co_return std::unexpected(*fails);
    co_return std::string("assertie");
  }
};

// Plays the clipboard without a timer: copy() keeps the callback it is given in cleared, and a
// test calls that when the copied code is supposed to be wiped.
struct FakeOutlet : RecoveryCodeOutlet {
  std::vector<std::string> copies;
  std::function<void()> cleared;
  bool copy(const std::vector<core::SecretBuffer>& groups, std::function<void()> done) override {
    if (groups.empty()) return false;
    std::string code;
    // The dash goes before each group except the first, when code is still empty: "ABCD", then
    // "ABCD-EFGH".
    for (const auto& group : groups) code += (code.empty() ? "" : "-") + std::string(group.text());
    copies.push_back(code);
    cleared = std::move(done);
    return true;
  }
  void print(const std::vector<core::SecretBuffer>&) override {}
};

// The fixture is itself the CredentialFlows that the model calls, so a test steers the key's
// loading through kek_fails and kek_stored while the real flows run against the scripted backend.
struct CredentialsFixture : ::testing::Test, flows::fakes::FlowWorld, CredentialFlows {
  FakePasskeys passkeys;
  FakeOutlet outlet;
  std::shared_ptr<FakeEnvironment> environment = std::make_shared<FakeEnvironment>();
  std::optional<flows::FlowError> kek_fails;
  bool kek_stored = true;
  // Declared last because it is given the members above it. The CredentialFlows base is already
  // built when *this is passed. The environment follows in the constructor body, and a test can
  // take it away again.
  Model model{loop, workers, *this, passkeys, outlet};

  CredentialsFixture() {
    write_profile("an@voorbeeld.nl", kWriter);
    model.set_environment(environment);
  }

  flows::FlowResult<std::unique_ptr<flows::PasswordChangeFlow>> password_change(
      std::shared_ptr<flows::PasswordChangeEnvironment> env) override {
    return std::make_unique<flows::PasswordChangeFlow>(threads(), backend, home, store, std::move(env),
                                                       platform::clock::system_clock(),
                                                       flows::PasswordChangeFlow::Options{3, std::chrono::milliseconds(1)});
  }
  // Three outcomes, the error first: with kek_fails set, kek_stored no longer matters.
  flows::FlowResult<std::optional<core::SecretBuffer>> load_kek() override {
    if (kek_fails) return std::unexpected(*kek_fails);
    if (!kek_stored) return std::optional<core::SecretBuffer>();
    return std::optional<core::SecretBuffer>(secret("kek"));
  }
  flows::FlowResult<std::unique_ptr<flows::RecoveryCodeFlow>> recovery_code(core::SecretBuffer kek) override {
    return std::make_unique<flows::RecoveryCodeFlow>(threads(), backend, home, store, std::move(kek));
  }

  // A failing ASSERT in a helper leaves only the helper, so the calling test still runs on to its
  // own checks.
  void settle() {
    ASSERT_TRUE(loop.run_until([this] { return !model.busy(); }));
    loop.run_ready();
  }
  // Queues one change on the backend. The returned pointer shares the queued object, so a test can
  // still add answers to finishes after the sheet has been opened.
  std::shared_ptr<FakeChange> script_change(std::vector<Factor> factors, std::optional<std::string> request) {
    auto change = std::make_shared<FakeChange>();
    change->factors_given = std::move(factors);
    change->request = std::move(request);
    backend->changes.push_back(change);
    return change;
  }
  std::shared_ptr<FakeReset> script_reset(std::vector<Factor> factors = {Factor::Totp},
                                          std::optional<std::string> request = std::nullopt) {
    auto reset = std::make_shared<FakeReset>();
    reset->factors_given = std::move(factors);
    reset->request = std::move(request);
    backend->resets.push_back(reset);
    return reset;
  }
  // A failed start leaves the step at Starting and sets a message instead, so the wait accepts
  // either. Waiting for the step alone would not end on such a failure.
  void open_code() {
    model.recovery_code().open();
    ASSERT_TRUE(loop.run_until(
        [this] {
          return model.recovery_code().code_step() != Model::CodeStep::Starting || model.message().has_value();
        }));
    settle();
  }
  // Passes the new password as its own repetition, so the two always match here.
  void submit(std::string_view current = "oud-wachtwoord", std::string_view next = "nieuw-wachtwoord") {
    model.submit_password(secret(current), secret(next), secret(next));
    settle();
  }
};

TEST_F(CredentialsFixture, PasswordChangeFromCredentialsToDone) {
  auto change = script_change({Factor::Totp}, std::nullopt);
  model.open_password_change();
  EXPECT_EQ(model.sheet(), Model::Sheet::Password);
  // Only one change is queued so far, and the valid submit below still needs it.
  submit("oud-wachtwoord", "kort");  // refused by the flow: the step stays
  EXPECT_EQ(model.password_step(), Model::PasswordStep::Credentials);
  EXPECT_TRUE(model.message()->starts_with("Kies een wachtwoord van minstens 10 tekens."));
  submit();
  ASSERT_EQ(model.password_step(), Model::PasswordStep::SecondFactor);
  EXPECT_TRUE(model.has_totp());
  EXPECT_FALSE(model.has_passkey());

  // A wrong code: the retry text, the step stays. Then the right code, with a preserved folder left over.
  change->finishes.push_back(std::unexpected(flows::FlowError::core(CoreError::Kind::WrongCode)));
  // Queued before the first code is sent: a wrong code leads to a fresh step-up, and that one
  // takes this second change. The first change has only the wrong-code answer to give.
  script_change({Factor::Totp}, std::nullopt)->finishes.push_back(secret("nieuwe-kek"));
  model.finish_password(secret("111111"));
  settle();
  EXPECT_EQ(model.message(), std::string(model::texts::kNewCodeRetry));
  EXPECT_EQ(model.password_step(), Model::PasswordStep::SecondFactor);
  // This hint is set while the flow resumes, before the model reports success. The closing hint
  // must therefore join both texts and not overwrite the leftover one.
  environment->on_resume = [this] {
    model.set_hint(std::string(flows::password_change_text::kPreservedLeftover));
  };
  bool saw_working = false;
  // Working is false again by the time settle() returns, so the observer remembers whether it was
  // ever true.
  model.observe([this, &saw_working] { saw_working = saw_working || model.working(); });
  model.finish_password(secret("222222"));
  settle();
  EXPECT_TRUE(saw_working);
  EXPECT_FALSE(model.working());
  EXPECT_EQ(model.password_step(), Model::PasswordStep::Done);
  EXPECT_EQ(model.hint(), std::string(flows::password_change_text::kChanged) + " " +
                              std::string(flows::password_change_text::kPreservedLeftover));
}

TEST_F(CredentialsFixture, WithoutAnEnvironmentTheSheetOpensWithTheWriteTextAndNoFlow) {
  // An empty pointer replaces the environment that the fixture's constructor set. The message is
  // there on opening, before anything is submitted, and submitting afterwards does not reach the
  // backend.
  model.set_environment({});
  model.open_password_change();
  EXPECT_EQ(model.sheet(), Model::Sheet::Password);
  EXPECT_EQ(model.message(),
            "Kestrove kon niet op dit systeem schrijven. Kijk of er genoeg ruimte vrij is en probeer het opnieuw.");
  submit();
  EXPECT_TRUE(backend->change_calls.empty());
}

TEST_F(CredentialsFixture, PasskeyPathsOfThePasswordSheet) {
  // An account whose only factor is a passkey but without a request gets the code field.
  script_change({Factor::WebAuthn}, std::nullopt);
  model.open_password_change();
  submit();
  EXPECT_TRUE(model.has_totp());
  EXPECT_FALSE(model.has_passkey());
  model.use_passkey_for_password();
  EXPECT_EQ(model.message(), "Een YubiKey of passkey werkt nu niet op dit systeem. Kies de code uit je telefoonapp.");
  // The model refuses by itself: without a request there is nothing to put to a passkey, and the
  // prompt is not called.
  EXPECT_EQ(passkeys.asked, 0);

  // A cancelled dialog shows its text and never sets working.
  script_change({Factor::WebAuthn}, "{}");
  // Opening again starts the sheet over, and its factors now come from the second scripted change.
  model.open_password_change();
  submit();
  EXPECT_TRUE(model.has_passkey());
  EXPECT_FALSE(model.has_totp());
  passkeys.fails = flows::FlowError::of(flows::AccountFlowError::Kind::PasskeyCancelled);
  bool saw_working = false;
  model.observe([this, &saw_working] { saw_working = saw_working || model.working(); });
  model.use_passkey_for_password();
  settle();
  EXPECT_EQ(model.message(), "De YubiKey of passkey is niet gebruikt. Probeer het nog eens.");
  EXPECT_FALSE(saw_working);
}

TEST_F(CredentialsFixture, ASecondCallWhileOneRunsIsRefused) {
  script_change({Factor::Totp}, std::nullopt);
  model.open_password_change();
  // Called directly and not through submit(), which would wait for the first call to finish before
  // the second could be made.
  model.submit_password(secret("oud-wachtwoord"), secret("nieuw-wachtwoord"), secret("nieuw-wachtwoord"));
  ASSERT_TRUE(model.busy());
  model.submit_password(secret("oud-wachtwoord"), secret("nieuw-wachtwoord"), secret("nieuw-wachtwoord"));
  settle();
  EXPECT_EQ(backend->change_calls.size(), 1u);
}

TEST_F(CredentialsFixture, RecoveryCodeShownCheckedAndForgotten) {
  auto reset = script_reset();
  reset->finishes.push_back(std::unexpected(flows::FlowError::core(CoreError::Kind::WrongCode)));
  // The second step-up offers a passkey and the first does not, so has_passkey() turning true
  // after the wrong code shows that the model took over the new factors.
  auto second = script_reset({Factor::Totp, Factor::WebAuthn}, "{}");
  second->finishes.push_back(flows::fakes::new_code("ABCD-EFGH-JKMN-PQRS-TVWX-YZ23-4567-89AB", "check"));
  open_code();
  ASSERT_EQ(model.recovery_code().code_step(), Model::CodeStep::SecondFactor);
  EXPECT_FALSE(model.has_passkey());
  model.recovery_code().finish_code(secret("111111"));
  settle();
  EXPECT_EQ(model.message(), std::string(model::texts::kNewCodeRetry));
  EXPECT_TRUE(model.has_passkey());  // the fresh step-up's factors
  model.recovery_code().finish_code(secret("222222"));
  settle();
  ASSERT_EQ(model.recovery_code().code_step(), Model::CodeStep::Show);
  ASSERT_EQ(model.recovery_code().recovery_groups().size(), 8u);
  const auto& asked = model.recovery_code().challenge().groups();
  ASSERT_EQ(asked.size(), 2u);
  // The challenge asks for two different groups, as zero-based positions in rising order: 1 and 5
  // would ask for "EFGH" and "YZ23".
  EXPECT_LT(asked[0], asked[1]);
  EXPECT_LT(asked[1], 8u);
  EXPECT_TRUE(model.recovery_code().close_warning().has_value());

  // Copying: the hint, cleared by the clipboard's minute unless another hint replaced it.
  model.recovery_code().copy_recovery_code();
  EXPECT_EQ(outlet.copies.back(), "ABCD-EFGH-JKMN-PQRS-TVWX-YZ23-4567-89AB");
  EXPECT_EQ(model.hint(), std::string(model::texts::kOnClipboard));
  // Stands for the moment the clipboard is wiped. The callback removes only the clipboard's own
  // hint, as the second round shows with another text in its place.
  outlet.cleared();
  EXPECT_EQ(model.hint(), std::nullopt);
  model.recovery_code().copy_recovery_code();
  model.set_hint("iets anders");
  outlet.cleared();
  EXPECT_EQ(model.hint(), "iets anders");

  const std::vector<std::string> groups = {"ABCD", "EFGH", "JKMN", "PQRS", "TVWX", "YZ23", "4567", "89AB"};
  model.recovery_code().show_recovery_check();
  model.recovery_code().check_recovery({"fout", "fout"});
  EXPECT_EQ(model.message(), std::string(model::texts::kCheckWrong));
  EXPECT_EQ(model.recovery_code().code_step(), Model::CodeStep::Check);
  // One answer for two questions does not pass, whatever it says.
  model.recovery_code().check_recovery({"ab-cd"});  // fewer answers than asked
  EXPECT_EQ(model.recovery_code().code_step(), Model::CodeStep::Check);
  // Lower case, dashes and spaces pass.
  auto answer = [&groups](std::size_t i) {
    std::string lower;
    // std::tolower is undefined for negative values other than EOF, and a plain char can be
    // negative, hence the cast to unsigned char.
    for (const char c : groups[i]) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.substr(0, 2) + " -" + lower.substr(2);
  };
  model.recovery_code().check_recovery({answer(asked[0]), answer(asked[1])});
  EXPECT_EQ(model.recovery_code().code_step(), Model::CodeStep::Done);
  // Once the check has passed, the model no longer holds the code, and closing needs no warning.
  EXPECT_TRUE(model.recovery_code().recovery_groups().empty());
  EXPECT_EQ(model.recovery_code().close_warning(), std::nullopt);
}

TEST_F(CredentialsFixture, RecoveryCodeWithoutAKeyOrAKeychain) {
  // Loading succeeds but finds no key. The user sees the same text as for a keychain error below,
  // and in neither case is a reset requested from the backend.
  kek_stored = false;
  model.recovery_code().open();
  loop.run_until([this] { return model.message().has_value(); });
  EXPECT_EQ(model.recovery_code().code_step(), Model::CodeStep::Starting);
  EXPECT_EQ(model.message(), "De sleutelhanger van dit systeem werkte niet mee. Ontgrendel je systeem en probeer het opnieuw.");
  kek_stored = true;
  kek_fails = flows::FlowError(CoreError::storage("keychain"));
  model.recovery_code().open();
  loop.run_until([this] { return model.message().has_value(); });
  EXPECT_EQ(model.message(), "De sleutelhanger van dit systeem werkte niet mee. Ontgrendel je systeem en probeer het opnieuw.");
  EXPECT_TRUE(backend->reset_keys.empty());
}

TEST_F(CredentialsFixture, AKeychainThatRefusesTheCheckValueStillShowsTheCode) {
  store->check_failures = 10;
  script_reset()->finishes.push_back(flows::fakes::new_code("ABCD-EFGH-JKMN-PQRS-TVWX-YZ23-4567-89AB", "check"));
  open_code();
  model.recovery_code().finish_code(secret("222222"));
  settle();
  // The new code has already been issued, so it must still be shown when its check value cannot be
  // stored. The failure appears as a hint beside it.
  EXPECT_EQ(model.recovery_code().code_step(), Model::CodeStep::Show);
  EXPECT_EQ(model.hint(), std::string(model::texts::kKeychainHint));
  // reset() keeps the sheet and puts the code field back.
  model.reset();
  EXPECT_EQ(model.sheet(), Model::Sheet::RecoveryCode);
  EXPECT_TRUE(model.has_totp());
  EXPECT_TRUE(model.recovery_code().recovery_groups().empty());
}

}  // namespace
}  // namespace kestrove::app::settings
