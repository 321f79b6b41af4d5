/*
 * Shows two small widgets, drains Qt's events so that layout and painting have happened, and then
 * checks what they display and which calls their buttons send through the model to a recording
 * coordinator.
 */
#include "ui/attention_views.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "recording_actions.h"
#include "ui/components.h"

namespace kestrove::app::ui {
namespace {

TEST(AttentionLine, CutsTheDetailAtTwoLinesAndNeverTheTitle) {
  const model::AttentionItem item = model::attention::StuckOp{};
  AttentionLine line(item);
  line.setFixedWidth(260);
  line.show();
  QApplication::processEvents();
  const auto lines = line.detail().lines_at(line.detail().width());
  // At a width of 260 the detail needs more than two lines, so the second must end in an ellipsis,
  // U+2026.
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines.back().endsWith(QChar(0x2026)));
  EXPECT_EQ(line.plan().symbol.name(), "trash.slash");
  EXPECT_TRUE(line.testAttribute(Qt::WA_TransparentForMouseEvents));
}

struct FakeCoordinator : model::testing::RecordingActions {
  int turned_on = 0;
  int hidden = 0;
  void turn_on_notifications() override { ++turned_on; }
  void hide_notifications_off_note() override { ++hidden; }
};

TEST(NotificationsOffNote, ItsButtonsReachTheCoordinatorWhileItExists) {
  model::AppModel model;
  auto coordinator = std::make_shared<FakeCoordinator>();
  model.set_actions(coordinator);
  NotificationsOffNote note(model);
  note.show();
  QApplication::processEvents();
  auto buttons = note.findChildren<StyledButton*>();
  ASSERT_EQ(buttons.size(), 2);
  QTest::mouseClick(buttons[0], Qt::LeftButton);
  QTest::mouseClick(buttons[1], Qt::LeftButton);
  EXPECT_EQ(coordinator->turned_on, 1);
  EXPECT_EQ(coordinator->hidden, 1);
  // This drops the test's reference, and the model holds none that owns, so the coordinator is
  // destroyed and actions() returns null.
  coordinator.reset();
  QTest::mouseClick(buttons[1], Qt::LeftButton);  // the coordinator is gone: nothing happens, nothing breaks
  EXPECT_EQ(model.actions(), nullptr);
}

}  // namespace
}  // namespace kestrove::app::ui
