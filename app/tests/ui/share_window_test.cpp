// The share window's widgets over a real controller (the table core of the controller tests): the buttons follow
// the typed text and the tick, "Sluiten" closes without stopping anything, and a screen shows only its parts.
#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "../sharing/fixture.h"
#include "ui/qt_style.h"
#include "ui/share_views.h"
#include "ui/share_window.h"
#include "ui/components.h"
#include "ui/view_parts.h"

namespace kestrove::app::ui {
namespace {

using sharing::testing::ControllerTest;
using sharing::testing::folder_item;
using sharing::testing::kMe;
using sharing::testing::member;

// Gives the window the clipboard its constructor asks for but drops each secret handed to it, so a
// test run leaves the desktop's own clipboard alone.
struct NoClipboard final : account::Clipboard {
  void put_secret(std::string_view) override {}
  std::uint64_t change_count() const override { return 0; }
  void clear() override {}
};

// Searches all descendants by object name and then checks the type with dynamic_cast, because
// `findChild<Widget*>` would need Q_OBJECT in the class itself. Null means either that no widget
// has the name or that the first one found is of another type.
template <class Widget>
Widget* named(QWidget& root, const char* name) {
  return dynamic_cast<Widget*>(root.findChild<QWidget*>(QString::fromLatin1(name)));
}

class ShareWindowTest : public ControllerTest {
 protected:
  // Fills the table core with an owned folder "u" and its two members before `attach()`. The
  // window is activated because a field reports `hasFocus()` only in the active window; the wait's
  // result is dropped, so a window that stays inactive shows up later, in the focus check.
  ShareWindowTest() {
    core_->members_of["u"] = {member("me", kMe, true, true), member("bo", "bo@x.nl")};
    core_->owned.insert("u");
    attach();
    window_ = std::make_unique<ShareWindow>(*controller_, clipboard_);
    window_->show();
    window_->activateWindow();
    (void)QTest::qWaitForWindowActive(window_.get());
  }
  // Takes several rounds, since handling one event may post the next. Widgets may be replaced
  // meanwhile, so the tests look them up again afterwards instead of keeping old pointers.
  void redraw() {
    settle_now();
    for (int round = 0; round < 3; ++round) QApplication::processEvents();
  }

  // Declared before the window that is given it: members are destroyed in reverse order, so the
  // window goes first.
  NoClipboard clipboard_;
  std::unique_ptr<ShareWindow> window_;
};

TEST_F(ShareWindowTest, TheShareButtonFollowsTheTypedAddressesAndCloseOnlyResets) {
  controller_->open_folder("u", "Map");
  redraw();
  auto* entry = window_->findChild<QLineEdit*>(share_names::kAddresses);
  ASSERT_NE(entry, nullptr);
  auto* button = named<StyledButton>(*window_, share_names::kShareButton);
  ASSERT_NE(button, nullptr);
  entry->setFocus();
  EXPECT_TRUE(button->look().opacity < 1);
  QTest::keyClicks(entry, QStringLiteral("  "));  // tabs move the focus here; the plan tests cover them
  EXPECT_TRUE(button->look().opacity < 1);
  // The field now holds "  x": one character besides the spaces is enough for the button, which
  // does not wait for a complete address.
  QTest::keyClicks(entry, QStringLiteral("x"));
  EXPECT_FALSE(button->look().opacity < 1);

  // A redraw after a controller change keeps the typed text and the focus.
  controller_->links().set_link_copied(true);
  redraw();
  entry = window_->findChild<QLineEdit*>(share_names::kAddresses);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->text(), QStringLiteral("  x"));
  EXPECT_TRUE(entry->hasFocus());

