// The account window drawn over the account controller with fake flows: the pages follow the controller, the
// buttons follow what is typed, the fields are emptied after the outcomes their page names (and kept after the
// others), a rebuild keeps the focused field; the QR code of a set-up link reads back as the link (zbarimg) and is
// drawn without smoothing; the reminder page and the main window's choice. With KESTROVE_SHOTS set to a folder,
// the walk through the pages also saves each page there as a PNG, for a developer to look at.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "account/fakes.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/test/temp_dir.h"
#include "model/app_model.h"
#include "ui/account_window.h"
#include "ui/components.h"
#include "ui/main_window.h"
#include "ui/qr.h"
#include "ui/qt_style.h"
#include "ui/recovery_views.h"
#include "window_steps.h"

namespace kestrove::app::ui {
namespace {

using account::test::FakeCeremonies;
using account::test::FakeClipboard;
using account::test::FakeMaker;
using account::test::FakePrinter;
using pages::Page;

// Saves the window when KESTROVE_SHOTS names a folder.
void shot(QWidget& widget, const char* name) {
  // Unset and empty both read as empty here, so an ordinary run returns before any of the extra
  // layout rounds.
  const QByteArray folder = qgetenv("KESTROVE_SHOTS");
  if (folder.isEmpty()) return;
  QDir().mkpath(QString::fromUtf8(folder));
  // Wrapping texts learn their width from one layout and ask for their height in the next: let a few settle.
  for (int round = 0; round < 8; ++round) {
    if (widget.layout() != nullptr) widget.layout()->activate();
    // Only Qt's events run here, not the fake loop, so taking a picture does not move jobs waiting
    // on that loop.
    QApplication::processEvents();
  }
  widget.grab().save(QString::fromUtf8(folder) + "/" + QString::fromUtf8(name) + ".png", "PNG");
}

// Finds the first button on screen with exactly this title, or null. A disabled button is found as
// well, so callers that need it to work check isEnabled() themselves.
StyledButton* button(QWidget& within, const std::string& title) {
  // The components have no meta-object of their own, so a cast of the object tree's kind would match every button.
  for (auto* candidate : within.findChildren<QAbstractButton*>()) {
    auto* found = dynamic_cast<StyledButton*>(candidate);
    // isVisible() also asks that the parents are shown: nothing is found in a window before its
    // show().
    if (found != nullptr && found->isVisible() && found->text() == QString::fromStdString(title)) return found;
  }
  return nullptr;
}

CheckBox* check_box(QWidget& within) {
  for (auto* candidate : within.findChildren<QAbstractButton*>()) {
    if (auto* found = dynamic_cast<CheckBox*>(candidate); found != nullptr && found->isVisible()) return found;
  }
  return nullptr;
}

// Compares the whole text of one WrappingText, so part of a sentence does not count as shown.
bool shows_text(QWidget& within, const std::string& text) {
  for (auto* candidate : within.findChildren<QWidget*>()) {
    auto* shown = dynamic_cast<WrappingText*>(candidate);
    if (shown != nullptr && shown->isVisible() && shown->text() == text) return true;
  }
  return false;
}

// Several pages use the same field name, kCode among them, so a field that is not on screen is
// passed over and null means that the current page has none.
QLineEdit* entry(QWidget& within, const char* name) {
  for (auto* found : within.findChildren<QLineEdit*>(QString::fromUtf8(name))) {
    if (found->isVisible()) return found;
  }
  return nullptr;
}

// Tests act on the view as a user would, through click(), type() and press_return(), then read the
// page, the controller's state and the calls the fake flows recorded. Each of these helpers ends
// in pump(), so the outcome has been drawn when it returns. A test that calls the controller
// directly must call pump() itself.
class AccountWindow : public ::testing::Test {
 protected:
  AccountWindow() {
    controller.on_signed_in = []() -> platform::loop::Task<void> { co_return; };
    view = std::make_unique<AccountFlowView>(controller, [this] { ++opened; });
    set_style(*view, model::Style::moss_on_washi());
    // The finders skip hidden widgets, so the view must be on screen before a test looks for
    // anything.
    view->show();
    pump();
  }

