// The sign-out's two dialogs: they wait without a loop of their own (the main loop's timers run while they are
// open and nothing of ours runs inside the call that opened them), they answer what was clicked, and the save
// dialog speaks Dutch.
#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "kestrove/appshared/signout/outcome.h"
#include "ui/qt_style.h"
#include "ui/sign_out_dialogs.h"

namespace kestrove::app::ui {
namespace {

namespace signout = appshared::signout;

template <class Check>
bool until(Check check, int rounds = 1500) {
  for (int round = 0; round < rounds && !check(); ++round) {
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return check();
}

template <class Dialog>
Dialog* open_dialog() {
  for (auto* widget : QApplication::topLevelWidgets()) {
    if (auto* dialog = qobject_cast<Dialog*>(widget); dialog != nullptr && dialog->isVisible()) return dialog;
  }
  return nullptr;
}

QAbstractButton* button_named(QWidget& root, const QString& text) {
  for (auto* button : root.findChildren<QAbstractButton*>()) {
    if (button->text().remove(QLatin1Char('&')) == text) return button;
  }
  return nullptr;
}

// A stand-in user who clicks `text` in the first open dialog of this kind once the loop runs; it also ends a
// dialog that would otherwise wait in a loop of its own, so an old blocking dialog fails the test instead of
// hanging it.
template <class Dialog>
void click_later(const QString& text) {
  QTimer::singleShot(50, qApp, [text] {
    if (auto* dialog = open_dialog<Dialog>()) {
      if (auto* button = button_named(*dialog, text)) button->click();
    }
  });
}

TEST(SignOutDialogs, TheQuestionWaitsWithoutBlockingAndAnswersTheClickedButton) {
  struct Case {
    QString click;
    signout::SignOutChoice answer;
  };
  for (const auto& c : {Case{QString::fromUtf8(signout::sign_out_text::kSignOutAnyway), signout::SignOutChoice::SignOutAnyway},
                        Case{QString::fromUtf8(signout::sign_out_text::kSendFirst), signout::SignOutChoice::SendFirst}}) {
    SCOPED_TRACE(c.click.toStdString());
    QtSignOutDialogs dialogs(nullptr);
    click_later<QMessageBox>(c.click);
    auto asking = dialogs.ask(signout::OpenWork{3, 0, true});
    EXPECT_FALSE(asking.done()) << "the question ran a loop of its own inside the call";
    ASSERT_TRUE(until([&] { return asking.done(); }));
    EXPECT_EQ(asking.result(), c.answer);
    EXPECT_EQ(open_dialog<QMessageBox>(), nullptr);
  }
}

TEST(SignOutDialogs, TheSaveDialogSpeaksDutchAndLetsTheLoopRun) {
  ASSERT_TRUE(install_dutch_qt_texts()) << "Qt's Dutch texts are missing (qt6-translations-l10n)";
  QtSignOutDialogs dialogs(nullptr);
  bool ticked = false;
  QTimer::singleShot(10, qApp, [&ticked] { ticked = true; });
  auto placing = dialogs.place_for_copies("/tmp/Bewaard/Kopie van 27-12-2026");
  EXPECT_FALSE(placing.done()) << "the save dialog ran a loop of its own inside the call";
  ASSERT_TRUE(until([] { return open_dialog<QFileDialog>() != nullptr; }));
  auto* dialog = open_dialog<QFileDialog>();
  EXPECT_TRUE(until([&] { return ticked; })) << "the main loop stood still while the dialog was open";
  auto* box = dialog->findChild<QDialogButtonBox*>();
  ASSERT_NE(box, nullptr);
  QStringList texts;
  for (auto* button : box->buttons()) texts << button->text().remove(QLatin1Char('&'));
  EXPECT_TRUE(texts.contains(QStringLiteral("Opslaan"))) << texts.join(QStringLiteral(", ")).toStdString();
  EXPECT_TRUE(texts.contains(QStringLiteral("Annuleren"))) << texts.join(QStringLiteral(", ")).toStdString();
  QStringList labels;
  for (auto* label : dialog->findChildren<QLabel*>()) labels << label->text();
  EXPECT_FALSE(labels.contains(QStringLiteral("File name:"))) << labels.join(QStringLiteral(", ")).toStdString();
  if (const char* folder = std::getenv("KESTROVE_SHOTS")) {
    dialog->grab().save(QString::fromUtf8(folder) + QStringLiteral("/sign-out-save-dialog.png"));
  }
  button_named(*dialog, QStringLiteral("Annuleren"))->click();
  ASSERT_TRUE(until([&] { return placing.done(); }));
  EXPECT_EQ(placing.result(), std::nullopt) << "cancelled: the copies stay where they are";
}

}  // namespace
}  // namespace kestrove::app::ui
