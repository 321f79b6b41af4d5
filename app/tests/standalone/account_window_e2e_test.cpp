// The account window end to end: the main window over the real account flows, the real core and the loopback
// server (ffi's account fixture), on Qt's event loop, driven by QTest the way a user does it. A new account signs
// up with an invitation link and a one-time code from the set-up link's secret, the recovery code is shown, two of
// its groups are typed back, and after "Klaar" the main window shows the overview.
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/account_controller.h"
#include "account_steps.h"
#include "account/fakes.h"
#include "account/flow_adapters.h"
#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/account/session_store.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/flows/kern_backend.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove_ffi_account_fixture.h"
#include "model/app_model.h"
#include "pages/kern_reminder_verifier.h"
#include "pages/recovery_reminder.h"
#include "ui/account_window.h"
#include "ui/components.h"
#include "ui/main_window.h"
#include "ui/qr.h"
#include "ui/qt_main_loop.h"
#include "ui/qt_style.h"
#include "window_steps.h"

namespace kestrove::app::ui {
namespace {

using platform::loop::Task;

using account::testing::NoClipboard;
using account::testing::NoPrinter;
using app::testing::NoCheck;
using app::testing::wait_until;

// Matches on the exact title and skips hidden buttons, so a button with the same title on a page
// that is not showing is never clicked. The cast passes over check boxes and other abstract
// buttons. Null means "not there now", which the tests use as a condition to wait on.
StyledButton* button(QWidget& within, const char* title) {
  for (auto* candidate : within.findChildren<QAbstractButton*>()) {
    auto* found = dynamic_cast<StyledButton*>(candidate);
    if (found != nullptr && found->isVisible() && found->text() == QString::fromUtf8(title)) return found;
  }
  return nullptr;
}
// Returns the first visible check box without looking at its label, so it only suits a page that
// shows a single one.
CheckBox* check_box(QWidget& within) {
  for (auto* candidate : within.findChildren<QAbstractButton*>()) {
    if (auto* found = dynamic_cast<CheckBox*>(candidate); found != nullptr && found->isVisible()) return found;
  }
  return nullptr;
}
// `name` is the Qt object name of the field, not its label. Hidden fields with that name are
// passed over.
QLineEdit* entry(QWidget& within, const char* name) {
  for (auto* found : within.findChildren<QLineEdit*>(QString::fromUtf8(name))) {
    if (found->isVisible()) return found;
  }
  return nullptr;
}

// Members are built from top to bottom and destroyed in reverse, and several are made from an
// earlier one: `layout_` from `dir_`, `loop_` from `context_`, `keychain_` from `secrets_`. Keep
// that order when adding a field.
class AccountWindowEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = kestrove_test_account_new();
    ASSERT_NE(fixture_, nullptr);
    // The address has to be known before the flow maker below, because the backend is constructed
    // with it.
    server_ = kestrove_test_account_server(fixture_);
    store_ = std::make_shared<appshared::account::KeychainSessionStore>(keychain_, std::nullopt);
    auto maker = std::make_shared<account::SharedFlowMaker>(account::SharedFlowMaker::Config{
        appshared::flows::FlowThreads{workers_, loop_}, platform::clock::system_clock(),
        std::make_shared<appshared::flows::KernBackend>(server_), store_, "Laptop",
        [this] { return appshared::SharedResult<appshared::container::PathLayout>(layout_); }});
    output_ = std::make_shared<account::RecoveryCodeOutput>(loop_, clipboard_, printer_);
    // This test confirms its second factor with a one-time code, so fake ceremonies are enough
    // here.
    controller_ = std::make_unique<account::AccountController>(
        account::AccountController::Setup{loop_, maker, std::make_shared<account::test::FakeCeremonies>(), output_});
    // The coordinator's part after a sign-in: the core is open, the model is ready.
    controller_->on_signed_in = [this]() -> Task<void> {
      // The coroutine reaches `this` through the lambda object, so the stored callable has to
      // outlive a running call.
      model_.set_phase(model::AppModel::Phase::Ready);
      co_return;
    };
  }
  // The window goes first because it was built over `*controller_`, and the fixture goes last
  // because it runs the server that the flows talk to. GoogleTest also calls this after a fatal
  // failure in SetUp, hence the null check.
  void TearDown() override {
    window_.reset();
    controller_.reset();
    if (fixture_ != nullptr) kestrove_test_account_free(fixture_);
  }