  // Lets the controller's jobs and the view's rebuilds run.
  void pump() {
    // A job can lead to a rebuild and a Qt event can start a job, so the two take turns for four
    // rounds. processEvents() by itself leaves deleteLater() deletions waiting.
    for (int round = 0; round < 4; ++round) {
      loop.run_ready();
      QApplication::processEvents();
      // The pages a rebuild replaced go now, so that only what is on screen is found.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  // A failed ASSERT in here leaves only this helper, not the test, so the tests check the page
  // again after the clicks that should change it.
  void click(const std::string& title) {
    auto* found = button(*view, title);
    ASSERT_NE(found, nullptr) << title << " on " << pages::page_name(view->page());
    ASSERT_TRUE(found->isEnabled()) << title;
    QTest::mouseClick(found, Qt::LeftButton);
    pump();
  }
  // False for a missing button as well as for a disabled one, so a false answer alone does not
  // prove that the button is on the page.
  bool enabled(const std::string& title) {
    auto* found = button(*view, title);
    return found != nullptr && found->isEnabled();
  }
  // Adds to what the field already holds: "123 45" followed by "6" leaves "123 456". A test that
  // needs an empty field has to get it from the page.
  void type(const char* name, const QString& text) {
    auto* field = entry(*view, name);
    ASSERT_NE(field, nullptr) << name;
    field->setFocus();
    QTest::keyClicks(field, text);
    pump();
  }
  QString typed(const char* name) {
    auto* field = entry(*view, name);
    return field == nullptr ? QStringLiteral("<none>") : field->text();
  }
  void press_return(const char* name) {
    auto* field = entry(*view, name);
    ASSERT_NE(field, nullptr) << name;
    QTest::keyClick(field, Qt::Key_Return);
    pump();
  }

  // The order of these members counts. The loop needs the clock, the output needs the loop, the
  // clipboard and the printer, and the controller needs them all. The view comes after the
  // controller it draws, so it is destroyed before it.
  platform::clock::FakeClock clock;
  platform::loop::FakeLoop loop{clock};
  FakeClipboard clipboard;
  FakePrinter printer;
  // The test keeps its own share of the fakes it hands to the controller, so it can queue outcomes
  // and read the recorded calls while a flow is under way.
  std::shared_ptr<FakeMaker> maker = std::make_shared<FakeMaker>();
  std::shared_ptr<FakeCeremonies> ceremonies = std::make_shared<FakeCeremonies>();
  std::shared_ptr<account::RecoveryCodeOutput> output =
      std::make_shared<account::RecoveryCodeOutput>(loop, clipboard, printer);
  account::AccountController controller{account::AccountController::Setup{loop, maker, ceremonies, output}};
  std::unique_ptr<AccountFlowView> view;
  int opened = 0;
};

// One walk through a single controller: each page is reached only by what the page before it did,
// so a failure early on also fails the steps after it.
TEST_F(AccountWindow, TheSignUpWizardFromThePastedLinkToTheFinishedAccount) {
  EXPECT_EQ(view->page(), Page::Welcome);
  EXPECT_EQ(view->size(), QSize(960, 680));
  shot(*view, "welcome");
  click("Ik heb een uitnodiging");
  ASSERT_EQ(view->page(), Page::Invitation);
  shot(*view, "invitation-paste");
  EXPECT_FALSE(enabled("Verder"));
  ASSERT_NE(entry(*view, field_name::kPasted), nullptr);
  EXPECT_EQ(entry(*view, field_name::kPasted)->echoMode(), QLineEdit::Password) << "the typed link is not shown";

  // A refused password keeps the three fields.
  maker->prepare_sign_up = [](account::test::FakeSignUp& flow) {
    // Queued outcomes are used up one per call; with the queue empty the fake gives its ordinary
    // answer, which takes the flow on.
    flow.accept.queue.push_back(std::unexpected(account::test::core_refusal(appshared::flows::CoreError::Kind::Offline)));
  };
  type(field_name::kPasted, "https://kestrove.nl/uitnodiging#abc");
  type(field_name::kPassword, "lang-genoeg-1");
  EXPECT_TRUE(enabled("Verder")) << "a password alone is enough for the button";
  type(field_name::kRepeated, "lang-genoeg-1");
  // Return in a field does not submit.
  press_return(field_name::kPassword);
  // No flow made and a flow without calls both mean that nothing was submitted.
  EXPECT_TRUE(maker->sign_ups.empty() || maker->sign_ups.back()->calls.empty());
  click("Verder");
  // Taken off before the second attempt, so that a flow made for it would not be refused as well.
  maker->prepare_sign_up = nullptr;
  ASSERT_EQ(view->page(), Page::Invitation);
  EXPECT_TRUE(controller.state().message.has_value());
  EXPECT_EQ(typed(field_name::kPasted), "https://kestrove.nl/uitnodiging#abc");
  EXPECT_EQ(typed(field_name::kPassword), "lang-genoeg-1");
  EXPECT_EQ(typed(field_name::kRepeated), "lang-genoeg-1");
  shot(*view, "invitation-refused");

  // Nothing is typed again: the text kept in the three fields is what gets through this time.
  click("Verder");
  ASSERT_EQ(view->page(), Page::SecondFactor);
  shot(*view, "second-factor-phone");
  auto* qr = view->findChild<QrView*>(QStringLiteral("qr"));
  ASSERT_NE(qr, nullptr);
  EXPECT_TRUE(qr->has_code());
  click("Kan niet scannen?");
  auto* secret = view->findChild<QLabel*>(QStringLiteral("geheim"));
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(secret->text(), "ABCD");
  EXPECT_TRUE(secret->textInteractionFlags() & Qt::TextSelectableByMouse) << "the secret can be copied";
  EXPECT_NE(button(*view, "Verberg de code"), nullptr);
  shot(*view, "second-factor-secret");

  // Five digits leave "Bevestigen" off; six with a space pass on with the space; a wrong code empties the field.
  auto& flow = *maker->sign_ups.back();
  // This outcome stands for a wrong code: it brings a new link, so the page stays and its secret
  // changes from "ABCD" to that of the new link.
  flow.finish.queue.push_back(account::SignUpOutcome{account::SignUpOutcome::Kind::NewTotp,
                                                     "otpauth://totp/Kestrove:anna?secret=EFGHIJKLMN"});
  // Six characters but five digits: a check on the length alone would turn the button on.
  type(field_name::kCode, "123 45");
  EXPECT_FALSE(enabled("Bevestigen"));
  // Return does submit on this page, as the login test shows for its code field, so it has to keep
  // to the same rule as the button.
  press_return(field_name::kCode);
  EXPECT_EQ(std::count_if(flow.calls.begin(), flow.calls.end(),
                          [](const std::string& call) { return call.starts_with("finish_totp"); }),
            0);
  type(field_name::kCode, "6");
  EXPECT_TRUE(enabled("Bevestigen"));
  click("Bevestigen");
  EXPECT_EQ(flow.calls.back(), "finish_totp 123 456");
  EXPECT_EQ(view->page(), Page::SecondFactor);
  EXPECT_EQ(typed(field_name::kCode), "") << "emptied after a wrong code";
  ASSERT_NE(view->findChild<QLabel*>(QStringLiteral("geheim")), nullptr) << "the secret stays shown";
  // The ten characters are shown in groups of four, the last one short.
  EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("geheim"))->text(), "EFGH IJKL MN");

