/*
 * Clicks through the menu bar panel and the attention overview as a user would, and checks which
 * calls come out. Each test fills an AppModel, shows a widget on it and finds buttons by their
 * Dutch titles. A click travels from the widget to the RecordingActions set on the model, which
 * notes each call as a line of text. Changes take effect through Qt's event queue, so a test
 * settles after a change before it looks at the widgets again.
 */
#include <QApplication>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include "recording_actions.h"
#include "ui/components.h"
#include "ui/overview.h"
#include "ui/panel.h"
#include "ui/view_parts.h"

namespace kestrove::app::ui {
namespace {

using model::testing::RecordingActions;

// Handling one event can post another that waits for a later round, so a single pass might leave
// the widgets half updated.
void settle() {
  for (int round = 0; round < 3; ++round) QApplication::processEvents();
}

// Because of the short circuit, nth counts down only on buttons with the right title: with nth 1
// the first match is passed over and the second returned. Hidden buttons count too, and too few
// matches give null. Look a button up again after the model changes, since a redraw may have
// removed the earlier one.
QAbstractButton* nth_button_titled(const QWidget& root, const QString& title, int nth = 0) {
  for (auto* button : root.findChildren<QAbstractButton*>()) {
    if (button->text() == title && nth-- == 0) return button;
  }
  return nullptr;
}

TEST(MenuBarPanelView, RowsReachTheCoordinatorAndTheHostWhileEachExists) {
  model::AppModel model;
  model.set_phase(model::AppModel::Phase::Ready);
  auto coordinator = std::make_shared<RecordingActions>();
  model.set_actions(coordinator);
  int settings = 0;
  // The second callback belongs to the host, not to the coordinator; the test counts its calls
  // separately.
  MenuBarPanel panel(model, {{}, [&] { ++settings; }}, "UTC");
  panel.show();
  settle();
  EXPECT_EQ(panel.width(), MenuBarPanel::kWidth);
  for (const auto* title :
       {"Open Kestrove-map", "Open in de browser", "kestrove.nl", "Kestrove stoppen", "Instellingen"}) {
    auto* row = nth_button_titled(panel, QString::fromUtf8(title));
    ASSERT_NE(row, nullptr) << title;
    // The point lies 4 pixels inside the right edge at half height, so the click works only if the
    // whole row is clickable and not just its text.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 4, row->height() / 2));  // not on the glyphs
  }
  // Five rows were clicked but four calls are listed: the settings row goes to the host's
  // callback.
  EXPECT_EQ(coordinator->calls,
            (std::vector<std::string>{"open_kestrove_folder", "open_web_access", "open_website", "quit"}));
  EXPECT_EQ(settings, 1);

  // With no coordinator the rows do nothing, and the settings row still opens its window.
  coordinator->calls.clear();
  // An empty weak pointer stands for a coordinator that is gone. The list was cleared first, so
  // anything in it afterwards comes from the two clicks below.
  model.set_actions(std::weak_ptr<model::AppActions>{});
  QTest::mouseClick(nth_button_titled(panel, "Kestrove stoppen"), Qt::LeftButton);
  QTest::mouseClick(nth_button_titled(panel, "Instellingen"), Qt::LeftButton);
  EXPECT_TRUE(coordinator->calls.empty());
  EXPECT_EQ(settings, 2);
}

// Each phase is checked both ways, as the rows of the old phase must disappear and not merely be
// joined by the new ones.
TEST(MenuBarPanelView, FollowsThePhase) {
  model::AppModel model;
  MenuBarPanel panel(model, {}, "UTC");
  panel.show();
  settle();
  EXPECT_NE(nth_button_titled(panel, "Aanmelden"), nullptr);
  EXPECT_EQ(nth_button_titled(panel, "Open Kestrove-map"), nullptr);
  model.set_phase(model::AppModel::Phase::Ready);
  settle();
  EXPECT_EQ(nth_button_titled(panel, "Aanmelden"), nullptr);
  EXPECT_NE(nth_button_titled(panel, "Open Kestrove-map"), nullptr);
}

// Every call gives the same identifier "s", which is what makes two cards collide in the next
// test.
model::AttentionItem stalled() { return model::attention::Stalled{"s", "Werk"}; }

// Cards are told apart by their identifier plus a count, so two items "s" become "stilstand-s#0"
// and "stilstand-s#1". The open question is kept under that full name; keyed on "s" alone, one
// click would make both cards ask.
TEST(AttentionOverviewView, TwoCardsWithOneIdBothShowAndKeepTheirOwnConfirmation) {
  model::AppModel model;
  model.set_attention({stalled(), stalled()});
  AttentionOverview overview(model, "UTC");
  overview.resize(900, 600);
  overview.show();
  settle();
  ASSERT_NE(overview.findChild<QWidget*>("stilstand-s#0"), nullptr);
  ASSERT_NE(overview.findChild<QWidget*>("stilstand-s#1"), nullptr);

  // The 1 picks the second card's button.
  QTest::mouseClick(nth_button_titled(overview, "Deze map loslaten", 1), Qt::LeftButton);
  settle();
  EXPECT_FALSE(overview.confirming("stilstand-s#0"));
  EXPECT_EQ(overview.confirming("stilstand-s#1"), std::optional<model::Confirm>(model::confirm::Release{}));
  // One card asks, the other still offers its button; a change of the model keeps the question.
  EXPECT_NE(nth_button_titled(overview, "Deze map loslaten"), nullptr);
  // Only the first card still has the release button now, while the second shows the confirm
  // button.
  EXPECT_NE(nth_button_titled(overview, "Ja, loslaten"), nullptr);
  model.set_feedback("iets");
  settle();
  ASSERT_NE(nth_button_titled(overview, "Ja, loslaten"), nullptr);

  // The confirm button ends the question, then acts; without a coordinator it only ends the question.
  QTest::mouseClick(nth_button_titled(overview, "Ja, loslaten"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(overview.confirming("stilstand-s#1"));
  // The coordinator arrives only now, so the single call expected below cannot stem from the
  // earlier confirmation.
  auto coordinator = std::make_shared<RecordingActions>();
  model.set_actions(coordinator);
  QTest::mouseClick(nth_button_titled(overview, "Deze map loslaten", 0), Qt::LeftButton);
  settle();
  QTest::mouseClick(nth_button_titled(overview, "Ja, loslaten"), Qt::LeftButton);
  settle();
  EXPECT_EQ(coordinator->calls, std::vector<std::string>{"release_unit s"});

  // A card that leaves the grid loses its question.
  QTest::mouseClick(nth_button_titled(overview, "Deze map loslaten", 0), Qt::LeftButton);
  settle();
  // Emptying the list takes the card away while its question is still open.
  model.set_attention({});
  settle();
  EXPECT_FALSE(overview.confirming("stilstand-s#0"));
}

// The identifiers in the recorded calls show that each button acts on its own item: "f" comes from
// the invite and "t1" from the first trashed file.
TEST(AttentionOverviewView, InviteCardAndTrashStripReachTheCoordinator) {
  model::AppModel model;
  model.set_attention({model::attention::Invite{model::PendingInvite{"f", "Vakantie", "AB CD", "anna", false}}});
  model.set_trashed({{"t1", "Jaarverslag 2025 concept met opmerkingen van de kascommissie erbij.pdf", false},
                     {"t2", "b", false},
                     {"t3", "c", true}});
  AttentionOverview overview(model, "UTC");
  overview.resize(900, 600);
  overview.show();
  settle();
  // Set after the overview is drawn: the buttons must reach a coordinator that did not exist when
  // they were first shown.
  auto coordinator = std::make_shared<RecordingActions>();
  model.set_actions(coordinator);
  QTest::mouseClick(nth_button_titled(overview, "Accepteren"), Qt::LeftButton);
  settle();
  QTest::mouseClick(nth_button_titled(overview, "Niet nu"), Qt::LeftButton);
  settle();
  // Without a number the first match is taken, which belongs to t1.
  QTest::mouseClick(nth_button_titled(overview, "Terughalen"), Qt::LeftButton);
  settle();
  EXPECT_EQ(coordinator->calls,
            (std::vector<std::string>{"accept_invite f", "postpone_invite f", "restore_from_trash t1"}));

  // The long name keeps its beginning and its end.
  const auto* name = overview.findChild<OneLineText*>("trash-name");
  ASSERT_NE(name, nullptr);
  EXPECT_TRUE(name->shown().startsWith("Jaar"));
  EXPECT_TRUE(name->shown().endsWith(".pdf"));
  // QChar 0x2026 is the ellipsis. Together with the kept start and end it shows that the name was
  // shortened in the middle.
  EXPECT_TRUE(name->shown().contains(QChar(0x2026)));

  // The check code shows after one click on the disclosure and hides after the second.
  const auto code_shown = [&] {
    // This looks for a label with the code, visible or not, so while the disclosure is closed the
    // label must be absent and not just hidden.
    for (const auto* label : overview.findChildren<QLabel*>()) {
      if (label->text() == "AB CD") return true;
    }
    return false;
  };
  EXPECT_FALSE(code_shown());
  QTest::mouseClick(nth_button_titled(overview, "Extra zekerheid"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(code_shown());
  QTest::mouseClick(nth_button_titled(overview, "Extra zekerheid"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(code_shown());
}

// The confirm button is there from the start but stays disabled until the box is ticked.
TEST(AttentionOverviewView, ShareKeyConfirmWaitsForTheTick) {
  model::AppModel model;
  model.set_attention({model::attention::ShareIssue{model::ShareJobIssue{.job_id = "j",
                                                                         .name = "Map",
                                                                         .email = "b@x.nl",
                                                                         .kind = model::ShareJobIssue::Kind::ConfirmKey,
                                                                         .kind_text = "FP"}}});
  auto coordinator = std::make_shared<RecordingActions>();
  model.set_actions(coordinator);
  AttentionOverview overview(model, "UTC");
  overview.resize(900, 600);
  overview.show();
  settle();
  EXPECT_FALSE(nth_button_titled(overview, "Toch delen")->isEnabled());
  QTest::mouseClick(overview.findChild<QAbstractButton*>("acknowledge"), Qt::LeftButton);
  settle();
  ASSERT_TRUE(nth_button_titled(overview, "Toch delen")->isEnabled());
  QTest::mouseClick(nth_button_titled(overview, "Toch delen"), Qt::LeftButton);
  // The kind_text "FP" comes back as the last argument, so the coordinator is told which key text
  // the user agreed to.
  EXPECT_EQ(coordinator->calls, std::vector<std::string>{"confirm_share_key j b@x.nl FP"});
}

}  // namespace
}  // namespace kestrove::app::ui
