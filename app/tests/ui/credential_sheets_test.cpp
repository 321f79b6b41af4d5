// The credential sheets over the real shared flows and a scripted backend, on the offscreen platform: what a
// click hands the model, what stays typed, and when Escape may close a sheet.
#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "flows/fakes.h"
#include "ui/components.h"
#include "ui/credential_sheets.h"
#include "ui/view_parts.h"

namespace kestrove::app::ui {
namespace {

namespace flows = appshared::flows;
using settings::CredentialsModel;

// Searches the whole tree below root for an exact title and returns the first visible match, or
// null. Hidden buttons are passed over so that a page no longer on screen cannot supply the button
// to click.
QAbstractButton* button_titled(const QWidget& root, const QString& title) {
  for (auto* button : root.findChildren<QAbstractButton*>()) {
    if (button->text() == title && button->isVisible()) return button;
  }
  return nullptr;
}

// Answers each passkey request with PasskeyUnavailable, which leaves the typed code as the second
// factor in these tests.
struct NoPasskeys : settings::PasskeyPrompt {
  platform::loop::Task<flows::FlowResult<std::string>> assertion(std::string) override {
    co_return std::unexpected(flows::FlowError::of(flows::AccountFlowError::Kind::PasskeyUnavailable));
  }
};
// Reports a copy as done without touching a clipboard, and drops the callback without calling it.
struct Outlet : settings::RecoveryCodeOutlet {
  bool copy(const std::vector<core::SecretBuffer>&, std::function<void()>) override { return true; }
  void print(const std::vector<core::SecretBuffer>&) override {}
};
struct Environment : flows::PasswordChangeEnvironment {
  platform::loop::Task<flows::FlowResult<void>> suspend() override { co_return flows::FlowResult<void>{}; }
  platform::loop::Task<void> resume() override { co_return; }
};

// Puts the real model and sheets over a scripted backend. The fixture is itself the
// CredentialFlows the model is given, so the flows the model asks for are built by the overrides
// below. Member order matters: passkeys and outlet exist before the model that is given them, and
// sheets comes last so that it is destroyed before the window and the model it was built on.
struct SheetsTest : ::testing::Test, flows::fakes::FlowWorld, settings::CredentialFlows {
  NoPasskeys passkeys;
  Outlet outlet;
  std::shared_ptr<Environment> environment = std::make_shared<Environment>();
  CredentialsModel model{loop, workers, *this, passkeys, outlet};
  QWidget window;
  std::unique_ptr<CredentialSheets> sheets;