  // The choice goes straight to the controller, so this also checks that the view follows a change
  // it did not start itself.
  controller.sign_up().choose(account::Choice::Key);
  pump();
  shot(*view, "second-factor-key");
  EXPECT_TRUE(enabled("YubiKey of passkey toevoegen"));
  controller.sign_up().choose(account::Choice::Phone);
  pump();

  // The queued wrong-code outcome is used up, so this code gets the fake's ordinary answer and the
  // wizard goes on.
  type(field_name::kCode, "654321");
  click("Bevestigen");
  ASSERT_EQ(view->page(), Page::RecoveryShow);
  shot(*view, "recovery-show");
  EXPECT_FALSE(enabled("Verder")) << "only after the box is ticked";
  auto* box = check_box(*view);
  ASSERT_NE(box, nullptr);
  QTest::mouseClick(box, Qt::LeftButton);
  pump();
  EXPECT_TRUE(enabled("Verder"));
  click("Verder");
  ASSERT_EQ(view->page(), Page::RecoveryCheck);
  shot(*view, "recovery-check");
  // Positions count from zero and labels from one: position 2 is labelled "Groepje 3 van 8" and
  // answered with groups[2], "EF56". This refers into the controller's state, so it is read only
  // before the click that ends the step.
  const auto& asked = controller.state().challenge.groups();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(shows_text(*view, "Groepje " + std::to_string(asked[0] + 1) + " van 8"));
  EXPECT_FALSE(enabled("Controleren")) << "both fields empty";
  const std::vector<std::string> groups{"AB12", "CD34", "EF56", "GH78", "JK9M", "NP0Q", "RS2T", "UV3W"};
  // findChildren also returns hidden fields, so the count of two holds only because pump() has
  // deleted the earlier pages.
  auto fields = view->findChildren<QLineEdit*>();
  ASSERT_EQ(fields.size(), 2);
  for (std::size_t i = 0; i < 2; ++i) {
    // The groups are typed in lower case and still accepted: the check does not look at case.
    QTest::keyClicks(fields[static_cast<int>(i)], QString::fromStdString(groups[asked[i]]).toLower());
  }
  pump();
  click("Controleren");
  ASSERT_EQ(view->page(), Page::SignUpDone);
  shot(*view, "sign-up-done");
  click("Kestrove-map openen");
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(view->page(), Page::SignUpDone) << "opening the folder leaves the page";
  click("Klaar");
  EXPECT_EQ(view->page(), Page::Welcome);
}

TEST_F(AccountWindow, AReceivedLinkShowsItsBoxAndAnotherLinkBringsThePasteFieldBack) {
  // The link reaches the controller while the welcome page is up, and the view moves to the
  // invitation without a click.
  controller.receive_link("https://kestrove.nl/uitnodiging#abc");
  pump();
  ASSERT_EQ(view->page(), Page::Invitation);
  EXPECT_EQ(entry(*view, field_name::kPasted), nullptr) << "no paste field while a link is held";
  EXPECT_NE(button(*view, "Andere link"), nullptr);
  shot(*view, "invitation-link");
  click("Andere link");
  EXPECT_NE(entry(*view, field_name::kPasted), nullptr);
  // Letting go of the link also drops the address that came with it, so the paste field does not
  // stand beside the old one.
  EXPECT_FALSE(controller.state().invitation_email);
}

TEST_F(AccountWindow, ResumingShowsNoQrCodeAndNoSecret) {
  maker->prepare_sign_up = [](account::test::FakeSignUp& flow) {
    // The first code gets this answer, so the page is first drawn for an ordinary sign-up and then
    // rebuilt for resuming. The checks below are about that rebuild.
    flow.finish.queue.push_back(account::SignUpOutcome{account::SignUpOutcome::Kind::ResumeNeeded, ""});
    flow.factors = {kern::records::Factor::Totp};
  };
  click("Ik heb een uitnodiging");
  type(field_name::kPasted, "https://kestrove.nl/uitnodiging#abc");
  type(field_name::kPassword, "lang-genoeg-1");
  type(field_name::kRepeated, "lang-genoeg-1");
  click("Verder");
  type(field_name::kCode, "123456");
  click("Bevestigen");
  ASSERT_TRUE(controller.state().resuming);
  // findChild does not look at visibility, so this also fails if the page drawn before the resume
  // is still in the tree.
  EXPECT_EQ(view->findChild<QrView*>(QStringLiteral("qr")), nullptr);
  EXPECT_EQ(button(*view, "Kan niet scannen?"), nullptr);
  EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("geheim")), nullptr);
  shot(*view, "second-factor-resuming");
}