  // Leaves a question open, so that closing has something to reset.
  controller_->members().set_pending_revoke(controller_->members().members()[1]);
  named<QAbstractButton>(*window_, share_names::kClose)->click();
  EXPECT_FALSE(controller_->active());
  EXPECT_EQ(controller_->members().pending_revoke(), std::nullopt);
}

TEST_F(ShareWindowTest, TheKeyBlockConfirmsOnlyOnceTickedAndStacksItsButtonsWhenNarrow) {
  bool confirmed = false;
  bool ticked = false;
  // Declared after the flags that the block's binding and callback refer to, so the host is
  // destroyed before them.
  QWidget host;
  set_style(host, model::Style::moss_on_washi());
  auto* block = new ShareConfirmKeyBlock("Map", "bo@x.nl", "FP 12", true, model::Binding<bool>::to(ticked),
                                         [&] { confirmed = true; }, [] {}, &host);
  host.resize(420, 400);
  host.show();
  QApplication::processEvents();
  EXPECT_TRUE(block->confirm_button().look().opacity < 1);
  // Looking dimmed is not enough: a click before the tick must not reach the callback either.
  block->confirm_button().click();
  EXPECT_FALSE(confirmed);
  auto* box = [&]() -> CheckBox* {
    for (auto* child : block->findChildren<QWidget*>()) {
      if (auto* found = dynamic_cast<CheckBox*>(child)) return found;
    }
    return nullptr;
  }();
  ASSERT_NE(box, nullptr);
  box->click();
  EXPECT_TRUE(ticked);
  EXPECT_FALSE(block->confirm_button().look().opacity < 1);
  block->confirm_button().click();
  EXPECT_TRUE(confirmed);

  ButtonArea* area = nullptr;
  for (auto* child : block->findChildren<QWidget*>()) {
    if (auto* found = dynamic_cast<ButtonArea*>(child)) area = found;
  }
  ASSERT_NE(area, nullptr);
  block->setFixedWidth(400);
  QApplication::processEvents();
  EXPECT_TRUE(area->in_row());
  block->setFixedWidth(120);
  // Sets the narrow geometry by hand, with the height the area itself asks for at 120, so the
  // check does not depend on when the block's layout passes the new width on.
  area->resize(120, area->heightForWidth(120));
  QApplication::processEvents();
  EXPECT_FALSE(area->in_row());
}

// "Extra zekerheid" shows each check code whole, however narrow the card: it is there to be compared.
TEST_F(ShareWindowTest, ExtraCertaintyShowsTheWholeCheckCode) {
  const std::string code = "4F2A 9C1B 77DE 0A3F 5B6C 8D9E 1F20 3A4B";
  auto bo = member("bo", "bo.met.een.lang.adres@voorbeeld.example.nl");
  bo.verified = true;
  bo.fingerprint = code;
  core_->members_of["u"] = {member("me", kMe, true, true), bo};
  controller_->open_folder("u", "Map");
  redraw();
  window_->view_state().people.codes_open = true;
  // Writing `codes_open` does not go through the controller, so a controller change has to bring
  // the redraw. Setting the flag to false first makes the following true a change, whatever value
  // it had.
  controller_->links().set_link_copied(false);
  controller_->links().set_link_copied(true);  // a redraw with the section open
  redraw();
  std::vector<WrappingText*> codes;
  for (auto* child : window_->findChildren<WrappingText*>(QString::fromLatin1(share_names::kMemberCode))) {
    codes.push_back(child);
  }
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes.front()->text(), "Controlecode " + code);
  for (const int width : {400, 160, 90}) {
    // The lines are joined with one space, so a break between groups gives the text back exactly.
    // A group broken in the middle would return as "4F 2A" instead of "4F2A" and fail, as would a
    // code that is cut off.
    const auto lines = codes.front()->lines_at(width);
    EXPECT_EQ(lines.join(QLatin1Char(' ')).simplified().toStdString(), "Controlecode " + code) << width;
  }
}

// Closing the link card forgets what its form held: options and typed password start afresh on the next opening.
TEST_F(ShareWindowTest, ClosingTheLinkCardResetsItsForm) {
  controller_->open_folder("u", "Map");
  redraw();
  auto* header = named<QAbstractButton>(*window_, share_names::kLinkCardHeader);
  ASSERT_NE(header, nullptr);
  header->click();
  redraw();
  window_->view_state().link.with_expiry = false;
  window_->view_state().link.expiry_choice = 2;
  auto* password = window_->findChild<QLineEdit*>(share_names::kLinkPassword);
  ASSERT_NE(password, nullptr);
  // Typed rather than written into the state, so the path from the field to the state is tested
  // too.
  QTest::keyClicks(password, QStringLiteral("geheim"));
  EXPECT_EQ(window_->view_state().link.password, "geheim");

  named<QAbstractButton>(*window_, share_names::kLinkCardHeader)->click();  // closed
  redraw();
  named<QAbstractButton>(*window_, share_names::kLinkCardHeader)->click();  // open again
  redraw();
  // The expected values come from a default-constructed input, so the test follows the defaults if
  // they change.
  const sharing::LinkInput fresh;
  EXPECT_EQ(window_->view_state().link.password, "");
  EXPECT_EQ(window_->view_state().link.with_password, fresh.with_password);
  EXPECT_EQ(window_->view_state().link.with_expiry, fresh.with_expiry);
  EXPECT_EQ(window_->view_state().link.expiry_choice, fresh.expiry_choice);
  password = window_->findChild<QLineEdit*>(share_names::kLinkPassword);
  ASSERT_NE(password, nullptr);
  EXPECT_TRUE(password->text().isEmpty());
}

TEST_F(ShareWindowTest, AScreenThatAllowsNothingShowsOnlyItsNotice) {
  core_->items["u/root"] = folder_item("u/root", std::nullopt, "Kestrove");
  core_->root_id = "u/root";
  controller_->open_item("u/root");
  redraw();
  // Null means the field was not made at all: the search would find a hidden one too.
  EXPECT_EQ(window_->findChild<QLineEdit*>(share_names::kAddresses), nullptr);
  EXPECT_EQ(named<QWidget>(*window_, share_names::kLinkCardHeader), nullptr);
  bool has_note = false;
  bool has_notice = false;
  for (auto* child : window_->findChildren<QWidget*>()) {
    has_note = has_note || dynamic_cast<FairNote*>(child) != nullptr;
    has_notice = has_notice || dynamic_cast<Notice*>(child) != nullptr;
  }
  EXPECT_FALSE(has_note);
  EXPECT_TRUE(has_notice);
}

}  // namespace
}  // namespace kestrove::app::ui
