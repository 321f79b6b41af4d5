// The recovery code on paper: the print sheet (480 by 420 points, black on white whatever the desktop's colours),
// drawn by one function for the print dialog, for a PDF file and for the widget the screenshots show; the
// Printer of the program, which shows the system's print dialog for it; and the clipboard of the program.
// Main thread only.
#pragma once

#include <QClipboard>
#include <QPainter>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "account/recovery_output.h"
#include "kestrove/core/secret.h"

namespace kestrove::app::ui {

// Draws the sheet at the painter's origin, one unit per point.
void paint_print_sheet(QPainter& painter, std::span<const core::SecretBuffer> groups);
// Writes the sheet as a one-page PDF of 480 by 420 points; false when the file could not be written.
bool write_print_sheet_pdf(const QString& path, std::span<const core::SecretBuffer> groups);

// The sheet as a widget of its own size (for the screenshots).
class RecoveryPrintSheet : public QWidget {
 public:
  explicit RecoveryPrintSheet(std::vector<core::SecretBuffer> groups, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<core::SecretBuffer> groups_;
};

// The system's print dialog for the sheet, scaled to the page's width; the job is called "Kestrove herstelcode".
class QtPrinter final : public account::Printer {
 public:
  explicit QtPrinter(QWidget* parent = nullptr) : parent_(parent) {}
  void print(std::span<const core::SecretBuffer> groups) override;

 private:
  QWidget* parent_;
};

// The desktop's clipboard. A secret goes on as plain text with "x-kde-passwordManagerHint" set to "secret", the
// mark clipboard managers honour; the change count counts the clipboard's changes since this object was made.
class QtClipboard final : public account::Clipboard {
 public:
  QtClipboard();
  void put_secret(std::string_view text) override;
  std::uint64_t change_count() const override { return changes_; }
  void clear() override;

 private:
  QObject context_;  // ends the connection with this object
  QClipboard* clipboard_;
  std::uint64_t changes_ = 0;
};

}  // namespace kestrove::app::ui