TEST_F(AccountWindow, LoginPagesKeepARefusedPasswordAndEmptyTheCodeAfterEveryAttempt) {
  maker->prepare_login = [](account::test::FakeLogin& flow) {
    // Both answers to begin are for one flow. The hook stays set, so a flow made anew for the
    // second attempt would start with the refusal again and never reach the old password.
    flow.begin.queue.push_back(std::unexpected(account::test::core_refusal(appshared::flows::CoreError::Kind::Offline)));
    flow.begin.queue.push_back(account::LoginOutcome::OldPasswordNeeded);
    flow.finish.queue.push_back(account::LoginOutcome::RetryCode);
  };
  click("Ik heb al een account");
  ASSERT_EQ(view->page(), Page::LoginCredentials);
  type(field_name::kPassword, "wachtwoord-1");
  EXPECT_FALSE(enabled("Verder")) << "no address yet";
  press_return(field_name::kPassword);
  EXPECT_TRUE(maker->logins.empty() || maker->logins.back()->calls.empty()) << "Return without an address: nothing";
  type(field_name::kLoginEmail, "anna@example.nl");
  EXPECT_EQ(QApplication::focusWidget(), entry(*view, field_name::kLoginEmail))
      << "typing the address rebuilds the page and keeps the field's focus";
  EXPECT_EQ(controller.state().login_email, "anna@example.nl");
  shot(*view, "login-credentials");
  // Return submits here, unlike on the invitation page, now that the address is filled in.
  press_return(field_name::kPassword);
  ASSERT_EQ(view->page(), Page::LoginCredentials);
  EXPECT_EQ(typed(field_name::kPassword), "wachtwoord-1") << "a refused password stays";
  click("Verder");
  ASSERT_EQ(view->page(), Page::LoginOldPassword);
  shot(*view, "login-old-password");
  type(field_name::kPrevious, "vorig-wachtwoord");
  click("Verder");
  ASSERT_EQ(view->page(), Page::LoginSecondFactor);
  EXPECT_EQ(maker->logins.back()->calls.back(), "old_password vorig-wachtwoord");
  type(field_name::kCode, "12345");
  EXPECT_FALSE(enabled("Inloggen"));
  // Added to the five digits this makes "1234567": the login button does not insist on exactly
  // six.
  type(field_name::kCode, "67");
  EXPECT_TRUE(enabled("Inloggen")) << "seven digits";
  shot(*view, "login-second-factor");
  click("Inloggen");
  EXPECT_EQ(view->page(), Page::LoginSecondFactor);
  EXPECT_EQ(typed(field_name::kCode), "") << "emptied after a wrong code";
  // The queued RetryCode is used up by the first attempt, so this code finishes the login. It is
  // passed on with its space.
  type(field_name::kCode, "123 456");
  press_return(field_name::kCode);
  ASSERT_EQ(view->page(), Page::LoginDone);
  EXPECT_EQ(maker->logins.back()->calls.back(), "finish_code 123 456");
  shot(*view, "login-done");
  click("Klaar");
  EXPECT_EQ(view->page(), Page::Welcome);
}

