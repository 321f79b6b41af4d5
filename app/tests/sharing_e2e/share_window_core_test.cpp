// The share window end to end, over the real core on the loopback server, drawn offscreen and driven by QTest:
// Yara opens the window for a folder that must first become a unit of its own, types Xander's address and shares
// with edit rights; after the sync rounds and the queue's passes Xander's own core lists the unit with him as an
// editor. Then she makes a link with a password and seven days of validity, copies it and revokes it.
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMimeData>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/appshared/sharing/job_file.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove/test/two_account_share.h"
#include "sharing/share_controller.h"
#include "ui/qt_main_loop.h"
#include "ui/qt_style.h"
#include "ui/recovery_print.h"
#include "ui/share_views.h"
#include "ui/share_window.h"

#include "engine/shared_unit_world.h"

namespace kestrove::app {
namespace {

using namespace std::chrono_literals;
using sharing::ShareController;

// Processes events until `done` holds or `limit` of real time passed; every `round` it also runs `between`.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                const std::function<void()>& between = {}) {
  QElapsedTimer timer;
  timer.start();
  qint64 last_round = -1000;
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    if (between && timer.elapsed() - last_round >= 200) {
      between();
      last_round = timer.elapsed();
    }
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(5);
  }
  return true;
}

template <class Widget>
Widget* find(QWidget& root, const char* name) {
  auto* found = root.findChild<Widget*>(QString::fromLatin1(name));
  EXPECT_NE(found, nullptr) << name;
  return found;
}

class ShareWindowCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_.set_up();
    ASSERT_FALSE(HasFatalFailure());

    const appshared::container::PathLayout layout(dir_.path() / "group");
    auto store = std::make_unique<appshared::sharing::FileShareJobStore>(
        layout, [] { return std::chrono::system_clock::now(); });
    controller_ = std::make_unique<ShareController>(ShareController::Environment{
        loop_, pool_, platform::clock::system_clock(), core::system_random(), std::move(store), nullptr,
        [this] { return std::optional<std::string>(world_.yara.email); }});
    ShareController::Actions actions;
    actions.close_main = [this] { ++closed_; };
    controller_->actions() = std::move(actions);
    controller_->attach(yara_);
    window_ = std::make_unique<ui::ShareWindow>(*controller_, clipboard_);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  void TearDown() override {
    window_.reset();
    controller_.reset();
  }

  // One round of the app: a sync pass of Yara's core (which carries a split on), then a pass of the queue.
  void round() {
    auto synced = yara_->sync_all();
    EXPECT_TRUE(synced.has_value()) << synced.error().describe();
    controller_->jobs().run_jobs();
  }

  void click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton);
    QApplication::processEvents();
  }
  void type(const char* name, const QString& text) {
    // The window redraws after changes; find the entry afresh.
    ASSERT_TRUE(spin_until([&] { return window_->findChild<QLineEdit*>(QString::fromLatin1(name)) != nullptr; }, 5s));
    auto* entry = find<QLineEdit>(*window_, name);
    entry->setFocus();
    QTest::keyClicks(entry, text);
    QApplication::processEvents();
  }
  std::vector<kern::records::CoreLinkInfo> live_links(const std::string& unit) {
    auto listed = yara_->link_list(unit);
    EXPECT_TRUE(listed.has_value()) << listed.error().describe();
    std::vector<kern::records::CoreLinkInfo> live;
    for (const auto& link : listed.value_or(std::vector<kern::records::CoreLinkInfo>{})) {
      if (!link.revoked && !link.expired) live.push_back(link);
    }
    return live;
  }

  kestrove::test::TempDir dir_{"share-window-core"};
  kestrove::test::TwoAccountShare share_{81, 82};
  sync::engine::test::SharedUnitWorld& world_ = share_.world;
  const sync::engine::test::Account& xander_account_ = share_.xander_account;
  std::shared_ptr<kern::synccore::SyncCore>& yara_ = share_.yara;
  std::shared_ptr<kern::synccore::SyncCore>& xander_ = share_.xander;
  std::string& folder_item_ = share_.folder_item;

  QObject context_;
  ui::QtMainLoop loop_{context_, platform::clock::system_clock()};
  platform::loop::WorkerPool pool_{2};
  ui::QtClipboard clipboard_;
  std::unique_ptr<ShareController> controller_;
  std::unique_ptr<ui::ShareWindow> window_;
  int closed_ = 0;
};