  // Types into the visible field `name` of the window, then lets the window catch up.
  void type(const char* name, const std::string& text) {
    auto* field = entry(*window_, name);
    // A fatal assertion in a helper returns from the helper only. The test body carries on with
    // the failure recorded, so the next wait may fail as well.
    ASSERT_NE(field, nullptr) << name;
    field->setFocus();
    QTest::keyClicks(field, QString::fromStdString(text));
    QApplication::processEvents();
  }
  void click(const char* title) {
    auto* found = button(*window_, title);
    ASSERT_NE(found, nullptr) << title;
    // Qt widgets ignore clicks while disabled, so without this check the mistake would only show
    // up later as a wait that times out.
    ASSERT_TRUE(found->isEnabled()) << title;
    QTest::mouseClick(found, Qt::LeftButton);
    QApplication::processEvents();
  }
  // Asked anew on every use, since the window can change its content between two steps. It is null
  // while something other than the account flow is shown, so callers check before using it.
  AccountFlowView* flow() const { return dynamic_cast<AccountFlowView*>(window_->content_widget()); }

  KestroveTestAccount* fixture_ = nullptr;
  std::string server_;
  test::TempDir dir_{"account-window-e2e"};
  appshared::container::PathLayout layout_{dir_.path() / "container"};
  QObject context_;
  QtMainLoop loop_{context_, platform::clock::system_clock()};
  platform::loop::WorkerPool workers_{2};
  platform::keychain::MemorySecretStore secrets_;
  appshared::account::Keychain keychain_{secrets_};
  std::shared_ptr<appshared::account::KeychainSessionStore> store_;
  NoClipboard clipboard_;
  NoPrinter printer_;
  std::shared_ptr<account::RecoveryCodeOutput> output_;
  std::unique_ptr<account::AccountController> controller_;
  model::AppModel model_;
  pages::RecoveryReminderController reminder_{
      appshared::reminders::ReminderStore(platform::settings::SettingsFile(dir_.path() / "instellingen.json")),
      std::make_shared<NoCheck>()};
  // Empty until the test body creates it, so `type`, `click` and `flow` must not be called before
  // that.
  std::unique_ptr<MainWindow> window_;
};