TEST_F(AccountWindow, EachRecoveryStepFromTheCodeToTheDonePage) {
  maker->prepare_recovery = [](account::test::FakeRecovery& flow) {
    // One refusal only: the second attempt, sent with Return and the kept code, gets the fake's
    // ordinary answer.
    flow.begun.queue.push_back(std::unexpected(account::test::core_refusal(appshared::flows::CoreError::Kind::Offline)));
  };
  click("Ik heb al een account");
  click("Wachtwoord vergeten? Gebruik je herstelcode");
  ASSERT_EQ(view->page(), Page::RecoveryCode);
  type(field_name::kRecoveryCode, "AAAA-BBBB");
  EXPECT_FALSE(enabled("Verder")) << "no address";
  type(field_name::kRecoveryEmail, "anna@example.nl");
  shot(*view, "recovery-code");
  click("Verder");
  ASSERT_EQ(view->page(), Page::RecoveryCode);
  EXPECT_EQ(typed(field_name::kRecoveryCode), "AAAA-BBBB") << "kept after a refusal";
  press_return(field_name::kRecoveryCode);
  ASSERT_EQ(view->page(), Page::RecoveryConfirm);
  shot(*view, "recovery-confirm");
  // Seven numerals are too few for an e-mailed code and too many for a six-digit one, so the
  // button stays off. The login page does take seven. With the "8" added, "1234-5678" has eight
  // and is passed on with its dash.
  type(field_name::kCode, "1234-567");
  EXPECT_FALSE(enabled("Bevestigen")) << "seven numerals";
  type(field_name::kCode, "8");
  EXPECT_TRUE(enabled("Bevestigen")) << "an e-mailed code with its dash";
  click("Bevestigen");
  ASSERT_EQ(view->page(), Page::RecoveryPassword);
  EXPECT_EQ(maker->recoveries.back()->calls.back(), "confirm_code 1234-5678");
  shot(*view, "recovery-password");
  type(field_name::kPassword, "nieuw-wachtwoord");
  type(field_name::kRepeated, "nieuw-wachtwoord");
  click("Verder");
  ASSERT_EQ(view->page(), Page::RecoveryEnroll);
  // The confirmation page used a field of the same name, so a leftover "1234-5678" would turn up
  // here.
  EXPECT_EQ(typed(field_name::kCode), "") << "the enrolment starts with an empty code";
  shot(*view, "recovery-enroll");
  type(field_name::kCode, "123456");
  click("Bevestigen");
  ASSERT_EQ(view->page(), Page::NewRecoveryCode);
  shot(*view, "recovery-new-code");
  type(field_name::kCode, "654321");
  click("Bevestigen");
  ASSERT_EQ(view->page(), Page::RecoveryShow);
  shot(*view, "recovery-new-code-show");
  QTest::mouseClick(check_box(*view), Qt::LeftButton);
  pump();
  click("Verder");
  ASSERT_EQ(view->page(), Page::RecoveryCheck);
  shot(*view, "recovery-new-code-check");
  // Zero-based positions, as in the sign-up walk, but into the new code that the recovery fake
  // gives out.
  const auto& asked = controller.state().challenge.groups();
  auto fields = view->findChildren<QLineEdit*>();
  ASSERT_EQ(fields.size(), 2);
  const std::vector<std::string> groups{"AAAA", "BBBB", "CCCC", "DDDD", "EEEE", "FFFF", "GGGG", "HHHH"};
  for (int i = 0; i < 2; ++i) QTest::keyClicks(fields[i], QString::fromStdString(groups[asked[static_cast<std::size_t>(i)]]));
  pump();
  click("Controleren");
  ASSERT_EQ(view->page(), Page::RecoveryDone);
  shot(*view, "recovery-done");
}

TEST(RecoveryCheckLabels, NameTheAskedGroupOfAtLeastEight) {
  const std::vector<std::tuple<std::size_t, std::size_t, std::string>> cases{
      {2, 8, "Groepje 3 van 8"}, {6, 8, "Groepje 7 van 8"}, {0, 0, "Groepje 1 van 8"}, {9, 12, "Groepje 10 van 12"}};
  // The position counts from zero and the total never goes below eight: {0, 0} gives "Groepje 1
  // van 8", while {9, 12} keeps its own total and gives "Groepje 10 van 12".
  for (const auto& [position, groups, label] : cases) EXPECT_EQ(RecoveryCheckView::field_label(position, groups), label);
}

TEST_F(AccountWindow, LaterOnTheNewCodeStepEndsWithItsHintOnTheDonePage) {
  controller.recovery().show_recovery();
  controller.recovery().set_recovery_email("anna@example.nl");
  // detach() starts the task without waiting for it. The pump() after each step lets it finish,
  // because the next step builds on its outcome.
  controller.recovery().begin_recovery(core::SecretBuffer::from_text("AAAA-BBBB")).detach();
  pump();
  controller.recovery().confirm_recovery(core::SecretBuffer::from_text("123456")).detach();
  pump();
  controller.recovery().set_recovery_password(core::SecretBuffer::from_text("nieuw-wachtwoord"),
                                   core::SecretBuffer::from_text("nieuw-wachtwoord"))
      .detach();
  pump();
  // From here the page itself is used, since the test is about the button "Later" and what is
  // drawn after it.
  type(field_name::kCode, "123456");
  click("Bevestigen");
  ASSERT_EQ(view->page(), Page::NewRecoveryCode);
  click("Later");
  ASSERT_EQ(view->page(), Page::RecoveryDone);
  EXPECT_TRUE(shows_text(*view, std::string(account::account_text::kSkipped))) << "the hint as a notice";
  shot(*view, "recovery-done-later");
}

TEST_F(AccountWindow, LeavingAStepAndComingBackShowsEmptyFields) {
  click("Ik heb een uitnodiging");
  type(field_name::kPassword, "iets");
  click("Terug");
  click("Ik heb een uitnodiging");
  EXPECT_EQ(typed(field_name::kPassword), "");
}

