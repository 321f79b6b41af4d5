/*
 * Turns a text into a black-on-white QR image and shows it, or a spinner while there is none.
 * qr_image runs the encoder and paints its module matrix at a fixed scale; the result goes into a
 * QrView, which keeps it for its lifetime and stretches it into the white frame at paint time.
 * Nothing here replaces a view's image, so going from spinner to code takes a new QrView.
 */
#include "ui/qr.h"

#include <qrencode.h>

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <memory>

#include "ui/qt_style.h"
#include "ui/view_parts.h"

namespace kestrove::app::ui {
namespace {

constexpr int kCodeSide = 176;
constexpr int kMargin = 10;
constexpr int kBoxSide = kCodeSide + 2 * kMargin;

// Lets unique_ptr release the encoder's C struct on every return path of qr_image.
struct FreeCode {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<QImage> qr_image(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Version 0 makes the encoder pick the smallest symbol that holds the bytes; it returns null on
  // failure, which the next check turns into no image.
  std::unique_ptr<QRcode, FreeCode> code(QRcode_encodeData(static_cast<int>(text.size()),
                                                           reinterpret_cast<const unsigned char*>(text.data()), 0,
                                                           QR_ECLEVEL_M));
  if (!code || code->width <= 0) return std::nullopt;
  const int modules = code->width;
  // The smallest symbol has 21 modules a side, so its image is 21 * 8 = 168 pixels square.
  QImage image(modules * kQrPixelsPerModule, modules * kQrPixelsPerModule, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Bit 0 of each module's byte: dark.
      if ((code->data[y * modules + x] & 1) != 0) {
        painter.fillRect(x * kQrPixelsPerModule, y * kQrPixelsPerModule, kQrPixelsPerModule, kQrPixelsPerModule,
                         Qt::black);
      }
    }
  }
  return image;
}

QrView::QrView(std::optional<QImage> image, QWidget* parent) : QWidget(parent), image_(std::move(image)) {
  setFixedSize(kBoxSide, kBoxSide);
  if (!image_) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new Spinner(16, this), 0, Qt::AlignCenter);
  } else {
    setAccessibleName(QStringLiteral("QR-code voor je telefoonapp"));
  }
}

void QrView::paintEvent(QPaintEvent*) {
  const auto& style = style_of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double half = style.line / 2;
  QPainterPath box;
  // The pen is centred on the path, so the path moves in by half a line; otherwise the widget's
  // edge would clip the outer half of the outline.
  box.addRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), style.corner, style.corner);
  painter.fillPath(box, image_ ? QColor(Qt::white) : to_qcolor(style.card));
  painter.setPen(QPen(to_qcolor(style.border), style.line));
  if (image_) painter.drawPath(box);
  if (!image_) return;
  // Nearest-neighbour scaling: no smoothing between modules.
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.drawImage(QRect(kMargin, kMargin, kCodeSide, kCodeSide), *image_);
}

}  // namespace kestrove::app::ui
