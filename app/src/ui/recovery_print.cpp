/*
 * Lays out the recovery code on a sheet and sends that same drawing to a PDF, a widget or a
 * printer. paint_print_sheet does all the drawing and keeps a running top that each block of text
 * or row of codes moves down. Its callers only prepare the painter so that one unit stands for one
 * point: the PDF by its resolution, the printer by scaling, the widget as it is. QtClipboard
 * stands apart: it puts a secret on the desktop's clipboard and counts the changes it hears of or
 * makes.
 */
#include "ui/recovery_print.h"

#include <QGuiApplication>
#include <QMimeData>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QPrinter>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "ui/qt_style.h"

namespace kestrove::app::ui {
namespace {

using account::PrintSheet;

// A font of the sheet: the style's pinned family at `size` units of the painter.
QFont sheet_font(double size, model::FontWeight weight, model::FontDesign design) {
  QFont font = to_qfont(model::FontSpec{size, weight, design});
  // A size in pixels does not depend on the device's resolution, so painter.scale alone decides
  // how large a print comes out. Qt takes whole pixels here: 12.5 would become 13.
  font.setPixelSize(static_cast<int>(std::lround(size)));
  return font;
}

// Draws `text` wrapped at `width` from `top`; returns the height used.
double draw_wrapped(QPainter& painter, const QString& text, const QFont& font, double left, double top, double width) {
  // Measuring for the painter's own device makes the line breaks and heights agree with what is
  // drawn there.
  QTextLayout layout(text, font, painter.device());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  double height = 0;
  layout.beginLayout();
  for (auto line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The width comes first, because the line has no text or height until it is set. Each line is
    // placed at the sum of the heights before it.
    line.setLineWidth(width);
    line.setPosition(QPointF(0, height));
    height += line.height();
  }
  layout.endLayout();
  layout.draw(&painter, QPointF(left, top));
  return height;
}

}  // namespace

void paint_print_sheet(QPainter& painter, std::span<const core::SecretBuffer> groups) {
  painter.save();
  painter.fillRect(QRectF(0, 0, PrintSheet::kWidth, PrintSheet::kHeight), Qt::white);
  painter.setPen(Qt::black);
  const double left = PrintSheet::kMargin;
  const double width = PrintSheet::kWidth - 2 * PrintSheet::kMargin;
  double top = PrintSheet::kMargin;

  const QFont title = sheet_font(22, model::FontWeight::Semibold, model::FontDesign::Serif);
  top += draw_wrapped(painter, to_qstring(PrintSheet::kTitle), title, left, top, width) + PrintSheet::kGap;
  const QFont body = sheet_font(12, model::FontWeight::Regular, model::FontDesign::Default);
  top += draw_wrapped(painter, to_qstring(PrintSheet::kText), body, left, top, width) + PrintSheet::kGap;

  const QFont number = sheet_font(11, model::FontWeight::Regular, model::FontDesign::Default);
  const QFont code = sheet_font(22, model::FontWeight::Medium, model::FontDesign::Monospaced);
  const QFontMetricsF number_metrics(number, painter.device());
  const QFontMetricsF code_metrics(code, painter.device());
  // Both fonts share one row height, the taller of the two, and each is centred in it: with
  // heights 14 and 30 the number starts 8 units lower than the code.
  const double row_height = std::max(number_metrics.height(), code_metrics.height());
  const double column = width / 2;
  for (const auto& row : PrintSheet::rows(groups)) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      const double x = left + column * static_cast<double>(i);
      const QString shown_number = to_qstring(row[i].number);
      painter.setFont(number);
      const double number_top = top + (row_height - number_metrics.height()) / 2;
      // drawText takes the baseline, not the top edge, hence the added ascent.
      painter.drawText(QPointF(x, number_top + number_metrics.ascent()), shown_number);
      painter.setFont(code);
      const double code_left = x + number_metrics.horizontalAdvance(shown_number) + 8;
      const double code_top = top + (row_height - code_metrics.height()) / 2;
      painter.drawText(QPointF(code_left, code_top + code_metrics.ascent()), to_qstring(row[i].group));
    }
    top += row_height + PrintSheet::kRowGap;
  }
  painter.restore();
}

bool write_print_sheet_pdf(const QString& path, std::span<const core::SecretBuffer> groups) {
  QPdfWriter writer(path);
  // At 72 dots per inch one device unit is one point, so the sheet needs no scaling.
  writer.setResolution(72);
  writer.setTitle(to_qstring(PrintSheet::kJobTitle));
  writer.setPageLayout(QPageLayout(QPageSize(QSizeF(PrintSheet::kWidth, PrintSheet::kHeight), QPageSize::Point),
                                   QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Point));
  QPainter painter;
  if (!painter.begin(&writer)) return false;
  paint_print_sheet(painter, groups);
  return painter.end();
}

RecoveryPrintSheet::RecoveryPrintSheet(std::vector<core::SecretBuffer> groups, QWidget* parent)
    : QWidget(parent), groups_(std::move(groups)) {
  setFixedSize(sizeHint());
}

QSize RecoveryPrintSheet::sizeHint() const {
  return QSize(static_cast<int>(PrintSheet::kWidth), static_cast<int>(PrintSheet::kHeight));
}

void RecoveryPrintSheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paint_print_sheet(painter, groups_);
}

void QtPrinter::print(std::span<const core::SecretBuffer> groups) {
  QPrinter printer(QPrinter::HighResolution);
  printer.setDocName(to_qstring(PrintSheet::kJobTitle));
  QPrintDialog dialog(&printer, parent_);
  dialog.setWindowTitle(to_qstring(PrintSheet::kJobTitle));
  // A cancelled dialog sends nothing to the printer.
  if (dialog.exec() != QDialog::Accepted) return;
  QPainter painter;
  if (!painter.begin(&printer)) return;
  // Fit the sheet to the page's width; the height follows.
  const QRectF page = printer.pageLayout().paintRectPixels(printer.resolution());
  // The sheet is laid out in points and the page is measured in device pixels: a page 4800 pixels
  // wide gives a scale of 10 for the 480-point sheet. One factor for both directions keeps the
  // proportions.
  const double scale = page.width() / PrintSheet::kWidth;
  painter.scale(scale, scale);
  paint_print_sheet(painter, groups);
  painter.end();
}

QtClipboard::QtClipboard() : clipboard_(QGuiApplication::clipboard()) {
  // With context_ as the receiver, Qt drops the connection when this object goes, so the lambda
  // cannot run on a dead `this`.
  QObject::connect(clipboard_, &QClipboard::dataChanged, &context_, [this] { ++changes_; });
}

void QtClipboard::put_secret(std::string_view text) {
  auto* data = new QMimeData;
  data->setText(to_qstring(text));
  data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
  // The clipboard takes over the mime data, so it is not deleted here.
  clipboard_->setMimeData(data);
  // A platform that reports no change for our own write still counts it.
  ++changes_;
}

void QtClipboard::clear() { clipboard_->clear(); }

}  // namespace kestrove::app::ui