TEST_F(ShareWindowCoreTest, AFolderIsSharedWithAnEditorAndALinkIsMadeCopiedAndRevoked) {
  // The folder must first become a unit: the window says so and shows the space it needs.
  controller_->open_item(folder_item_);
  ASSERT_TRUE(spin_until([&] { return controller_->screen().folder() != nullptr; }, 10s));
  ASSERT_TRUE(controller_->screen().folder()->needs_split);
  EXPECT_EQ(controller_->name(), "Foto's");

  type(ui::share_names::kAddresses, QString::fromStdString(xander_account_.email));
  click(find<QWidget>(*window_, ui::share_names::kShareButton));
  ASSERT_TRUE(controller_->jobs().confirmation().has_value());
  // The window closes itself a moment later; the queue goes on.
  ASSERT_TRUE(spin_until([&] { return !controller_->active(); }, 5s));
  EXPECT_EQ(closed_, 1);

  const auto shared = [&] {
    const auto unit = yara_->split_unit_of(folder_item_);
    if (!unit || !unit->has_value()) return false;
    auto synced = xander_->sync_all();
    if (!synced) return false;
    auto folders = xander_->folders();
    if (!folders) return false;
    return std::ranges::any_of(*folders, [&](const auto& folder) { return folder.folder_id == **unit; });
  };
  ASSERT_TRUE(spin_until(shared, 120s, [&] { round(); }));
  const auto unit = **yara_->split_unit_of(folder_item_);

  // From Xander's side: he is a member of the unit, with edit rights, once his core has pulled it and he accepted
  // its owner's key (each try may meet the server mid-round; the next try goes on).
  std::string last;
  const auto editor = [&] {
    (void)xander_->sync_all();
    auto members = xander_->members(unit);
    if (!members) {
      last = members.error().describe();
      if (const auto* core = members.error().core()) {
        if (const auto* ask = core->get_if<kern::error::CoreError::NeedsConfirmation>()) {
          (void)xander_->confirm_owner(unit, ask->fingerprint);
        }
      }
      return false;
    }
    const auto him = std::ranges::find_if(*members, [](const auto& member) { return member.me; });
    return him != members->end() && him->role == kern::records::Role::Edit;
  };
  ASSERT_TRUE(spin_until(editor, 60s)) << last;

  // A link with a password, valid for seven days.
  controller_->open_folder(unit, "Foto's");
  ASSERT_TRUE(spin_until([&] { return controller_->members().members().size() == 2; }, 20s));
  click(find<QWidget>(*window_, ui::share_names::kLinkCardHeader));
  ASSERT_TRUE(spin_until([&] { return window_->findChild<QLineEdit*>(ui::share_names::kLinkPassword) != nullptr; }, 5s));
  // The expiry choices: 7, 30 (chosen at first) and 90 days; pick 7.
  // The components have no meta-object of their own: found by name, then cast.
  auto* expiry = dynamic_cast<ui::SegmentPicker*>(find<QWidget>(*window_, ui::share_names::kExpiry));
  ASSERT_NE(expiry, nullptr);
  QTest::mouseClick(expiry, Qt::LeftButton, {}, expiry->segment_rect(0).center().toPoint());
  ASSERT_TRUE(spin_until([&] { return window_->view_state().link.expiry_choice == 0; }, 5s));
  type(ui::share_names::kLinkPassword, QStringLiteral("zeven dagen"));
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(spin_until([&] { return window_->findChild<QWidget*>(ui::share_names::kCreateLink) != nullptr; }, 5s));
  click(find<QWidget>(*window_, ui::share_names::kCreateLink));
  ASSERT_TRUE(spin_until([&] { return controller_->links().link_text().has_value() && !controller_->working(); }, 30s));
  EXPECT_EQ(controller_->message(), std::string(sharing::ShareControllerTexts::kLinkMadeWithPassword));

  auto live = live_links(unit);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_TRUE(live[0].has_password);
  ASSERT_TRUE(live[0].expires_at_ms.has_value());
  const auto week = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::days(7)).count();
  const auto made_at = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(*live[0].expires_at_ms - made_at), static_cast<double>(week), 60000.0);

  // Copied: on the clipboard as plain text with the password managers' hint; it stays there.
  ASSERT_TRUE(spin_until([&] { return window_->findChild<QWidget*>(ui::share_names::kCopyLink) != nullptr; }, 5s));
  click(find<QWidget>(*window_, ui::share_names::kCopyLink));
  EXPECT_TRUE(controller_->links().link_copied());
  const auto* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->text().toStdString(), std::string(controller_->links().link_text()->text()));
  EXPECT_EQ(data->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArrayLiteral("secret"));

  // Revoked: gone from the live links, at the server too.
  ASSERT_TRUE(spin_until([&] { return window_->findChild<QWidget*>(ui::share_names::kRevokeLink) != nullptr; }, 5s));
  click(find<QWidget>(*window_, ui::share_names::kRevokeLink));
  ASSERT_TRUE(spin_until([&] { return !controller_->working() && controller_->links().links().empty(); }, 30s));
  EXPECT_EQ(controller_->message(), std::string(sharing::ShareControllerTexts::kLinkRevoked));
  EXPECT_EQ(controller_->links().link_text(), std::nullopt);
  EXPECT_TRUE(live_links(unit).empty());
}

}  // namespace
}  // namespace kestrove::app

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  kestrove::app::ui::install_fonts();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