#ifdef KESTROVE_ZBARIMG
// "--raw" leaves out the kind of code that zbarimg otherwise prints before the text, and "-q" its
// summary. An unreadable picture gives an empty text, which then differs from the link.
QString decode(const QString& path) {
  QProcess process;
  process.start(QStringLiteral(KESTROVE_ZBARIMG), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
  EXPECT_TRUE(process.waitForFinished(30000));
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}
#endif

TEST(QrCode, TheDrawnCodeReadsBackAsTheLinkWithSharpModules) {
  const std::string link =
      "otpauth://totp/Kestrove:anna%40example.nl?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI&issuer=Kestrove&digits=6";
  const auto image = qr_image(link);
  ASSERT_TRUE(image);
  // Eight pixels per module and no quiet zone: the side is 8 × (17 + 4 × version) pixels.
  EXPECT_EQ(image->width() % kQrPixelsPerModule, 0);
  // A code of version 5 would have 17 + 20 = 37 modules and be 296 pixels wide: 296 / 8 - 17 = 20,
  // a multiple of four.
  EXPECT_EQ((image->width() / kQrPixelsPerModule - 17) % 4, 0);
  EXPECT_EQ(image->pixel(0, 0), qRgb(0, 0, 0)) << "the position mark starts at the corner";
  EXPECT_EQ(image->pixel(7, 7), qRgb(0, 0, 0)) << "a whole module of eight pixels";
  // Pixels 0 to 7 belong to the first module and 8 starts the second, so black at 7 and white at 8
  // put the edge exactly between them.
  EXPECT_EQ(image->pixel(8, 8), qRgb(255, 255, 255)) << "the position mark's white ring";
  EXPECT_EQ(image->width(), image->height());
  EXPECT_FALSE(qr_image(""));
  // A text beyond what a code of level M holds gives no image; the view then shows its placeholder.
  EXPECT_FALSE(qr_image(std::string(4000, 'a')));
  QrView placeholder(std::nullopt);
  EXPECT_FALSE(placeholder.has_code());
  // The 176 points of the code plus a margin of 10 on each side.
  EXPECT_EQ(placeholder.size(), QSize(196, 196));

  // Drawn at 176 points without smoothing: every pixel of the code is pure black or pure white.
  QrView view(image);
  view.show();
  const QImage drawn = view.grab().toImage();
  // From 10 up to and including 185, the 176 pixels inside the margin. Smoothing would leave grey
  // where modules meet. The ASSERT stops at the first such pixel instead of reporting thousands.
  for (int y = 10; y < 186; ++y) {
    for (int x = 10; x < 186; ++x) {
      const QRgb pixel = drawn.pixel(x, y);
      ASSERT_TRUE(pixel == qRgb(0, 0, 0) || pixel == qRgb(255, 255, 255)) << x << "," << y;
    }
  }
#ifndef KESTROVE_ZBARIMG
  // The skip comes after the pixel checks, so only the reading back is left out where the tool is
  // missing.
  GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
#else
  test::TempDir dir("qr");
  const auto png = QString::fromStdString((dir.path() / "qr.png").string());
  ASSERT_TRUE(drawn.save(png, "PNG"));
  EXPECT_EQ(decode(png).toStdString(), link);
  // The generator's own image reads back too.
  const auto raw = QString::fromStdString((dir.path() / "raw.png").string());
  // Adds 32 pixels on each side, four modules of eight: the quiet zone that readers expect and
  // that qr_image() leaves out. A new QImage has no defined content, hence the fill.
  QImage framed(image->width() + 64, image->height() + 64, QImage::Format_RGB32);
  framed.fill(Qt::white);
  {
    // The inner block ends the painter before the image is saved.
    QPainter painter(&framed);
    painter.drawImage(32, 32, *image);
  }
  ASSERT_TRUE(framed.save(raw, "PNG"));
  EXPECT_EQ(decode(raw).toStdString(), link);
#endif
}

// The real reminder controller and its store run on a file in a temporary folder; only the check
// of the code is fake. There is no fake loop here, so pump() only has Qt's events to run.
class ReminderPage : public ::testing::Test {
 protected:
  class Verifier final : public pages::ReminderVerifier {
   public:
    bool has_check() override { return true; }
    // Only "AB12" is right, and any other input is a clear no. The third possible answer, nullopt,
    // never comes from this verifier.
    platform::loop::Task<std::optional<bool>> verify(std::string code) override { co_return code == "AB12"; }
  };
  ReminderPage() {
    reminder.signed_up(start);
    // 604800 seconds are seven days, the moment at which the tests find the reminder due.
    reminder.refresh(start + std::chrono::seconds(604800));
    // The view's own clock stands at 200 hours, past the 168 of seven days, so a refresh from the
    // view finds the reminder due as well.
    view = std::make_unique<RecoveryReminderView>(reminder, [this] { return start + std::chrono::hours(200); });
    set_style(*view, model::Style::moss_on_washi());
    view->show();
    QApplication::processEvents();
  }
  void pump() {
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  test::TempDir dir{"reminder-page"};
  // A fixed day, so that the outcome does not depend on when the test is run.
  appshared::reminders::Date start = appshared::reminders::Date(std::chrono::sys_days{std::chrono::year{2026} / 12 / 1});
  pages::RecoveryReminderController reminder{
      appshared::reminders::ReminderStore(platform::settings::SettingsFile(dir.path() / "instellingen.json")),
      std::make_shared<Verifier>()};
  std::unique_ptr<RecoveryReminderView> view;
};

TEST_F(ReminderPage, AsksThenShowsRightOrLost) {
  ASSERT_TRUE(reminder.due());
  EXPECT_EQ(view->size(), QSize(960, 680));
  auto* check = button(*view, "Controleren");
  ASSERT_NE(check, nullptr);
  EXPECT_FALSE(check->isEnabled());
  shot(*view, "reminder-ask");
  auto* field = entry(*view, field_name::kReminderInput);
  ASSERT_NE(field, nullptr);
  QTest::keyClicks(field, "XY");
  // Looked up again because a rebuild may have replaced the button found earlier. Two characters
  // are enough to turn it on: the length is not checked here.
  EXPECT_TRUE(button(*view, "Controleren")->isEnabled());
  QTest::keyClick(field, Qt::Key_Return);
  pump();
  EXPECT_EQ(reminder.message(), std::optional<std::string>(appshared::reminders::text::kWrong));
  shot(*view, "reminder-wrong");
  // The right code is given to the controller directly; the view has to follow to its last page by
  // itself.
  reminder.set_input("AB12");
  reminder.verify();
  pump();
  EXPECT_EQ(reminder.stage(), pages::RecoveryReminderController::Stage::Right);
  EXPECT_NE(button(*view, "Klaar"), nullptr);
  shot(*view, "reminder-right");
  reminder.close();
  // The same moment that made the reminder due at the start no longer does, because closing it
  // after a right answer was recorded.
  reminder.refresh(start + std::chrono::seconds(604800));
  EXPECT_FALSE(reminder.due()) << "done for good";

  // Lost, on a second sign-up.
  reminder.signed_up(start);
  reminder.refresh(start + std::chrono::seconds(604800));
  pump();
  QTest::mouseClick(button(*view, "Ik ben hem kwijt"), Qt::LeftButton);
  pump();
  EXPECT_EQ(reminder.stage(), pages::RecoveryReminderController::Stage::Lost);
  EXPECT_NE(button(*view, "Begrepen"), nullptr);
  shot(*view, "reminder-lost");
}

// Takes over the account controller, the loop and pump(). The inherited click(), type() and
// enabled() look in the base class's own view, not in a MainWindow, so these tests pass their
// window to button() and shot() instead.
class MainWindowChoice : public AccountWindow {
 protected:
  using NoCheck = app::testing::NoCheck;
  test::TempDir dir{"main-window"};
  model::AppModel model;
  pages::RecoveryReminderController reminder{
      appshared::reminders::ReminderStore(platform::settings::SettingsFile(dir.path() / "instellingen.json")),
      std::make_shared<NoCheck>()};
};

TEST_F(MainWindowChoice, TheAccountFlowUntilSignedInThenShareOrOverview) {
  bool sharing = false;
  // The window asks for `sharing` through the function, so changing the variable and calling
  // refresh() is enough to switch the content.
  MainWindow window({model, controller, reminder, [&sharing] { return sharing; },
                     [](QWidget* parent) {
                       // The parent makes the window the owner, so the test does not delete this
                       // widget.
                       auto* share = new QWidget(parent);
                       share->setObjectName(QStringLiteral("delen"));
                       return share;
                     },
                     {}, "UTC"});
  window.show();
  pump();
  EXPECT_EQ(window.content_shown(), pages::MainContent::AccountFlow);
  EXPECT_NE(dynamic_cast<AccountFlowView*>(window.content_widget()), nullptr);
  sharing = true;
  window.refresh();
  EXPECT_EQ(window.content_shown(), pages::MainContent::AccountFlow) << "signed out: the account flow always";

  // No refresh() here: the change of the model alone brings up the share page, as `sharing` is
  // still true.
  model.set_phase(model::AppModel::Phase::Ready);
  pump();
  EXPECT_EQ(window.content_shown(), pages::MainContent::Share);
  EXPECT_EQ(window.content_widget()->objectName(), QStringLiteral("delen"));
  sharing = false;
  window.refresh();
  EXPECT_EQ(window.content_shown(), pages::MainContent::Overview);
  EXPECT_NE(button(window, "Open Kestrove-map"), nullptr);
  shot(window, "main-window-overview");

  // The phase is still Ready, so this shows that a started login goes before the overview.
  controller.show_login(std::nullopt);
  pump();
  EXPECT_EQ(window.content_shown(), pages::MainContent::AccountFlow) << "a flow under way keeps the window";

  // The window is a local of the test, so closing may only hide it, and it can still be asked
  // afterwards.
  close_main_windows();
  EXPECT_FALSE(window.isVisible());
  close_main_windows();  // with none open: nothing
}

TEST_F(MainWindowChoice, TheHeaderShowsOnlyTheLatestStatusAfterEachChange) {
  model.set_phase(model::AppModel::Phase::Ready);
  MainWindow window({model, controller, reminder, {}, {}, {}, "UTC"});
  window.show();
  pump();
  ASSERT_EQ(window.content_shown(), pages::MainContent::Overview);
  const auto visible_texts = [&window] {
    std::vector<std::string> texts;
    // WrappingText has no meta-object of its own: findChildren would take every widget for one.
    for (auto* widget : window.findChildren<QWidget*>()) {
      const auto* text = dynamic_cast<const WrappingText*>(widget);
      if (text != nullptr && text->isVisibleTo(&window)) texts.push_back(text->text());
    }
    return texts;
  };
  std::vector<std::string> headlines;
  // The last status is of the same kind as the first with another number, so going back to an
  // earlier kind is covered too.
  for (const model::SyncStatus& status :
       {model::SyncStatus{model::sync_status::Syncing{3}}, model::SyncStatus{model::sync_status::UpToDate{}},
        model::SyncStatus{model::sync_status::Offline{}}, model::SyncStatus{model::sync_status::Syncing{1}}}) {
    model.set_status(status);
    pump();
    // The expected text comes from the same model, so this checks how often a headline is drawn
    // and not its wording.
    headlines.push_back(panel_headline(model));
    const auto texts = visible_texts();
    EXPECT_EQ(std::ranges::count(texts, "Kestrove"), 1) << "one name beside the mark";
    for (std::size_t i = 0; i + 1 < headlines.size(); ++i) {
      // When two statuses give the same headline, the text is rightly on screen once, and the
      // check for zero would contradict the one below the loop.
      if (headlines[i] == headlines.back()) continue;
      EXPECT_EQ(std::ranges::count(texts, headlines[i]), 0) << "an earlier status still drawn: " << headlines[i];
    }
    // Exactly one: a label left over from before with the same text would make it two.
    EXPECT_EQ(std::ranges::count(texts, headlines.back()), 1) << headlines.back();
  }
  shot(window, "main-window-header-after-changes");
}

// Whether `widget` lies whole inside the window's own area.
bool inside_window(const QWidget& window, const QWidget& widget) {
  // mapTo() gives the position in the window's own coordinates and needs `widget` to be somewhere
  // inside `window`. Touching the edge still counts as inside.
  return window.rect().contains(QRect(widget.mapTo(&window, QPoint(0, 0)), widget.size()));
}

TEST_F(MainWindowChoice, NothingIsCutOffByARowAboveTheContentOrByMoreItemsThanFit) {
  struct Case {
    const char* name;
    bool row_above;   // the program's menu button where no tray answers
    int stalled;      // attention cards
    bool more_than_fits;
  };
  for (const auto& c : {Case{"overview-plain", false, 0, false}, Case{"overview-menu-row", true, 0, false},
                        Case{"overview-many-items", true, 9, true}}) {
    SCOPED_TRACE(c.name);
    // A model for each case, so that no cards carry over. It is declared before the window that
    // draws it and so outlives it.
    model::AppModel shown;
    shown.set_phase(model::AppModel::Phase::Ready);
    std::vector<model::AttentionItem> items;
    items.push_back(model::attention::Invite{model::PendingInvite{"f", "Vakantie", "AB CD", "anna", false}});
    for (int i = 0; i < c.stalled; ++i) {
      items.push_back(model::attention::Stalled{"s" + std::to_string(i), "Werkmap " + std::to_string(i)});
    }
    // The invitation goes in only together with stalled cards: the first two cases show no
    // attention items, the third shows ten, and the two trashed items come on top of those.
    if (c.stalled > 0) shown.set_attention(std::move(items));
    if (c.more_than_fits) shown.set_trashed({{"t1", "Jaarverslag.pdf", false}, {"t2", "Notulen.txt", false}});
    MainWindow window({shown, controller, reminder, {}, {}, {}, "UTC"});
    if (c.row_above) {
      // Put in above the content, the row takes at least 32 points of height away from it.
      // insertLayout() hands the row to the window's layout.
      auto* row = new QHBoxLayout;
      row->addStretch(1);
      auto* menu = new QWidget(&window);
      menu->setFixedSize(90, 32);
      row->addWidget(menu);
      window.content().insertLayout(0, row);
    }
    window.show();
    // The same settling as in shot(): heights that depend on a width are right only after a few
    // rounds.
    for (int round = 0; round < 8; ++round) {
      window.layout()->activate();
      pump();
    }
    ASSERT_EQ(window.content_shown(), pages::MainContent::Overview);
    EXPECT_TRUE(inside_window(window, *window.content_widget())) << "the content is cut off";
    auto* note = window.findChild<QWidget*>(QString::fromUtf8(kOverviewNoteName));
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(inside_window(window, *note)) << "the note at the bottom is cut off";
    // Lying inside the window is not enough: a label pressed flatter than its wrapped text needs
    // would pass that check and still lose lines.
    EXPECT_GE(note->height(), note->heightForWidth(note->width())) << "the note is squeezed";
    auto* scroller = window.findChild<QScrollArea*>(QString::fromUtf8(kOverviewScrollName));
    ASSERT_NE(scroller, nullptr);
    // The attention items keep the height they need; more than fit scroll, and the last one can be reached.
    auto* items_view = scroller->widget();
    EXPECT_GE(items_view->height(), items_view->heightForWidth(items_view->width()));
    // Checked both ways: a few items must not bring a scroll bar, and too many must.
    EXPECT_EQ(scroller->verticalScrollBar()->maximum() > 0, c.more_than_fits);
    if (c.more_than_fits) {
      // A widget scrolled out of sight still counts as visible to Qt, so the button is found
      // before the scrolling.
      auto* last = button(*items_view, "Terughalen");
      ASSERT_NE(last, nullptr);
      scroller->ensureWidgetVisible(last);
      pump();
      // Measured against the viewport, the part of the scroll area that is on screen, and the
      // button has to fit in it whole.
      EXPECT_TRUE(scroller->viewport()->rect().contains(
          QRect(last->mapTo(scroller->viewport(), QPoint(0, 0)), last->size())));
    }
    shot(window, c.name);
  }
}

}  // namespace
}  // namespace kestrove::app::ui
