// Drawing helpers the components share.
#pragma once

#include <QPainter>
#include <QPainterPath>
#include <QRectF>

#include "model/style.h"
#include "ui/qt_style.h"

namespace kestrove::app::ui {

// A rounded rectangle filled with `fill` and, when `outline` is given, outlined by a hairline of `line` width
// drawn inside the rectangle's edge.
inline void paint_rounded(QPainter& painter, const QRectF& rect, double radius, const QColor& fill,
                          const QColor* outline = nullptr, double line = 0) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  if (fill.alpha() > 0) {
    painter.setBrush(fill);
    painter.drawRoundedRect(rect, radius, radius);
  }
  if (outline != nullptr) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(*outline, line));
    const double inset = line / 2;
    painter.drawRoundedRect(rect.adjusted(inset, inset, -inset, -inset), radius - inset, radius - inset);
  }
  painter.restore();
}

// A symbol image centred on `center`.
inline void paint_symbol(QPainter& painter, model::Symbol symbol, double size, const QColor& color, QPointF center,
                         double device_pixel_ratio) {
  const auto pixmap = symbol_pixmap(symbol, size, color, device_pixel_ratio);
  painter.drawPixmap(QPointF(center.x() - size / 2, center.y() - size / 2), pixmap);
}

}  // namespace kestrove::app::ui