TEST_F(AccountWindowEndToEnd, SignUpWithALinkAndAOneTimeCodeThenTheOverview) {
  const std::string email = "venster@voorbeeld.nl";
  const std::string password = "venster-wachtwoord-7";
  const std::string token = kestrove_test_account_invite(fixture_, email.c_str());
  window_ = std::make_unique<MainWindow>(MainWindow::Setup{model_, *controller_, reminder_, {}, {}, {}, "UTC"});
  window_->show();
  ASSERT_TRUE(wait_until([&] { return flow() != nullptr; }));
  EXPECT_EQ(flow()->page(), pages::Page::Welcome);

  // The link reaches the app; the server names the invited address.
  controller_->receive_link("https://kestrove.nl/uitnodiging#" + token);
  // Waiting for either outcome lets a refusal end the wait at once, and the assertion after it
  // then prints the message instead of a bare timeout. The later server steps use the same
  // pattern.
  ASSERT_TRUE(wait_until([&] {
    return controller_->state().invitation_email.has_value() || controller_->state().message.has_value();
  }));
  ASSERT_EQ(controller_->state().message, std::nullopt);
  // The controller's state can be ahead of the widgets, so the test waits for the page itself
  // before typing.
  ASSERT_TRUE(wait_until([&] { return button(*window_, "Andere link") != nullptr; })) << "the link's box";
  type(field_name::kPassword, password);
  type(field_name::kRepeated, password);
  click("Verder");
  // The page alone is not enough: the link is dereferenced below to compute the code. Once the
  // message is known to be empty, this wait can only have ended with the link present.
  ASSERT_TRUE(wait_until([&] {
    return (flow() != nullptr && flow()->page() == pages::Page::SecondFactor && controller_->state().totp_uri) ||
           controller_->state().message.has_value();
  }));
  ASSERT_EQ(controller_->state().message, std::nullopt);
  ASSERT_TRUE(wait_until([&] {
    auto* qr = window_->findChild<QrView*>(QStringLiteral("qr"));
    return qr != nullptr && qr->has_code();
  })) << "the QR code of the set-up link";

  // The phone app's code, from the secret of the link the page shows.
  const std::string code = kestrove_test_account_code_for(fixture_, controller_->state().totp_uri->c_str());
  // Guards the split below, as `substr(3)` throws on a string shorter than three characters.
  ASSERT_EQ(code.size(), 6u);
  // Typed in two halves with a space, so 123456 goes in as "123 456" and the page has to cope with
  // the gap.
  type(field_name::kCode, code.substr(0, 3) + " " + code.substr(3));
  click("Bevestigen");
  ASSERT_TRUE(wait_until([&] {
    return (flow() != nullptr && flow()->page() == pages::Page::RecoveryShow) || controller_->state().message.has_value();
  }));
  ASSERT_EQ(controller_->state().message, std::nullopt);

  // The recovery code shown, then two of its groups typed back.
  ASSERT_EQ(controller_->state().recovery_groups.size(), 8u);
  // Plain copies, because the groups are needed again on the check page and for the verifier at
  // the end.
  std::vector<std::string> groups;
  for (const auto& group : controller_->state().recovery_groups) groups.emplace_back(group.text());
  ASSERT_TRUE(wait_until([&] { return check_box(*window_) != nullptr; }));
  QTest::mouseClick(check_box(*window_), Qt::LeftButton);
  QApplication::processEvents();
  click("Verder");
  ASSERT_TRUE(wait_until([&] { return flow() != nullptr && flow()->page() == pages::Page::RecoveryCheck; }));
  // Zero-based positions in `groups`: if 2 and 5 are asked, the first field gets `groups[2]` and
  // the second `groups[5]`.
  const auto asked = controller_->state().challenge.groups();
  ASSERT_EQ(asked.size(), 2u);
  // Counts every line edit in the window, visible or not, so it also waits until the fields of
  // earlier pages are gone. The typing below relies on the two fields being found in the order
  // they are asked.
  ASSERT_TRUE(wait_until([&] { return window_->findChildren<QLineEdit*>().size() == 2; }));
  auto fields = window_->findChildren<QLineEdit*>();
  for (int i = 0; i < 2; ++i) QTest::keyClicks(fields[i], QString::fromStdString(groups[asked[static_cast<std::size_t>(i)]]));
  QApplication::processEvents();
  click("Controleren");
  ASSERT_TRUE(wait_until([&] { return flow() != nullptr && flow()->page() == pages::Page::SignUpDone; }));
  const auto kek = secrets_.load(appshared::account::kKekAccount);
  // Two levels: the outer value says the store could be read, the inner one that the entry exists.
  EXPECT_TRUE(kek.has_value() && kek->has_value()) << "the key-encryption key is in the keychain";
  // Set by `on_signed_in`, so signing in has finished while the last sign-up page is still
  // showing.
  EXPECT_EQ(model_.phase(), model::AppModel::Phase::Ready);

  click("Klaar");
  ASSERT_TRUE(wait_until([&] { return window_->content_shown() == pages::MainContent::Overview; }));
  EXPECT_NE(button(*window_, "Open Kestrove-map"), nullptr) << "the overview's header, signed in";

  // The reminder's test of a typed code, on this device: the keychain's check value and the core.
  pages::KernReminderVerifier verifier(loop_, workers_, keychain_, [this] {
    return appshared::SharedResult<appshared::container::PathLayout>(layout_);
  });
  ASSERT_TRUE(verifier.has_check()) << "the sign-up stored the recovery check value";
  std::string typed_code;
  // Joins the groups with dashes and none in front: the text is still empty at the first group, so
  // eight groups get seven dashes.
  for (const auto& group : groups) typed_code += (typed_code.empty() ? "" : "-") + group;
  // Has the same dashed layout as a real code. The expected false means "tested and wrong", which
  // differs from the empty result further down.
  auto wrong = verifier.verify("AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH");
  ASSERT_TRUE(wait_until([&] { return wrong.done(); }));
  EXPECT_EQ(wrong.result(), std::optional<bool>(false));
  auto right = verifier.verify(typed_code);
  ASSERT_TRUE(wait_until([&] { return right.done(); }));
  EXPECT_EQ(right.result(), std::optional<bool>(true));
  // Without the key-encryption key the code cannot be tested.
  ASSERT_TRUE(keychain_.delete_kek().has_value());
  // Deleting the key comes last because the two checks above need it. The same correct code now
  // gives no answer rather than false, so a missing key is not reported as a mistyped code.
  auto untestable = verifier.verify(typed_code);
  ASSERT_TRUE(wait_until([&] { return untestable.done(); }));
  EXPECT_EQ(untestable.result(), std::nullopt);
}

}  // namespace
}  // namespace kestrove::app::ui

int main(int argc, char** argv) {
  // Must be set before the application object exists, since Qt picks its platform plugin while
  // constructing it. Offscreen lets the test run without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Widgets need a living QApplication, so it is created here and outlasts all the tests.
  QApplication application(argc, argv);
  kestrove::app::ui::install_fonts();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
