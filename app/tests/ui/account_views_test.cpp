// The account window's Qt parts: the print sheet written to PDF and read back as text (the code's eight groups
// in four rows, numbered row by row, on a page of 480 by 420 points), the key dialog's cancel, the PIN dialog's
// hand-over of the PIN and its emptied field, and the clipboard's secret mark and change count.
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrove/test/temp_dir.h"
#include "ui/key_dialogs.h"
#include "ui/recovery_print.h"

namespace kestrove::app::ui {
namespace {

// The order matters: the sheet test expects the first group beside numeral 1 and the last beside
// numeral 8.
std::vector<core::SecretBuffer> eight_groups() {
  std::vector<core::SecretBuffer> groups;
  for (const char* group : {"AB12", "CD34", "EF56", "GH78", "JK9M", "NP0Q", "RS2T", "UV3W"}) {
    groups.push_back(core::SecretBuffer::from_text(group));
  }
  return groups;
}

#ifdef KESTROVE_PDFTOTEXT
// Returns what the tool wrote to standard output. The checks are EXPECT because ASSERT cannot be
// used in a function that returns a value; after a timeout of 30 seconds or a failed start the
// caller still gets whatever text there is.
QString run_tool(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  EXPECT_TRUE(process.waitForFinished(30000));
  EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
  return QString::fromUtf8(process.readAllStandardOutput());
}
#endif

TEST(PrintSheet, ThePdfHoldsTheTitleTheSentenceAndTheEightGroupsInFourRows) {
#ifndef KESTROVE_PDFTOTEXT
  GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
#else
  test::TempDir dir("print-sheet");
  const QString path = QString::fromStdString((dir.path() / "herstelcode.pdf").string());
  ASSERT_TRUE(write_print_sheet_pdf(path, eight_groups()));

  // "-layout" keeps groups that stand side by side on one text line, which the row pattern below
  // needs; the last "-" sends the text to standard output instead of a file.
  const QString text = run_tool(QStringLiteral(KESTROVE_PDFTOTEXT), {QStringLiteral("-layout"), path, QStringLiteral("-")});
  EXPECT_TRUE(text.contains(QStringLiteral("Kestrove herstelcode"))) << text.toStdString();
  // simplified() turns line breaks and runs of spaces into single spaces, so the sentence matches
  // wherever the sheet wraps it.
  EXPECT_TRUE(text.simplified().contains(QStringLiteral(
      "Met deze code kom je weer bij je bestanden als je je wachtwoord vergeet. Bewaar dit papier op een veilige plek.")))
      << text.toStdString();
  // Each row: two numbered groups, side by side, in order.
  QStringList rows;
  for (const auto& line : text.split(QLatin1Char('\n'))) {
    // A row is exactly numeral, four characters, numeral, four characters, so the title and the
    // sentence drop out and a row with one group or three would be missing from the list.
    if (QRegularExpression(QStringLiteral("^\\s*\\d\\s+\\S{4}\\s+\\d\\s+\\S{4}\\s*$")).match(line).hasMatch()) {
      rows << line.simplified();
    }
  }
  // Numbering down the columns would give "1 AB12 5 JK9M" as the first row and fail here.
  EXPECT_EQ(rows, (QStringList{QStringLiteral("1 AB12 2 CD34"), QStringLiteral("3 EF56 4 GH78"),
                               QStringLiteral("5 JK9M 6 NP0Q"), QStringLiteral("7 RS2T 8 UV3W")}))
      << text.toStdString();

  const QString info = run_tool(QStringLiteral("pdfinfo"), {path});
  EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral("Page size:\\s+480 x 420 pts")))) << info.toStdString();
  // The word boundary keeps a count such as 10 or 12 from passing as one page.
  EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral("Pages:\\s+1\\b")))) << info.toStdString();
#endif
}

TEST(KeyDialog, CancelAndClosingTheWindowCancelTheCeremonyOnce) {
  int cancels = 0;
  KeyDialog dialog(webauthn::Purpose::Register, webauthn::KeyStage::Insert, [&] { ++cancels; });
  dialog.set_stage(webauthn::KeyStage::Touch);
  EXPECT_EQ(dialog.stage(), webauthn::KeyStage::Touch);
  dialog.cancel_button().click();
  EXPECT_EQ(cancels, 1);
  // Closing is a way to cancel too, as the second dialog shows, so after the click this must not
  // count again.
  dialog.close();
  EXPECT_EQ(cancels, 1) << "one cancel per ceremony";

  KeyDialog other(webauthn::Purpose::Assert, webauthn::KeyStage::Touch, [&] { ++cancels; });
  other.show();
  other.close();
  EXPECT_EQ(cancels, 2);
}

TEST(PinDialog, HandsThePinOverInAWipingBufferAndEmptiesTheField) {
  std::vector<std::optional<std::string>> answers;
  // Copies the text out, since the buffer ends with the call; a cancel is kept as nullopt, which
  // tells it apart from an empty PIN.
  auto record = [&](std::optional<core::SecretBuffer> pin) {
    answers.push_back(pin ? std::optional<std::string>(std::string(pin->text())) : std::nullopt);
  };
  PinDialog dialog(false, record);
  ASSERT_NE(dialog.entry(), nullptr);
  EXPECT_EQ(dialog.entry()->echoMode(), QLineEdit::Password);
  dialog.submit();
  EXPECT_TRUE(answers.empty()) << "an empty PIN is not handed over";
  dialog.entry()->setText(QStringLiteral("2468"));
  // The signal is emitted directly because the dialog is never shown and so has no focus for a
  // real key press.
  Q_EMIT dialog.entry()->returnPressed();
  EXPECT_EQ(answers, std::vector<std::optional<std::string>>{std::string("2468")});
  EXPECT_TRUE(dialog.entry()->text().isEmpty());
  dialog.cancel();
  EXPECT_EQ(answers.size(), 1u) << "answered once";

  PinDialog cancelled(true, record);
  cancelled.entry()->setText(QStringLiteral("1357"));
  cancelled.cancel();
  // Both dialogs write to the same list, which now holds "2468" and then nullopt: the typed 1357
  // was not handed over.
  EXPECT_EQ(answers.back(), std::nullopt);
  EXPECT_TRUE(cancelled.entry()->text().isEmpty());
}

TEST(QtClipboard, PutsTheCodeWithTheSecretMarkAndCountsEveryChange) {
  QtClipboard clipboard;
  const auto before = clipboard.change_count();
  clipboard.put_secret("AB12-CD34");
  // Qt owns this object and may drop it when the clipboard changes, so it is read only before the
  // next copy.
  const auto* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->text(), QStringLiteral("AB12-CD34"));
  // Clipboard managers that know this KDE hint keep the text out of their history.
  EXPECT_EQ(data->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArrayLiteral("secret"));
  const auto ours = clipboard.change_count();
  EXPECT_GT(ours, before);
  QGuiApplication::clipboard()->setText(QStringLiteral("iets anders"));
  EXPECT_GT(clipboard.change_count(), ours) << "another copy is seen";
  // The clipboard now holds the other text, and clear() empties it all the same: it compares no
  // counts itself.
  clipboard.clear();
  EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
}

}  // namespace
}  // namespace kestrove::app::ui