  SheetsTest() {
    write_profile("an@voorbeeld.nl", "0f8e1234-abcd-4ef0-9abc-def012345678");
    model.set_environment(environment);
    window.resize(880, 560);
    window.show();
    sheets = std::make_unique<CredentialSheets>(model, window);
  }
  flows::FlowResult<std::unique_ptr<flows::PasswordChangeFlow>> password_change(
      std::shared_ptr<flows::PasswordChangeEnvironment> env) override {
    return std::make_unique<flows::PasswordChangeFlow>(threads(), backend, home, store, std::move(env),
                                                       platform::clock::system_clock(),
                                                       flows::PasswordChangeFlow::Options{3, std::chrono::milliseconds(1)});
  }
  // Yields a fixed secret on each call, so an absent key or a failing load does not occur in these
  // tests.
  flows::FlowResult<std::optional<core::SecretBuffer>> load_kek() override {
    return std::optional<core::SecretBuffer>(flows::fakes::secret("kek"));
  }
  flows::FlowResult<std::unique_ptr<flows::RecoveryCodeFlow>> recovery_code(core::SecretBuffer kek) override {
    return std::make_unique<flows::RecoveryCodeFlow>(threads(), backend, home, store, std::move(kek));
  }
  // Runs the model's loop and Qt's events until `done`.
  void until(const std::function<bool()>& done) {
    // Gives up after 2000 rounds of about a millisecond or more each, so after some two seconds at
    // the least, and does not fail by itself: the caller's next assertion reports the condition
    // that did not come. The wait also leaves time for work on other threads to post its result.
    for (int round = 0; round < 2000 && !done(); ++round) {
      loop.run_ready();
      QApplication::processEvents();
      QTest::qWait(1);
    }
    // The model may reach the condition before the sheet has redrawn; these rounds let events
    // posted by the change, and those posted by them in turn, arrive.
    for (int round = 0; round < 3; ++round) QApplication::processEvents();
  }
  // Whether the open sheet shows `text` anywhere; the sheet's picture goes to $KESTROVE_SHOTS_DIR/<name>.png
  // when that is set (the screenshots of each step).
  bool shows(const char* name, const QString& wanted) {
    // Without a sheet the answer is false. Otherwise the picture is saved first, so a failing step
    // leaves its screenshot too, and then the visible descendants are searched.
    auto* dialog = sheets->dialog();
    if (dialog == nullptr) return false;
    if (const char* shots = std::getenv("KESTROVE_SHOTS_DIR"); shots != nullptr) {
      std::filesystem::create_directories(shots);
      dialog->grab().save(QString::fromStdString((std::filesystem::path(shots) / name).string() + ".png"));
    }
    for (auto* shown : dialog->findChildren<QWidget*>()) {
      if (!shown->isVisible()) continue;
      // Stays empty for a widget of another kind, so that one cannot match a non-empty search. A
      // match is a substring, so part of a sentence is enough.
      QString text;
      if (auto* wrapping = dynamic_cast<WrappingText*>(shown)) text = QString::fromStdString(wrapping->text());
      if (auto* line = dynamic_cast<OneLineText*>(shown)) text = line->shown();
      if (auto* button = qobject_cast<QAbstractButton*>(shown)) text = button->text();
      if (text.contains(wanted)) return true;
    }
    return false;
  }
  // The key goes to the dialog itself, and the rounds after it let the sheet react before the
  // caller reads the model. The assertion guards against a null dialog but ends only this helper,
  // not the test.
  void escape() {
    ASSERT_NE(sheets->dialog(), nullptr);
    QTest::keyClick(sheets->dialog(), Qt::Key_Escape);
    for (int round = 0; round < 3; ++round) QApplication::processEvents();
  }
};

TEST_F(SheetsTest, PasswordSheetKeepsARefusedInputAndEscapeClosesIt) {
  auto change = std::make_shared<flows::fakes::FakeChange>();
  // Queued before the sheet opens so that a change is ready when the flow asks for one; it has no
  // scripted finish because this test stops at the first step.
  backend->changes.push_back(change);
  model.open_password_change();
  until([this] { return sheets->dialog() != nullptr; });
  auto* dialog = sheets->dialog();
  auto* next = button_titled(*dialog, QStringLiteral("Verder"));
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(next->isEnabled());
  const auto entries = dialog->findChildren<QLineEdit*>();
  ASSERT_EQ(entries.size(), 3);
  QTest::keyClicks(entries[0], QStringLiteral("oud-wachtwoord"));
  QTest::keyClicks(entries[1], QStringLiteral("kort"));
  // Two filled fields are enough to enable the button, even with the repeat left empty; the new
  // password is judged only after the click.
  EXPECT_TRUE(next->isEnabled());
  QTest::mouseClick(next, Qt::LeftButton);
  until([this] { return model.message().has_value(); });
  EXPECT_EQ(model.password_step(), CredentialsModel::PasswordStep::Credentials);
  // The refused passwords stay typed, to be corrected.
  const auto redrawn = dialog->findChildren<QLineEdit*>();
  // Looked up again because the refusal may have rebuilt the fields, which would leave the earlier
  // pointers stale.
  ASSERT_EQ(redrawn.size(), 3);
  EXPECT_EQ(redrawn[0]->text(), QStringLiteral("oud-wachtwoord"));
  EXPECT_EQ(redrawn[1]->text(), QStringLiteral("kort"));

  escape();
  EXPECT_EQ(model.sheet(), std::nullopt);
}

TEST_F(SheetsTest, ARecoveryCodeNotYetCheckedKeepsTheSheetOpenUntilSluiten) {
  auto reset = std::make_shared<flows::fakes::FakeReset>();
  reset->finishes.push_back(flows::fakes::new_code("ABCD-EFGH-JKMN-PQRS-TVWX-YZ23-4567-89AB", "check"));
  backend->resets.push_back(reset);
  model.recovery_code().open();
  until([this] { return model.recovery_code().code_step() == CredentialsModel::CodeStep::SecondFactor; });
  auto* entry = sheets->dialog()->findChild<QLineEdit*>();
  ASSERT_NE(entry, nullptr);
  // Five digits and a space are not enough; the sixth digit enables the button, and the backend
  // receives 123456 with the space removed.
  QTest::keyClicks(entry, QStringLiteral("123 45"));
  auto* confirm = button_titled(*sheets->dialog(), QStringLiteral("Bevestigen"));
  ASSERT_NE(confirm, nullptr);
  EXPECT_FALSE(confirm->isEnabled());
  QTest::keyClicks(entry, QStringLiteral("6"));
  EXPECT_TRUE(confirm->isEnabled());
  QTest::mouseClick(confirm, Qt::LeftButton);
  until([this] { return model.recovery_code().code_step() == CredentialsModel::CodeStep::Show; });
  EXPECT_EQ(reset->calls, (std::vector<std::string>{"123456"}));

  escape();
  EXPECT_EQ(model.sheet(), CredentialsModel::Sheet::RecoveryCode);  // a new code not checked: Escape does nothing
  for (int round = 0; round < 3; ++round) QApplication::processEvents();
  auto* close = button_titled(*sheets->dialog(), QStringLiteral("Sluiten"));
  ASSERT_NE(close, nullptr);
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_EQ(model.sheet(), std::nullopt);
  EXPECT_TRUE(model.recovery_code().recovery_groups().empty());
}

// Both sheets walked through every step they draw, each step recognised by what only it shows.
TEST_F(SheetsTest, EveryStepOfBothSheetsDrawsItsOwnPage) {
  // A wrong code starts the step-up afresh: a second change on the server's side.
  auto refused = std::make_shared<flows::fakes::FakeChange>();
  refused->finishes.push_back(std::unexpected(flows::FlowError::core(kern::error::CoreError::Kind::WrongCode)));
  auto change = std::make_shared<flows::fakes::FakeChange>();
  change->finishes.push_back(flows::fakes::secret("nieuwe-kek"));
  // The order counts: the first attempt must meet the refusal, and the one after it the change
  // that succeeds.
  backend->changes.push_back(refused);
  backend->changes.push_back(change);
  model.open_password_change();
  until([this] { return sheets->dialog() != nullptr; });
  EXPECT_TRUE(shows("password-1-credentials", QStringLiteral("Huidig wachtwoord")));
  auto entries = sheets->dialog()->findChildren<QLineEdit*>();
  ASSERT_EQ(entries.size(), 3);
  QTest::keyClicks(entries[0], QStringLiteral("oud-wachtwoord"));
  QTest::keyClicks(entries[1], QStringLiteral("een-heel-nieuw-wachtwoord"));
  QTest::keyClicks(entries[2], QStringLiteral("een-heel-nieuw-wachtwoord"));
  QTest::mouseClick(button_titled(*sheets->dialog(), QStringLiteral("Verder")), Qt::LeftButton);
  until([this] { return model.password_step() == CredentialsModel::PasswordStep::SecondFactor; });
  ASSERT_EQ(model.password_step(), CredentialsModel::PasswordStep::SecondFactor) << model.message().value_or("");
  EXPECT_TRUE(shows("password-2-second-factor", QStringLiteral("Laat even zien dat jij het bent")));
  // Finds the entry and the button afresh on each call, since the sheet may have redrawn between
  // codes. Its assertions return from the lambda only.
  const auto type_code = [this](const char* code, const char* button) {
    auto* entry = sheets->dialog()->findChild<QLineEdit*>();
    ASSERT_NE(entry, nullptr);
    QTest::keyClicks(entry, QString::fromUtf8(code));
    auto* confirm = button_titled(*sheets->dialog(), QString::fromUtf8(button));
    ASSERT_NE(confirm, nullptr);
    QTest::mouseClick(confirm, Qt::LeftButton);
  };
  type_code("111111", "Wijzigen");
  until([this] { return model.message().has_value(); });
  EXPECT_TRUE(shows("password-3-wrong-code", QStringLiteral("Die code klopte niet")));
  type_code("222222", "Wijzigen");
  until([this] { return model.password_step() == CredentialsModel::PasswordStep::Done; });
  EXPECT_TRUE(shows("password-4-done", QStringLiteral("Gewijzigd")));
  // One code per change shows that the retry ran on the second one, and that no digits of the
  // first code were left in the entry to alter what was sent.
  EXPECT_EQ(refused->calls, (std::vector<std::string>{"111111"}));
  EXPECT_EQ(change->calls, (std::vector<std::string>{"222222"}));
  QTest::mouseClick(button_titled(*sheets->dialog(), QStringLiteral("Klaar")), Qt::LeftButton);
  EXPECT_EQ(model.sheet(), std::nullopt);

  auto reset = std::make_shared<flows::fakes::FakeReset>();
  reset->finishes.push_back(flows::fakes::new_code("ABCD-EFGH-JKMN-PQRS-TVWX-YZ23-4567-89AB", "check"));
  backend->resets.push_back(reset);
  model.recovery_code().open();
  until([this] { return model.recovery_code().code_step() == CredentialsModel::CodeStep::SecondFactor; });
  EXPECT_TRUE(shows("code-1-second-factor", QStringLiteral("Nieuwe herstelcode")));
  type_code("333333", "Bevestigen");
  until([this] { return model.recovery_code().code_step() == CredentialsModel::CodeStep::Show; });
  EXPECT_TRUE(shows("code-2-show", QStringLiteral("Ik heb hem opgeschreven")));
  // This step and the check below are driven through the model, so what is tested here is their
  // drawing and not their buttons.
  model.recovery_code().show_recovery_check();
  until([this] { return model.recovery_code().code_step() == CredentialsModel::CodeStep::Check; });
  EXPECT_TRUE(shows("code-3-check", QStringLiteral("Controleren")));
  const auto& asked = model.recovery_code().challenge().groups();
  ASSERT_EQ(asked.size(), 2u);
  std::vector<std::string> answers;
  // The challenge names groups by zero-based index: 1 and 4 would ask for the second and the
  // fifth. The answers are copied out before check_recovery, because a passed check empties
  // recovery_groups.
  for (const auto index : asked) answers.emplace_back(model.recovery_code().recovery_groups().at(index).text());
  model.recovery_code().check_recovery(answers);
  until([this] { return model.recovery_code().code_step() == CredentialsModel::CodeStep::Done; });
  EXPECT_TRUE(shows("code-4-done", QStringLiteral("Klaar")));
  EXPECT_TRUE(model.recovery_code().recovery_groups().empty()) << "the checked code is forgotten";
}

}  // namespace
}  // namespace kestrove::app::ui
