// The settings window drawn on the offscreen platform: its size, the sidebar's requests, and the device pane's
// code field, which keeps its focus while the code is typed.
#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/test/temp_dir.h"
#include "ui/qt_main_loop.h"
#include "ui/settings_window.h"

namespace kestrove::app::ui {
namespace {

using settings::SettingsModel;

// Several rounds, because one handled event may post another.
void settle_window() {
  for (int round = 0; round < 3; ++round) QApplication::processEvents();
}

// Device calls run on the worker pool and their outcome comes back through Qt's queue, so this
// polls for up to 5 seconds and sleeps briefly to give the worker time. A timeout is not reported
// here; it shows in the caller's next assertion. The closing settle lets the window draw the new
// state.
void until_shown(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < end) {
    QApplication::processEvents();
    QThread::msleep(1);
  }
  settle_window();
}

// Several panes may hold a button with the same title, so only one on screen counts. Qt calls a
// widget visible only when its parents are too, so the window must be shown first.
QAbstractButton* visible_button_titled(const QWidget& root, const QString& title) {
  for (auto* button : root.findChildren<QAbstractButton*>()) {
    if (button->text() == title && button->isVisible()) return button;
  }
  return nullptr;
}

// Writes to the fixture's list through a pointer, so the list must outlive it.
struct Recording : settings::SettingsActions {
  std::vector<std::string>* calls;
  explicit Recording(std::vector<std::string>* c) : calls(c) {}
  void refresh_settings() override { calls->push_back("refresh"); }
  void open_kestrove_folder() override { calls->push_back("open"); }
  void sign_out() override { calls->push_back("signout"); }
};

// Reports start at login as off and accepts each switch without touching the real desktop.
struct Desktop : settings::StartAtLogin {
  bool enabled() const override { return false; }
  platform::files::FileResult<void> switch_on() override { return {}; }
  platform::files::FileResult<void> switch_off() override { return {}; }
};

// Lists two devices but refuses to revoke either until the user proves who they are, which leads
// the devices model to its second factor step.
struct StepUpCore : settings::DevicesCore {
  std::vector<std::string>* calls;
  explicit StepUpCore(std::vector<std::string>* c) : calls(c) {}
  kern::Result<std::vector<settings::Device>> devices() override {
    return std::vector<settings::Device>{{"w-1", "Hier", 0, true}, {"w-2", "Daar", 1000, false}};
  }
  kern::Result<settings::RevokeReport> revoke_device(const std::string&) override {
    return std::unexpected(kern::Error(kern::error::CoreError::of(kern::error::CoreError::Kind::StepUpRequired)));
  }
  kern::Result<std::vector<std::string>> folder_ids() override { return std::vector<std::string>{}; }
  kern::Result<void> repair_unit(const std::string&) override { return {}; }
  kern::Result<settings::ReauthChallenge> reauth_start() override {
    // Totp is the one factor offered, so the step asks for a typed code and not for a passkey.
    return settings::ReauthChallenge{{kern::records::Factor::Totp}, std::nullopt};
  }
  kern::Result<void> reauth_finish_totp(const core::SecretBuffer&) override { return {}; }
  kern::Result<void> reauth_finish_webauthn(const std::string&) override { return {}; }
};

// Finishes at once with a refusal, so no test ever waits for a passkey.
struct RefusedPasskeys : settings::PasskeyPrompt {
  platform::loop::Task<appshared::flows::FlowResult<std::string>> assertion(std::string) override {
    co_return std::unexpected(
        appshared::flows::FlowError::of(appshared::flows::AccountFlowError::Kind::PasskeyUnavailable));
  }
};

// The order of the members matters. Each is built from those above it, such as devices from loop,
// pool and passkeys, and destruction runs the other way, so nothing outlives what it refers to.
struct SettingsWindowTest : ::testing::Test {
  QObject context;
  QtMainLoop loop{context, platform::clock::system_clock()};
  platform::loop::WorkerPool pool{1};
  test::TempDir dir{"settings-window"};
  platform::settings::SettingsFile file{dir / "instellingen.json"};
  Desktop desktop;
  RefusedPasskeys passkeys;
  std::vector<std::string> calls;
  std::shared_ptr<Recording> actions = std::make_shared<Recording>(&calls);
  SettingsModel model;
  settings::LoginItem login{desktop, file};
  settings::DevicesModel devices{loop, pool, passkeys};
  settings::UpdateController updates{loop, file};

