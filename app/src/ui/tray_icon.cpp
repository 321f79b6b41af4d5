#include "ui/tray_icon.h"

#include <QPainter>

#include "model/symbols.h"
#include "shell/menu_bar.h"
#include "ui/qt_style.h"

namespace kestrove::app::ui {

using namespace model::symbol_literals;

QImage tray_image(bool attention, double scale, QColor ink) {
  const int pixels = static_cast<int>(kTrayCanvas * scale + 0.5);
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scale);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The mark in the 16-point square one point in from every edge.
  const auto mark = symbol_pixmap("cloud.fill"_sym, kTrayMark, ink, scale);
  painter.drawPixmap(QRectF(1, 1, kTrayMark, kTrayMark), mark, QRectF(mark.rect()));
  if (attention) {
    // The dot: 6 × 6 points, its left edge 6.5 points from the right edge and half a point above the bottom.
    // It lies over the filled mark in the same ink, so a ring of one point is cut out of the mark around it: the
    // dot stands apart however the tray tints the picture.
    const QRectF dot(kTrayCanvas - 6.5, kTrayCanvas - 0.5 - kTrayDot, kTrayDot, kTrayDot);
    painter.setPen(Qt::NoPen);
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setBrush(Qt::black);
    painter.drawEllipse(dot.adjusted(-1, -1, 1, 1));
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setBrush(ink);
    painter.drawEllipse(dot);
  }
  return image;
}

QIcon tray_icon(bool attention) {
  QIcon icon;
  for (const double scale : {1.0, 2.0}) icon.addPixmap(QPixmap::fromImage(tray_image(attention, scale)));
  return icon;
}

TrayIconBinding::TrayIconBinding(model::AppModel& model, QSystemTrayIcon& tray) : model_(model), tray_(tray) {
  observer_ = model_.observe([this] { update(); });
  update();
}

TrayIconBinding::~TrayIconBinding() { model_.stop_observing(observer_); }

void TrayIconBinding::update() {
  const int attention = shell::menu_bar_attention(model_) ? 1 : 0;
  if (attention != shown_) {
    shown_ = attention;
    tray_.setIcon(tray_icon(attention == 1));
  }
  tray_.setToolTip(QString::fromStdString(shell::menu_bar_label(model_)));
}

}  // namespace kestrove::app::ui