  SettingsWindowTest() {
    model.set_actions(actions);
    // Every request for a core gets a new one; they share only the pointer to the list of calls.
    devices.set_core([this] { return std::make_shared<StepUpCore>(&calls); });
  }
};

TEST_F(SettingsWindowTest, EveryTabKeepsTheSizeAndTheSidebarAsksInOrder) {
  SettingsWindow window(model, login, devices, &updates, nullptr);
  window.show();
  settle_window();
  // Showing the window already asks for one refresh.
  EXPECT_EQ(calls, (std::vector<std::string>{"refresh"}));
  auto* open = visible_button_titled(window, QStringLiteral("Open Kestrove-map"));
  ASSERT_NE(open, nullptr);
  QTest::mouseClick(open, Qt::LeftButton);
  EXPECT_EQ(calls.size(), 1u);  // disabled while nobody is signed in
  model.set_signed_in(true);
  settle_window();
  QTest::mouseClick(visible_button_titled(window, QStringLiteral("Open Kestrove-map")), Qt::LeftButton);
  EXPECT_EQ(calls.back(), "open");

  // Cleared so that the counts below cover the tab clicks alone.
  calls.clear();
  for (const auto* title : {"Account", "Ruimte sparen", "Over", "Algemeen"}) {
    auto* row = visible_button_titled(window, QString::fromUtf8(title));
    ASSERT_NE(row, nullptr) << title;
    QTest::mouseClick(row, Qt::LeftButton);
    settle_window();
    // Checked after every tab, as a pane with larger content could otherwise stretch the window.
    EXPECT_EQ(window.size(), QSize(880, 560)) << title;
  }
  // The device list is reloaded before the refresh when the account tab is chosen.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "refresh");
  // Four tabs give four refreshes. StepUpCore adds nothing to the list, so loading the devices
  // leaves no trace in it.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "refresh"), 4);
}

TEST_F(SettingsWindowTest, TheCodeFieldKeepsItsFocusWhileTheCodeIsTyped) {
  model.set_tab(SettingsModel::Tab::Account);
  SettingsWindow window(model, login, devices, &updates, nullptr);
  window.show();
  devices.refresh();
  until_shown([this] { return !devices.loading(); });
  QTest::mouseClick(visible_button_titled(window, QStringLiteral("Afmelden")), Qt::LeftButton);
  settle_window();
  // The button is looked up again because the first press may have redrawn the pane. The
  // revocation that follows is refused by StepUpCore, and the wait below ends once the model asks
  // for the second factor.
  QTest::mouseClick(visible_button_titled(window, QStringLiteral("Afmelden")), Qt::LeftButton);
  until_shown([this] { return std::holds_alternative<settings::DevicesModel::SecondFactor>(devices.step()); });
  auto* entry = window.findChild<QLineEdit*>();
  ASSERT_NE(entry, nullptr);
  entry->setFocus();
  auto* confirm = visible_button_titled(window, QStringLiteral("Bevestigen"));
  ASSERT_NE(confirm, nullptr);
  QTest::keyClicks(entry, QStringLiteral("12345"));
  settle_window();
  // The same pointer means the field was not rebuilt. A new field after each key would lose the
  // focus and the cursor.
  EXPECT_EQ(window.findChild<QLineEdit*>(), entry);
  EXPECT_EQ(devices.code(), "12345");
  // Five digits are not enough; the sixth enables the button. The same confirm pointer is used for
  // both checks, so this button too must survive the typing.
  EXPECT_FALSE(confirm->isEnabled());
  QTest::keyClicks(entry, QStringLiteral("6"));
  settle_window();
  EXPECT_EQ(window.findChild<QLineEdit*>(), entry);
  EXPECT_EQ(devices.code(), "123456");
  EXPECT_TRUE(confirm->isEnabled());
}

}  // namespace
}  // namespace kestrove::app::ui
